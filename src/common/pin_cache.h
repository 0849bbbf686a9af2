// The PIN cache shared between processes: PinCacheRecord at offset 2048 of
// the caller's LogPinMapping (see log_pin_mapping.h).
//
// A PIN verified once on a token can be presented again by later operations
// of the same or another process of the same user, until the token goes or
// the entry is removed. In the shared record every PIN field is sealed with
// SM4-ECB under PinCacheKey (a suite setting). Every operation holds the
// process's PinCacheLock and, while it reads, changes and writes the shared
// record, a lock held by the kernel on the mapping's file, so no update of
// another process is lost and no half-written PIN is read. Every name and
// length read from the shared record is bounded to its field.
//
// A process keeps its own mapping mapped (and so open) once it found it, and
// looks whether it is still the mapping of its name as its logs do (see
// SharedLogLevel_ReadForLog): an operation costs the lock's two system calls
// and no more.
//
// Without the mapping the operations work on the process's own table, so the
// cache still works within one process.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>

#include "platform/shm.h"

inline constexpr std::size_t kPinCacheDevices = 8;
inline constexpr std::size_t kPinCacheSlots = 8;
inline constexpr std::size_t kPinCacheNamesSize = 260;
inline constexpr std::size_t kPinCacheAppNameSize = 32;
inline constexpr std::size_t kPinCachePinSize = 32;
inline constexpr std::size_t kPinCachePinMax = 31;  // characters, without the terminator

// Result of PinCache_Load for a record whose header is not ours.
inline constexpr int kPinCacheForeignHeader = -3;

struct PinCacheSlot {                    // 72 bytes
    char appName[kPinCacheAppNameSize];  // 0: free when byte 0 is 0
    std::uint8_t pin[kPinCachePinSize];  // 32: PIN + NUL (sealed in the record)
    std::uint8_t pinLength;              // 64
    std::uint8_t zero[3];                // 65
    std::uint8_t tick[4];                // 68: tick count, little-endian
};

struct PinCacheDevice {              // 836 bytes
    char names[kPinCacheNamesSize];  // path NUL serial NUL; free when byte 0 is 0
    PinCacheSlot slots[kPinCacheSlots];
};

struct PinCacheRecord {           // 6693 bytes
    std::uint8_t version;         // 0x01
    std::uint8_t tag[2];          // 0x28 0x7F
    std::uint8_t tableLength[2];  // 0x1A 0x20 (6688, big-endian)
    PinCacheDevice devices[kPinCacheDevices];
};

// The process's working copy of the device table, PINs in clear.
struct PinCacheTable {  // 6688 bytes
    PinCacheDevice devices[kPinCacheDevices];
};

// The fields of an application context that the cache reads and fills.
struct PinCacheAppRef {
    const char* devName;      // device path the token was opened with
    std::size_t devNameSize;  // size of its buffer (names are bounded to it)
    const char* appName;      // application name, NUL-terminated only when shorter than 32
    std::size_t appNameSize;
    std::uint8_t* pin;    // the context's PIN buffer
    std::size_t pinSize;  // at least 32
    std::uint32_t* pinLength;
    std::uint32_t* pinTick;
};

// An application context with the fields szPin, ulPinLength, dwPinTick,
// szAppName and pCtx->szDevPath (arrays and 32-bit counts).
template <class AppCtx>
PinCacheAppRef PinCache_RefOf(AppCtx* app) {
    return PinCacheAppRef{reinterpret_cast<const char*>(app->pCtx->szDevPath),
                          sizeof(app->pCtx->szDevPath),
                          reinterpret_cast<const char*>(app->szAppName),
                          sizeof(app->szAppName),
                          reinterpret_cast<std::uint8_t*>(app->szPin),
                          sizeof(app->szPin),
                          &app->ulPinLength,
                          &app->dwPinTick};
}

// The process-wide lock of the cache (re-entrant); every operation below
// takes it. A module that must hold it around more work may take it too.
std::recursive_mutex& PinCacheLock();

// SM4-ECB of exactly 32 bytes under PinCacheKey; in place when in == out.
int PinCache_Seal(const std::uint8_t* in, std::uint8_t* out);
int PinCache_Unseal(const std::uint8_t* in, std::uint8_t* out);
// The names under which the provider and the service seal a field.
inline int PinCache_Seal32(const std::uint8_t* in, std::uint8_t* out) {
    return PinCache_Seal(in, out);
}
inline int PinCache_Unseal32(const std::uint8_t* in, std::uint8_t* out) {
    return PinCache_Unseal(in, out);
}

