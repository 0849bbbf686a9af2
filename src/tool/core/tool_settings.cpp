/*
 * Adapts the suite's shared state for the tool: reads from the settings file, the process-wide
 * shared mapping that holds the log level, and read-only access to the PIN cache record. PIN cache
 * reads take the recursive PinCacheLock and open a PinCacheSession. They then either load the
 * whole table or, for a device look-up, copy only the device names straight from the mapped
 * record, and every local copy of the table is wiped before returning. CreateSharedLogPinMap keeps
 * its mapping in g_map under g_mapLock, so repeated calls reuse the open handle.
 */
#include "tool/core/tool_settings.h"

#include <cstddef>
#include <cstring>
#include <mutex>
#include <string>

#include "common/client_settings.h"
#include "common/log_pin_mapping.h"
#include "common/pin_cache.h"
#include "platform/memory.h"
#include "platform/shm.h"
#include "platform/text.h"

namespace kv::tool {
namespace {

constexpr std::uint8_t kHeader[5] = {0x01, 0x28, 0x7F, 0x1A, 0x20};

std::mutex g_mapLock;
kv::plat::SharedMemory g_map;  // kept open for the life of the process once created

// Gives the length of p up to its first NUL, or max when there is none; it never reads past max
// bytes.
std::size_t BoundedLen(const char* p, std::size_t max) {
    const void* nul = std::memchr(p, 0, max);
    return nul != nullptr ? static_cast<std::size_t>(static_cast<const char*>(nul) - p) : max;
}

// Copies only the device names of the shared record into names (8 x 260
// bytes) without touching a PIN: 0, -3 for a foreign header, or the negated
// error code. The caller holds the session (the record's lock).
int ReadDeviceNames(PinCacheSession& session, char (*names)[kDeviceNameSize]) {
    kv::plat::SharedMemory m;
    // This opens a separate handle on the mapping from which only names are read, so no PIN is
    // deciphered.
    kv::plat::ShmResult r = LogPinMapping_Open(m);
    if (r != kv::plat::ShmResult::Ok) return -LogPinMapping_ErrorCode(r);
    const auto* rec = static_cast<const std::uint8_t*>(m.data()) + kPinCacheRecordOffset;
    // Bytes 1 and 2 alone decide whether a record exists; the other three header bytes then tell a
    // foreign record apart.
    if (rec[1] != kHeader[1] || rec[2] != kHeader[2]) {
        // No record yet: the session's load writes the header (no PIN to open).
        PinCacheTable empty;
        int rc = session.Load(&empty);
        kv::plat::SecureWipe(&empty, sizeof empty);
        // With no record yet, every entry reads empty, so a look-up finds nothing.
        std::memset(names, 0, kPinCacheDevices * kDeviceNameSize);
        return rc;
    }
    if (rec[0] != kHeader[0] || rec[3] != kHeader[3] || rec[4] != kHeader[4])
        return kPinCacheForeignHeader;
    for (std::size_t i = 0; i < kPinCacheDevices; ++i) {
        std::memcpy(names[i], rec + offsetof(PinCacheRecord, devices) + i * sizeof(PinCacheDevice),
                    kDeviceNameSize);
        // Each entry is terminated even when the record's name bytes fill all 260.
        names[i][kDeviceNameSize - 1] = '\0';
    }
    return 0;
}

// The first entry (0..7) whose first name, or non-empty second name, equals
// name without regard to case; -1 when none.
int FindDeviceEntry(const char (*names)[kDeviceNameSize], const char* name, std::size_t nameLen) {
    for (std::size_t i = 0; i < kPinCacheDevices; ++i) {
        const char* first = names[i];
        if (first[0] == '\0') continue;
        std::size_t firstLen = BoundedLen(first, kDeviceNameSize);
        if (kv::plat::AsciiEqualNoCase({first, firstLen}, {name, nameLen}))
            return static_cast<int>(i);
        // There is no room for a second name after the first name's NUL.
        if (firstLen + 1 >= kDeviceNameSize) continue;
        const char* second = first + firstLen + 1;
        // The second name starts after the first name's NUL and is bounded by the bytes left: a
        // first name of 6 bytes leaves 253.
        std::size_t secondLen = BoundedLen(second, kDeviceNameSize - firstLen - 1);
        if (secondLen != 0 && kv::plat::AsciiEqualNoCase({second, secondLen}, {name, nameLen}))
            return static_cast<int>(i);
    }
    return -1;
}

}  // namespace

void BuildSettingsIniPath(char* buf, std::size_t size) {
    if (buf == nullptr || size == 0) return;
    const std::string path = ClientIni_Path();
    // At most size - 1 bytes are copied: with size 4 and a 10-character path, 3 bytes and a NUL.
    std::size_t n = path.size() < size ? path.size() : size - 1;
    std::memcpy(buf, path.data(), n);
    buf[n] = '\0';
}

std::int32_t ReadSettingInt(const char* key) { return ClientIni_GetInt(key); }

std::size_t ReadSettingString(const char* key, char* out, std::size_t size) {
    // Only the exact key strurl is served, and the whole settings file is loaded to get it.
    if (key == nullptr || std::strcmp(key, "strurl") != 0 || out == nullptr || size == 0) return 0;
    ClientSettings s;
    ClientIni_Load(&s);
    std::size_t n = BoundedLen(s.strurl, sizeof s.strurl);
    if (n > size - 1) n = size - 1;
    std::memcpy(out, s.strurl, n);
    out[n] = '\0';
    return n;
}

std::int32_t CreateSharedLogPinMap() {
    std::lock_guard<std::mutex> guard(g_mapLock);
    if (g_map.valid()) return 0;
    kv::plat::ShmResult r = LogPinMapping_Create(g_map, 0);
    // Another process may have created the mapping first, in which case it is opened instead; 183
    // is answered when opening still reports that it exists.
    if (r == kv::plat::ShmResult::Exists) r = LogPinMapping_Open(g_map);
    if (r == kv::plat::ShmResult::Ok) return 0;
    if (r == kv::plat::ShmResult::Exists) return 183;  // already exists, yet not openable
    return LogPinMapping_ErrorCode(r);
}

std::int32_t GetSharedLogLevel() {
    std::int32_t level = 0;
    std::int32_t rc = SharedLogLevel_Read(&level);
    // A failed read answers its code in place of the level.
    return rc != 0 ? rc : level;
}

std::int32_t SetSharedLogLevel(std::int32_t level) { return SharedLogLevel_Write(level); }

void DecryptPinField(std::uint8_t block[32]) {
    if (block != nullptr) PinCache_Unseal(block, block);
}

int ReadPinCacheTable(std::uint8_t* out) {
    if (out == nullptr) return -87;
    // Holding the lock serialises this session with every other holder of PinCacheLock in this
    // process.
    std::lock_guard<std::recursive_mutex> guard(PinCacheLock());
    PinCacheSession session;
    if (session.status() != 0) return session.status();
    PinCacheTable table;
    int rc = session.Load(&table);
    // out receives the table only on success; the local copy is wiped either way.
    if (rc == 0) std::memcpy(out, &table, sizeof table);
    kv::plat::SecureWipe(&table, sizeof table);
    return rc;
}

int LookupPinCache(PinCacheRequest* request, PinCacheCallback before, PinCacheCallback after) {
    if (before != nullptr) before(1);
    int found = 0;
    if (request != nullptr) {
        // The caller's devName is forced to be terminated before its length is taken, which writes
        // into the request.
        request->devName[kDeviceNameSize - 1] = '\0';
        const std::size_t nameLen = BoundedLen(request->devName, kDeviceNameSize);
        const char* app = request->appName != nullptr ? request->appName : "";
        const std::size_t appLen = BoundedLen(app, kPinCacheAppNameSize);

        std::lock_guard<std::recursive_mutex> guard(PinCacheLock());
        PinCacheSession session;
        // An empty or null application name selects the device look-up, which never loads the
        // table.
        if (appLen == 0) {
            char names[kPinCacheDevices][kDeviceNameSize];
            if (session.status() == 0 && ReadDeviceNames(session, names) == 0) {
                int i = FindDeviceEntry(names, request->devName, nameLen);
                if (i >= 0) {
                    // All 260 bytes are copied, so devName receives both names: path NUL serial
                    // NUL.
                    std::memcpy(request->devName, names[i], kDeviceNameSize);
                    found = 1;
                }
            }
        } else if (session.status() == 0) {
            PinCacheTable table;
            if (session.Load(&table) == 0) {
                PinCacheDevice* d = PinCache_FindDevice(&table, request->devName, nameLen);
                PinCacheSlot* s = PinCache_FindSlot(d, app, appLen);
                if (s != nullptr) {
                    if (request->pinLength != nullptr) *request->pinLength = s->pinLength;
                    if (request->pin != nullptr) {
                        // Up to kPinCachePinSize bytes and a NUL are copied, so pin needs
                        // kPinCachePinSize + 1 bytes.
                        std::size_t n =
                            BoundedLen(reinterpret_cast<const char*>(s->pin), kPinCachePinSize);
                        std::memcpy(request->pin, s->pin, n);
                        request->pin[n] = '\0';
                    }
                    // The tick is stored least significant byte first: bytes 01 02 03 04 give
                    // 0x04030201.
                    if (request->tick != nullptr)
                        *request->tick = static_cast<std::uint32_t>(s->tick[0]) |
                                         static_cast<std::uint32_t>(s->tick[1]) << 8 |
                                         static_cast<std::uint32_t>(s->tick[2]) << 16 |
                                         static_cast<std::uint32_t>(s->tick[3]) << 24;
                    // A slot with a zero-length PIN still fills the outputs but answers 0.
                    found = s->pinLength != 0 ? 1 : 0;
                }
            }
            kv::plat::SecureWipe(&table, sizeof table);
        }
    }
    // The callbacks run even when request is null.
    if (after != nullptr) after(1);
    return found;
}

}  // namespace kv::tool
