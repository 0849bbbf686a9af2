/*
 * Keeps verified PINs per token and application in a record inside the user's log-pin mapping, so
 * that they are shared between that user's processes. Most operations take PinCacheLock and open a
 * PinCacheSession, which adds the file lock on the mapping. They then load the record into the
 * process table g_table, change it, and save it back. LoadRecord unseals every PIN field and
 * bounds every name and length as it copies the record into a table; SaveRecord seals a copy and
 * writes only the devices part. The caller's own record is worked on in place in the mapping,
 * while another user's record is copied in and out through the mapping's descriptor.
 * PinCache_Lookup reads g_table after its session has ended, and PinCache_GetTable copies g_table
 * without loading.
 */
#include "common/pin_cache.h"

#include <algorithm>
#include <cstddef>
#include <cstring>
#include <string_view>

#include "common/crypto/sm4.h"
#include "common/crypto/soft_error.h"
#include "common/log_pin_mapping.h"
#include "common/suite_settings.h"
#include "platform/clock.h"
#include "platform/file_lock.h"
#include "platform/fork_renew.h"
#include "platform/waits.h"
#include "platform/text.h"

// The layout is fixed because processes share the record byte for byte, and tables are copied into
// and out of it with memcpy at these offsets.
static_assert(sizeof(PinCacheSlot) == 72);
static_assert(offsetof(PinCacheSlot, pin) == 32);
static_assert(offsetof(PinCacheSlot, pinLength) == 64);
static_assert(offsetof(PinCacheSlot, zero) == 65);
static_assert(offsetof(PinCacheSlot, tick) == 68);
static_assert(sizeof(PinCacheDevice) == 836);
static_assert(offsetof(PinCacheDevice, slots) == 260);
static_assert(sizeof(PinCacheRecord) == 6693);
static_assert(offsetof(PinCacheRecord, devices) == 5);
static_assert(sizeof(PinCacheTable) == 6688);
// The whole record, placed at kPinCacheRecordOffset, must lie inside the mapping, or loads and
// saves would run past the mapping's end.
static_assert(kPinCacheRecordOffset + sizeof(PinCacheRecord) <= kLogPinMappingSize);