// One read-change-write of a user's shared record: the constructor takes
// PinCacheLock and the lock of the user's mapping, the destructor gives them
// back. A module
// that changes the cache with routines of its own (the provider) loads,
// changes and saves within one session, so that no other process's update
// is lost between its load and its save:
//     std::lock_guard<std::recursive_mutex> g(PinCacheLock());
//     PinCacheSession s;
//     if (s.Load(&table) == 0) { ...change table...; s.Save(&table); }
//
// Another user's record (the token service's removals) is read and written
// through the mapping's descriptor, never mapped. A caller that must not wait
// on other processes for long (the token service, whose stop no user may
// hold up) gives a shorter wait and a giveUp test (see WaitFileLock).
class PinCacheSession {
public:
    explicit PinCacheSession(std::uint32_t uid = kv::plat::kCallerUid);
    PinCacheSession(std::uint32_t uid, std::uint32_t waitMs, std::function<bool()> giveUp);
    ~PinCacheSession();
    PinCacheSession(const PinCacheSession&) = delete;
    PinCacheSession& operator=(const PinCacheSession&) = delete;

    // 0 when the record is open and locked, else the negated error code
    // (2 not found, 5 refused, 31 failed, 1460 lock timed out).
    int status() const { return status_; }
    // As PinCache_Load / PinCache_Save, within this session (status() when
    // it is not open). Do not save after a load that returned -3.
    int Load(PinCacheTable* table);
    int Save(const PinCacheTable* table);

private:
    void Begin(std::uint32_t uid, std::uint32_t waitMs, const std::function<bool()>& giveUp);

    std::unique_lock<std::recursive_mutex> guard_;  // PinCacheLock, for the caller's own record
    kv::plat::SharedMemory other_;                  // another user's mapping (descriptor only)
    const kv::plat::SharedMemory* mem_ = nullptr;   // the mapping worked on
    bool locked_ = false;
    int status_ = -31;
};

// Look-ups on a table with the cache's matching rules, every name bounded to
// its field. A device matches when in use and name (at most nameSize bytes)
// equals its first or second name without regard to ASCII case; a slot
// matches when in use and both application names, cut to 32 characters,
// are equal.
PinCacheDevice* PinCache_FindDevice(PinCacheTable* table, const char* name, std::size_t nameSize);
PinCacheSlot* PinCache_FindSlot(PinCacheDevice* device, const char* appName,
                                std::size_t appNameSize);
// The first free slot of the device, or null.
PinCacheSlot* PinCache_FreeSlot(PinCacheDevice* device);

// Fills table from the shared record: 0; -3 on a foreign header (table left
// unchanged); the negated error code when the mapping cannot be opened (2 not
// found, 5 refused, 31 failed) or its lock not taken (1460 timed out).
// A record without our header is initialised (01 28 7F 1A 20, empty table).
int PinCache_Load(PinCacheTable* table);
// Writes the table back (PINs sealed; the header is not written): 0 or the
// negated error code.
int PinCache_Save(const PinCacheTable* table);

// names: count entries of 260 bytes (device path, NUL, serial number, NUL):
// the tokens present. Entries of other tokens are dropped, new ones added;
// an entry known by its path alone takes the serial number passed with it.
void PinCache_SyncDevices(const char* names, std::size_t count);

// 1 when the token's entry was found and the context then holds a PIN of
// nonzero length (copied from the cache, or held before); else 0.
int PinCache_Lookup(const PinCacheAppRef& app);
// Stores the context's PIN (at most 31 characters; a longer one is not
// cached), its length and a new time stamp (also written to *pinTick).
void PinCache_Store(const PinCacheAppRef& app);
// Clears the context's PIN and length and frees the application's slot.
void PinCache_Remove(const PinCacheAppRef& app);

template <class AppCtx>
int PinCache_Lookup(AppCtx* app) {
    return PinCache_Lookup(PinCache_RefOf(app));
}
template <class AppCtx>
void PinCache_Store(AppCtx* app) {
    PinCache_Store(PinCache_RefOf(app));
}
template <class AppCtx>
void PinCache_Remove(AppCtx* app) {
    PinCache_Remove(PinCache_RefOf(app));
}

// For the token service and the provider's device watcher: clears (all 836
// bytes) the first device entry of user uid's cache whose first or second
// name equals devicePath without regard to case, and saves. Root may do this
// for any user. 0, -3, or the negated error code. The token service gives
// waitMs and giveUp (see PinCacheSession); others take the defaults.
int PinCache_RemoveDevice(const char* devicePath, std::uint32_t uid = kv::plat::kCallerUid,
                          std::uint32_t waitMs = 0, const std::function<bool()>& giveUp = {});

// A copy of the process's working table (for tools and tests).
void PinCache_GetTable(PinCacheTable* out);
