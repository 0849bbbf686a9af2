// LogPinMapping: the shared memory that carries the suite-wide log level
// (SharedLogLevel) and the PIN cache (PinCacheRecord, see pin_cache.h).
//
// One mapping per user: a file of mode 0600 in the user's own object folder
// (platform/folders.h: OwnObjectFolder; the token service finds it with
// ObjectFolderOf), which no other user can make, replace or write, with the
// user id in its name; an opener refuses one that belongs to someone else or
// that others may write. Only root (the token service) opens another user's
// mapping, to prune its PIN cache and set its level: never mapped (its owner
// could shrink it under the mapping), read and written through its
// descriptor, its bytes taken as untrusted. A lock held by the kernel on the
// mapping's file (platform/file_lock.h) orders every read-change-write of
// the PIN cache between processes; its holder's death releases it, and root
// takes it as safely as the user. The token service removes at its stop only
// the mappings it created and that nobody has open any more.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "platform/shm.h"

// Text put into the names of the suite's shared kernel objects.
inline constexpr const char* RelayName = "Tovren_Kalvio";

inline constexpr std::size_t kLogPinMappingSize = 10240;
inline constexpr std::size_t kSharedLogLevelOffset = 0;
inline constexpr std::size_t kPinCacheRecordOffset = 2048;

// Windows-style name of the mapping of user uid (kCallerUid: the caller):
// "Global\Tovren_Kalvio_SRV_MAPFILE_LOG_PIN_X64_u<uid>" followed by the name
// suffix (empty unless set for tests).
std::string LogPinMapping_Name(std::uint32_t uid = kv::plat::kCallerUid);

// The folder of user uid's mapping (kCallerUid: the caller's own; another
// user's for root only), made when missing with create; "" when there is
// none that may be used.
std::string LogPinMapping_Folder(std::uint32_t uid = kv::plat::kCallerUid, bool create = false);

// Test hook: a suffix appended to the mapping's name, so
// that test processes running at once do not share one cache. Only
// [A-Za-z0-9_.-] is kept, at most 32 characters. When never set, the
// environment variable KVSOFT_PIN_MAPPING_SUFFIX supplies it (read at each
// call), so that child programs of a test use the same objects.
void LogPinMapping_SetNameSuffix(const char* suffix);

// Creates the mapping of user `owner` as the token service does: 10240
// zero bytes, mode 0600, SharedLogLevel set to initialLevel. The caller's own
// mapping is kept mapped in `out`, another user's as a descriptor only (the
// caller decides how long it stays open; the file outlives its creator until
// removed). Exists when it is already there.
kv::plat::ShmResult LogPinMapping_Create(kv::plat::SharedMemory& out, std::int32_t initialLevel = 1,
                                         std::uint32_t owner = kv::plat::kCallerUid);

// Opens the mapping of user uid (owner checked): the caller's own mapped,
// another user's as a descriptor only.
kv::plat::ShmResult LogPinMapping_Open(kv::plat::SharedMemory& out,
                                       std::uint32_t uid = kv::plat::kCallerUid);

// Removes the mapping's name.
bool LogPinMapping_Remove(std::uint32_t uid = kv::plat::kCallerUid);

// Windows-like error code for a failed open (2 not found, 5 refused,
// 31 other failure); 0 for Ok.
std::int32_t LogPinMapping_ErrorCode(kv::plat::ShmResult r);

// SharedLogLevel of the caller's mapping into *level: 0, or the negated
// error code when the mapping cannot be opened. Opens the mapping anew.
std::int32_t SharedLogLevel_Read(std::int32_t* level);

// The same for the logs, which read the level at every line. The mapping,
// once found, stays mapped and its word is read for every line; whether it is
// still the mapping of that name (not removed or made anew by another
// process), or whether a missing mapping has appeared, is looked at most once
// a second. A mapping made, removed or renamed (name suffix) by this module
// itself is seen at the next line.
std::int32_t SharedLogLevel_ReadForLog(std::int32_t* level);
// Forgets the mapping held for the logs: the next line looks it up again.
void SharedLogLevel_ForgetForLog();

// For the PIN cache, whose every operation holds PinCacheLock: the caller's
// mapping kept mapped for it by the same rules as for the logs; null, with
// *error the negated error code, when there is none.
const kv::plat::SharedMemory* LogPinMapping_KeptForPinCache(std::int32_t* error);
// Lets go of the mapping kept for the PIN cache (the caller holds
// PinCacheLock): the process holds it open no more, so that a process about
// to remove its own mapping finds it unused; the next PIN-cache operation
// looks it up again.
void LogPinMapping_ForgetKeptForPinCache();
// Writes SharedLogLevel: 0, or the negated error code.
std::int32_t SharedLogLevel_Write(std::int32_t level);