namespace {

// How long an operation waits for another process's read-change-write.
constexpr std::uint32_t kPinCacheLockWaitMs = 10000;
// Negated, this becomes the status of a session whose wait for the file lock timed out.
constexpr std::int32_t kErrTimeout = 1460;

// Byte 0 is compared with version, bytes 1 and 2 with tag, and bytes 3 and 4 with tableLength; a
// fresh record is started with all five bytes.
constexpr std::uint8_t kHeader[5] = {0x01, 0x28, 0x7F, 0x1A, 0x20};

// Loaded from the shared record at the start of most operations and saved back at their end;
// PinCache_GetTable copies it as the last operation left it.
PinCacheTable g_table;  // the process's working copy

// Length of the string at p, at most max bytes.
std::size_t BoundedLen(const char* p, std::size_t max) {
    // memchr looks no further than max bytes, so a field without a NUL is never read past its end.
    // For "ab" then a NUL in a 32-byte field this gives 2; for 32 bytes with no NUL it gives 32.
    const void* nul = std::memchr(p, 0, max);
    return nul != nullptr ? static_cast<std::size_t>(static_cast<const char*>(nul) - p) : max;
}

// An entry or slot is free exactly when its first name byte is 0, so wiping or zeroing an entry
// also frees it.
bool InUse(const PinCacheDevice& d) { return d.names[0] != '\0'; }
bool InUse(const PinCacheSlot& s) { return s.appName[0] != '\0'; }

std::string_view FirstName(const PinCacheDevice& d) {
    return std::string_view(d.names, BoundedLen(d.names, kPinCacheNamesSize));
}

std::string_view SecondName(const PinCacheDevice& d) {
    std::size_t first = BoundedLen(d.names, kPinCacheNamesSize);
    // The serial number starts after the path's NUL. A path of 259 characters gives first 259, and
    // 260 is not below the field size, so there is no room for a serial and the result is empty.
    if (first + 1 >= kPinCacheNamesSize) return {};
    const char* p = d.names + first + 1;
    return std::string_view(p, BoundedLen(p, kPinCacheNamesSize - first - 1));
}

bool DeviceMatches(const PinCacheDevice& d, std::string_view name) {
    // An empty name never matches, so a context without a device name finds nothing. Both names
    // are compared without regard to ASCII case.
    if (!InUse(d) || name.empty()) return false;
    if (kv::plat::AsciiEqualNoCase(FirstName(d), name)) return true;
    std::string_view second = SecondName(d);
    return !second.empty() && kv::plat::AsciiEqualNoCase(second, name);
}

std::string_view AppName(const char* p, std::size_t size) {
    // The name is cut to 32 bytes whatever the size of its buffer, so two names that differ only
    // after byte 32 count as equal.
    return std::string_view(p, BoundedLen(p, std::min(size, kPinCacheAppNameSize)));
}

bool SlotMatches(const PinCacheSlot& s, std::string_view app) {
    // Application names are compared byte for byte and with case, unlike device names.
    return InUse(s) && AppName(s.appName, kPinCacheAppNameSize) == app;
}

// Returns the first matching entry; a later entry that matches the same name is never reached.
PinCacheDevice* FindDevice(PinCacheTable& t, std::string_view name) {
    for (PinCacheDevice& d : t.devices)
        if (DeviceMatches(d, name)) return &d;
    return nullptr;
}

std::string_view DevName(const PinCacheAppRef& app) {
    // A context without a device path gives an empty name, which FindDevice never matches.
    if (app.devName == nullptr) return {};
    return std::string_view(app.devName, BoundedLen(app.devName, app.devNameSize));
}

std::string_view CtxAppName(const PinCacheAppRef& app) {
    if (app.appName == nullptr) return {};
    return AppName(app.appName, app.appNameSize);
}

PinCacheSlot* SlotNamed(PinCacheDevice* d, std::string_view app) {
    // Accepts a null device, so that callers can pass FindDevice's result straight in, as
    // PinCache_Remove does.
    if (d == nullptr || app.empty()) return nullptr;
    for (PinCacheSlot& s : d->slots)
        if (SlotMatches(s, app)) return &s;
    return nullptr;
}

// Makes every string and length of an entry safe to use: the names end
// within their field, a PIN ends within its field, and a slot whose PIN
// length does not fit its field is dropped as corrupt.
void Sanitize(PinCacheDevice* devices) {
    for (std::size_t i = 0; i < kPinCacheDevices; ++i) {
        PinCacheDevice& d = devices[i];
        if (!InUse(d)) continue;
        d.names[kPinCacheNamesSize - 1] = '\0';
        for (PinCacheSlot& s : d.slots) {
            if (!InUse(s)) continue;
            // A length above 31 cannot be a cached PIN with its terminator. The whole slot, its
            // name included, is wiped, and the wipe also frees it.
            if (s.pinLength > kPinCachePinMax) {
                soft_wipe(&s, sizeof s);
                continue;
            }
            // Forces a terminator at the last byte, so later scans of the PIN stop within its
            // field.
            s.pin[kPinCachePinSize - 1] = 0;
            std::memset(s.zero, 0, sizeof s.zero);
        }
    }
}

// Seals or opens, in place, the PIN field of each slot that is in use in each device that is in
// use. Free slots keep their bytes as they are.
void SealAll(PinCacheDevice* devices, bool seal) {
    for (std::size_t i = 0; i < kPinCacheDevices; ++i) {
        if (!InUse(devices[i])) continue;
        for (PinCacheSlot& s : devices[i].slots) {
            if (!InUse(s)) continue;
            if (seal)
                PinCache_Seal(s.pin, s.pin);
            else
                PinCache_Unseal(s.pin, s.pin);
        }
    }
}

// *reset: the record was not there and has been written afresh.
int LoadRecord(std::uint8_t* record, PinCacheTable* table, bool* reset) {
    // Works on a local copy so that the shared bytes stay sealed. The copy holds clear PINs once
    // they are opened, so it is wiped before returning.
    PinCacheRecord rec;
    std::memcpy(&rec, record, sizeof rec);
    *reset = false;
    // Only the two tag bytes decide whether a record exists. A mismatch there starts a new empty
    // record and clears the table.
    if (rec.tag[0] != kHeader[1] || rec.tag[1] != kHeader[2]) {
        // No record yet (a new mapping): start an empty one.
        std::memset(&rec, 0, sizeof rec);
        std::memcpy(&rec, kHeader, sizeof kHeader);
        // The fresh header and the empty devices are written to the caller's buffer. That buffer
        // is either the mapping itself or a copy that Load writes back.
        std::memcpy(record, &rec, sizeof rec);
        std::memset(table, 0, sizeof *table);
        *reset = true;
        return 0;
    }
    // The tag is present but the version or the length differs. The table and the shared bytes are
    // left as they were, and callers are told not to save after this result.
    if (rec.version != kHeader[0] || rec.tableLength[0] != kHeader[3] ||
        rec.tableLength[1] != kHeader[4]) {
        soft_wipe(&rec, sizeof rec);
        return kPinCacheForeignHeader;
    }
    // Names first, so that in-use tests see bounded fields; PIN fields are
    // bounded after they are opened.
    for (PinCacheDevice& d : rec.devices)
        if (InUse(d)) d.names[kPinCacheNamesSize - 1] = '\0';
    // The fields must be opened before Sanitize runs. Its terminator and padding writes must land
    // on clear bytes, because a write into a sealed field would garble the whole block when it is
    // opened.
    SealAll(rec.devices, false);
    Sanitize(rec.devices);
    // Only the devices reach the table; the header stays in the record.
    std::memcpy(table->devices, rec.devices, sizeof table->devices);
    soft_wipe(&rec, sizeof rec);
    return 0;
}

// Seals a copy so that the caller's table keeps its clear PINs. Only the devices part after the
// header is written; the header stays as LoadRecord found or wrote it.
void SaveRecord(std::uint8_t* record, const PinCacheTable* table) {
    PinCacheTable copy;
    std::memcpy(&copy, table, sizeof copy);
    SealAll(copy.devices, true);
    std::memcpy(record + offsetof(PinCacheRecord, devices), copy.devices, sizeof copy.devices);
    soft_wipe(&copy, sizeof copy);
}

// Tick stamps are stored little-endian whatever the host's byte order. Example: bytes 78 56 34 12
// give 0x12345678.
std::uint32_t GetLe32(const std::uint8_t* p) {
    return static_cast<std::uint32_t>(p[0]) | static_cast<std::uint32_t>(p[1]) << 8 |
           static_cast<std::uint32_t>(p[2]) << 16 | static_cast<std::uint32_t>(p[3]) << 24;
}

void PutLe32(std::uint8_t* p, std::uint32_t v) {
    p[0] = static_cast<std::uint8_t>(v);
    p[1] = static_cast<std::uint8_t>(v >> 8);
    p[2] = static_cast<std::uint8_t>(v >> 16);
    p[3] = static_cast<std::uint8_t>(v >> 24);
}

// Builds a fresh SM4 key schedule from the suite's pin-cache key on every call, and runs ECB over
// exactly kPinCachePinSize bytes, which is two SM4 blocks. Each PIN field is therefore sealed
// whole, with its padding. The context holding the round keys is wiped before returning, and the
// cipher's result is passed back as it is.
int Crypt32(const std::uint8_t* in, std::uint8_t* out, bool decrypt) {
    if (in == nullptr || out == nullptr) return SOFT_ERR_PARAM;
    Sm4Ctx ctx{};
    sm4_key_schedule(ctx.rk, SuiteSettings_Get().pinCacheKey.data(), decrypt ? 1 : 0);
    ctx.mode = CIPHER_MODE_ECB;
    ctx.direction = decrypt ? CIPHER_DECRYPT : CIPHER_ENCRYPT;
    std::uint32_t r = decrypt ? sm4_dec(&ctx, in, kPinCachePinSize, out)
                              : sm4_enc(&ctx, in, kPinCachePinSize, out);
    soft_wipe(&ctx, sizeof ctx);
    return static_cast<int>(r);
}

}  // namespace

PinCacheSession::PinCacheSession(std::uint32_t uid) { Begin(uid, kPinCacheLockWaitMs, {}); }

PinCacheSession::PinCacheSession(std::uint32_t uid, std::uint32_t waitMs,
                                 std::function<bool()> giveUp) {
    // A wait of 0 takes the default of 10000 ms.
    Begin(uid, waitMs == 0 ? kPinCacheLockWaitMs : waitMs, giveUp);
}

void PinCacheSession::Begin(std::uint32_t uid, std::uint32_t waitMs,
                            const std::function<bool()>& giveUp) {
    // The calling user's own record, named by kCallerUid or by the process's user id, uses the
    // mapping the process keeps. For this record guard_ holds PinCacheLock for the whole life of
    // the session; for another user's record PinCacheLock is not taken here.
    if (uid == kv::plat::kCallerUid || uid == kv::plat::UserId()) {
        guard_ = std::unique_lock<std::recursive_mutex>(PinCacheLock());
        std::int32_t error = -31;
        mem_ = LogPinMapping_KeptForPinCache(&error);
        // Without the kept mapping the session stays closed with the reported error, while guard_
        // still holds PinCacheLock until the session ends.
        if (mem_ == nullptr) {
            status_ = error;
            return;
        }
    } else {
        // The service working on another user's cache.
        kv::plat::ShmResult r = LogPinMapping_Open(other_, uid);
        // A failed open leaves mem_ null and status_ set to the negated mapping error, so Load and
        // Save return that error.
        if (r != kv::plat::ShmResult::Ok) {
            status_ = -LogPinMapping_ErrorCode(r);
            return;
        }
        mem_ = &other_;
    }
    // A holder that died mid-write leaves the record as it was; the load
    // bounds whatever it finds.
    kv::plat::WaitResult w = kv::plat::WaitFileLock(mem_->fd(), kv::plat::WaitMs(waitMs), giveUp);
    // Any outcome other than Acquired leaves the session closed. mem_ is cleared and locked_ stays
    // false, so Load and Save return status_ and the destructor releases nothing. A timeout gives
    // -1460 and any other outcome gives -31.
    if (w != kv::plat::WaitResult::Acquired) {
        status_ = w == kv::plat::WaitResult::Timeout ? -kErrTimeout : -31;
        mem_ = nullptr;
        return;
    }
    // status_ becomes 0 only here, once every lock the session needs is held.
    locked_ = true;
    status_ = 0;
}

PinCacheSession::~PinCacheSession() {
    // The file lock is released in the body, before guard_ gives back PinCacheLock as the members
    // are destroyed.
    if (locked_) kv::plat::ReleaseFileLock(mem_->fd());
}

int PinCacheSession::Load(PinCacheTable* table) {
    if (status_ != 0) return status_;
    if (table == nullptr) return -87;
    bool reset = false;
    // With the mapping mapped, LoadRecord works on it in place, so a fresh header lands directly
    // in shared memory.
    if (mem_->data() != nullptr)
        return LoadRecord(static_cast<std::uint8_t*>(mem_->data()) + kPinCacheRecordOffset, table,
                          &reset);
    // Another user's record: a copy, read through the descriptor.
    PinCacheRecord rec;
    auto* bytes = reinterpret_cast<std::uint8_t*>(&rec);
    // Another user's record is copied in whole.
    if (!mem_->ReadAt(bytes, sizeof rec, kPinCacheRecordOffset)) return -31;
    int r = LoadRecord(bytes, table, &reset);
    // A reset copy must be written back; without this the fresh header would be lost and the next
    // load would reset the record again.
    if (reset && !mem_->WriteAt(bytes, sizeof rec, kPinCacheRecordOffset)) r = -31;
    soft_wipe(&rec, sizeof rec);
    return r;
}

int PinCacheSession::Save(const PinCacheTable* table) {
    if (status_ != 0) return status_;
    if (table == nullptr) return -87;
    // Mapped: the sealed devices are written straight into shared memory.
    if (mem_->data() != nullptr) {
        SaveRecord(static_cast<std::uint8_t*>(mem_->data()) + kPinCacheRecordOffset, table);
        return 0;
    }
    // Unmapped: the devices are sealed into a local record, and only that part is written, at the
    // same offset in the file. The header bytes in the file stay as they are.
    PinCacheRecord rec;
    auto* bytes = reinterpret_cast<std::uint8_t*>(&rec);
    SaveRecord(bytes, table);
    const bool ok = mem_->WriteAt(bytes + offsetof(PinCacheRecord, devices), sizeof rec.devices,
                                  kPinCacheRecordOffset + offsetof(PinCacheRecord, devices));
    soft_wipe(&rec, sizeof rec);
    return ok ? 0 : -31;
}

PinCacheDevice* PinCache_FindDevice(PinCacheTable* table, const char* name, std::size_t nameSize) {
    if (table == nullptr || name == nullptr) return nullptr;
    // nameSize bounds the search for a NUL, so an unterminated buffer is read no further than
    // nameSize bytes.
    return FindDevice(*table, std::string_view(name, BoundedLen(name, nameSize)));
}

PinCacheSlot* PinCache_FindSlot(PinCacheDevice* device, const char* appName,
                                std::size_t appNameSize) {
    if (device == nullptr || appName == nullptr) return nullptr;
    return SlotNamed(device, AppName(appName, appNameSize));
}

PinCacheSlot* PinCache_FreeSlot(PinCacheDevice* device) {
    if (device == nullptr) return nullptr;
    for (PinCacheSlot& s : device->slots)
        if (!InUse(s)) return &s;
    return nullptr;
}

namespace {
// Set up before any code runs and registered at the load: nothing of it is
// made at a first use, which a child made by fork could find half done.
constinit std::recursive_mutex g_pinCacheLock;
// The comma expression runs RenewInChild on the mutex during static initialisation; the bool's
// value is never read.
const bool g_pinCacheLockRenewed = (kv::plat::RenewInChild(g_pinCacheLock), true);
}  // namespace

std::recursive_mutex& PinCacheLock() { return g_pinCacheLock; }

// Sealing and unsealing run the same 32-byte routine; only the decrypt flag differs.
int PinCache_Seal(const std::uint8_t* in, std::uint8_t* out) { return Crypt32(in, out, false); }
int PinCache_Unseal(const std::uint8_t* in, std::uint8_t* out) { return Crypt32(in, out, true); }

int PinCache_Load(PinCacheTable* table) {
    if (table == nullptr) return -87;  // invalid parameter
    // PinCacheLock is taken here and again by the session's guard_. The mutex is recursive, so the
    // second lock succeeds on the same thread.
    std::lock_guard<std::recursive_mutex> lock(PinCacheLock());
    PinCacheSession session;
    return session.Load(table);
}

int PinCache_Save(const PinCacheTable* table) {
    if (table == nullptr) return -87;
    std::lock_guard<std::recursive_mutex> lock(PinCacheLock());
    PinCacheSession session;
    return session.Save(table);
}

void PinCache_SyncDevices(const char* names, std::size_t count) {
    // A null list counts as no tokens present, so every entry is dropped.
    if (names == nullptr) count = 0;
    std::lock_guard<std::recursive_mutex> lock(PinCacheLock());
    PinCacheSession session;
    // If the load fails, g_table keeps what the previous operation left; the changes below are
    // then made there but not saved.
    const int r = session.Load(&g_table);

    auto given = [&](std::size_t i) {
        // Entry i is the block of 260 bytes at names + i * 260, and its first name is bounded to
        // that block.
        const char* e = names + i * kPinCacheNamesSize;
        return std::string_view(e, BoundedLen(e, kPinCacheNamesSize));
    };
    // Drop the entries of tokens that are gone.
    for (PinCacheDevice& d : g_table.devices) {
        if (!InUse(d)) continue;
        bool present = false;
        // An entry is kept when either of its names matches the first name of some given entry.
        for (std::size_t i = 0; i < count && !present; ++i) present = DeviceMatches(d, given(i));
        // Wiping frees the entry and its cached PINs together.
        if (!present) soft_wipe(&d, sizeof d);
    }
    // Add the new ones while there is room.
    for (std::size_t i = 0; i < count; ++i) {
        std::string_view name = given(i);
        if (name.empty()) continue;
        // A token that is already present keeps its entry and its slots.
        if (PinCacheDevice* known = FindDevice(g_table, name)) {
            // An entry known by its path alone takes the serial number passed
            // with it, so that it is found by either name.
            const char* e = names + i * kPinCacheNamesSize;
            const std::size_t first = BoundedLen(known->names, kPinCacheNamesSize);
            const bool knownHasSecond =
                first + 1 < kPinCacheNamesSize && known->names[first + 1] != '\0';
            const bool givenHasSecond =
                name.size() + 1 < kPinCacheNamesSize && e[name.size() + 1] != '\0';
            // A stored path with no serial takes the whole given block. Example: stored "/dev/a"
            // and given "/dev/a", NUL, "SN1" both have a first name of length 6, so the entry
            // becomes the given block. Because matching ignored case, the given spelling of the
            // path replaces the stored one.
            if (!knownHasSecond && givenHasSecond && first == name.size()) {
                std::memcpy(known->names, e, kPinCacheNamesSize);
                known->names[kPinCacheNamesSize - 1] = '\0';
            }
            continue;
        }
        // A new token takes the first free entry, with its slots cleared; when all eight entries
        // are in use, the token is not added.
        for (PinCacheDevice& d : g_table.devices) {
            if (InUse(d)) continue;
            std::memcpy(d.names, names + i * kPinCacheNamesSize, kPinCacheNamesSize);
            d.names[kPinCacheNamesSize - 1] = '\0';
            std::memset(d.slots, 0, sizeof d.slots);
            break;
        }
    }
    // The table is saved only after a successful load, so a foreign or unreadable record is not
    // overwritten.
    if (r == 0) session.Save(&g_table);
}

int PinCache_Lookup(const PinCacheAppRef& app) {
    // Unless all three output pointers are set, nothing is read and 0 is returned.
    if (app.pin == nullptr || app.pinLength == nullptr || app.pinTick == nullptr) return 0;
    std::lock_guard<std::recursive_mutex> lock(PinCacheLock());
    {
        // The session ends with this block, so the file lock is released before the copy out. If
        // the load failed, g_table keeps its previous contents.
        PinCacheSession session;
        session.Load(&g_table);
    }
    PinCacheDevice* d = FindDevice(g_table, DevName(app));
    if (d == nullptr) return 0;
    if (const PinCacheSlot* s = SlotNamed(d, CtxAppName(app))) {
        // At most min(pinSize, 32) bytes are written, the field being zero-filled first, and the
        // PIN stops at its NUL within 31 bytes. Example: PIN "1234" with pinSize 64 gives field 32
        // and n 4, and bytes 4 to 31 are zero.
        const std::size_t field = std::min(app.pinSize, kPinCachePinSize);
        const std::size_t n =
            std::min(BoundedLen(reinterpret_cast<const char*>(s->pin), kPinCachePinMax), field);
        std::memset(app.pin, 0, field);
        std::memcpy(app.pin, s->pin, n);
        *app.pinLength = std::min<std::uint32_t>(s->pinLength, static_cast<std::uint32_t>(field));
        *app.pinTick = GetLe32(s->tick);
    }
    // Without a matching slot the context's values are left alone, so a PIN that the context
    // already held still gives 1.
    return *app.pinLength != 0 ? 1 : 0;
}

void PinCache_Store(const PinCacheAppRef& app) {
    if (app.pin == nullptr || app.pinLength == nullptr || app.pinTick == nullptr) return;
    std::lock_guard<std::recursive_mutex> lock(PinCacheLock());
    PinCacheSession session;
    const int r = session.Load(&g_table);

    PinCacheDevice* d = FindDevice(g_table, DevName(app));
    const std::string_view appName = CtxAppName(app);
    // Nothing is cached without a known device and an application name. The load's result only
    // decides whether the table is saved.
    if (d != nullptr && !appName.empty()) {
        PinCacheSlot* slot = SlotNamed(d, appName);
        const std::size_t pinChars =
            BoundedLen(reinterpret_cast<const char*>(app.pin), app.pinSize);
        // Both the characters before the NUL and the stated length must be at most 31. Example: a
        // PIN of 32 characters in a 64-byte buffer gives pinChars 32 and is not cached.
        const bool fits = pinChars <= kPinCachePinMax && *app.pinLength <= kPinCachePinMax;
        if (!fits) {
            // Too long to keep with its terminator: not cached, and an
            // older PIN of this application is not kept either.
            if (slot != nullptr) soft_wipe(slot, sizeof *slot);
        } else {
            // An application without a slot takes the first free one. When every slot is taken,
            // the PIN is not stored and pinTick keeps its value.
            if (slot == nullptr)
                for (PinCacheSlot& s : d->slots)
                    if (!InUse(s)) {
                        slot = &s;
                        break;
                    }
            if (slot != nullptr) {
                // Clearing first leaves the PIN terminated, since at most 31 bytes are copied into
                // it. An application name shorter than 32 bytes also ends with a NUL.
                std::memset(slot, 0, sizeof *slot);
                std::memcpy(slot->appName, appName.data(), appName.size());
                slot->pinLength = static_cast<std::uint8_t>(*app.pinLength & 0xFF);
                std::memcpy(slot->pin, app.pin, pinChars);
                // The same tick goes to the slot and to the context.
                const std::uint32_t tick = kv::plat::TickCount();
                PutLe32(slot->tick, tick);
                *app.pinTick = tick;
            }
        }
    }
    if (r == 0) session.Save(&g_table);
}

void PinCache_Remove(const PinCacheAppRef& app) {
    // The context is cleared before any lock is taken, so it is cleared even when the shared
    // record cannot be loaded.
    if (app.pin != nullptr) soft_wipe(app.pin, std::min(app.pinSize, kPinCachePinSize));
    if (app.pinLength != nullptr) *app.pinLength = 0;
    std::lock_guard<std::recursive_mutex> lock(PinCacheLock());
    PinCacheSession session;
    const int r = session.Load(&g_table);

    // SlotNamed accepts FindDevice's null result, so an unknown device or application changes
    // nothing but the context.
    if (PinCacheSlot* s = SlotNamed(FindDevice(g_table, DevName(app)), CtxAppName(app)))
        soft_wipe(s, sizeof *s);
    if (r == 0) session.Save(&g_table);
}

int PinCache_RemoveDevice(const char* devicePath, std::uint32_t uid, std::uint32_t waitMs,
                          const std::function<bool()>& giveUp) {
    if (devicePath == nullptr) return -87;
    // Works on a local table rather than g_table, because uid may name another user. The session
    // takes the locks that suit that uid.
    PinCacheSession session(uid, waitMs, giveUp);
    PinCacheTable table;
    int r = session.Load(&table);
    if (r == 0) {
        // The first entry that matches either name is zeroed whole, which frees it together with
        // its slots.
        PinCacheDevice* d = FindDevice(table, devicePath);
        if (d != nullptr) std::memset(d, 0, sizeof *d);
        // The table is saved only after a successful load; a load that returned -3 or failed skips
        // the save, and its code is returned.
        r = session.Save(&table);
    }
    // The table held that user's PINs in clear, so it is wiped.
    soft_wipe(&table, sizeof table);
    return r;
}

void PinCache_GetTable(PinCacheTable* out) {
    if (out == nullptr) return;
    std::lock_guard<std::recursive_mutex> lock(PinCacheLock());
    // Nothing is loaded here: the copy shows g_table as this process's last operation left it.
    std::memcpy(out, &g_table, sizeof *out);
}
