#include "common/log_pin_mapping.h"

#include <atomic>
#include <bit>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <new>

#include "platform/clock.h"
#include "platform/environment.h"
#include "platform/folders.h"
#include "platform/fork_renew.h"
#include "platform/library_life.h"
#include "platform/made_once.h"

static_assert(std::endian::native == std::endian::little, "SharedLogLevel is stored little-endian");

namespace {

std::mutex g_suffixLock;
const bool g_suffixLockRenewed = (kv::plat::RenewInChild(g_suffixLock), true);
bool g_suffixSet = false;
// Lasting: a thread still inside the library logs while the process ends.
kv::plat::Lasting<std::string> g_suffix;

// Counts the changes this module makes to mappings and their names, so that
// the logs' held mapping follows them at once.
std::atomic<std::uint64_t> g_changes{0};
void Changed() { g_changes.fetch_add(1, std::memory_order_acq_rel); }

constexpr std::uint32_t kRecheckMs = 1000;

constexpr std::size_t kMaxSuffix = 32;

// A short text kept in a fixed buffer (no heap block, see below).
template <std::size_t N>
struct FixedText {
    char text[N + 1] = {};
    bool Is(const std::string& s) const { return s.size() <= N && s == text; }
    void Set(const std::string& s) {
        const std::size_t n = s.size() < N ? s.size() : N;
        std::memcpy(text, s.data(), n);
        text[n] = '\0';
    }
};

// The caller's mapping kept mapped by this process, for the lines of its
// logs or for its PIN cache. Kept in static storage and never destroyed,
// with no heap block: lines may be written while static objects go away,
// and a library unloaded leaves nothing behind (the mapping itself stays
// mapped).
struct KeptMapping {
    bool looked = false;           // a look-up has been made
    FixedText<kMaxSuffix> suffix;  // name suffix of that look-up
    FixedText<255> path;           // folder and file of that look-up
    std::uint64_t changes = 0;     // g_changes at that look-up
    std::uint32_t checkedAt = 0;   // tick of the last look-up or check
    std::uint32_t pid = 0;         // the process that looked it up
    std::int32_t error = 0;        // negated error code when not found
    kv::plat::SharedMemory map;

    // The mapping, looked up again when needed (see SharedLogLevel_ReadForLog).
    const kv::plat::SharedMemory& Get(const std::string& suffixNow);
    void Forget() {
        map.Close();
        looked = false;
    }
};

struct LevelForLog {
    LevelForLog() { kv::plat::RenewInChild(lock); }
    std::mutex lock;
    KeptMapping kept;
};

LevelForLog& TheLevelForLog() {
    static constinit kv::plat::MadeOnce<LevelForLog> l;
    return l.Get([] { return LevelForLog(); });
}

KeptMapping& KeptForPinCache() {
    static constinit kv::plat::MadeOnce<KeptMapping> k;
    return k.Get([] { return KeptMapping(); });
}

std::string CleanSuffix(const char* s) {
    std::string out;
    if (s == nullptr) return out;
    for (; *s != '\0' && out.size() < kMaxSuffix; ++s) {
        char c = *s;
        if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
            c == '_' || c == '.' || c == '-')
            out += c;
    }
    return out;
}

std::string Suffix() {
    std::lock_guard<std::mutex> lock(g_suffixLock);
    if (g_suffixSet) return *g_suffix;
    return CleanSuffix(std::getenv("KVSOFT_PIN_MAPPING_SUFFIX"));
}

// The same, with the environment searched again only when it changed (the
// logs ask at every line).
std::string SuffixForLog() {
    static std::uint64_t stamp = 0;
    static FixedText<kMaxSuffix> fromEnv;
    const std::uint64_t now = kv::plat::EnvironmentStamp();
    std::lock_guard<std::mutex> lock(g_suffixLock);
    if (g_suffixSet) return *g_suffix;
    if (now != stamp) {
        fromEnv.Set(CleanSuffix(std::getenv("KVSOFT_PIN_MAPPING_SUFFIX")));
        stamp = now;
    }
    return fromEnv.text;
}

std::uint32_t ResolveUid(std::uint32_t uid) {
    return uid == kv::plat::kCallerUid ? kv::plat::UserId() : uid;
}

bool Own(std::uint32_t uid) { return uid == kv::plat::kCallerUid || uid == kv::plat::UserId(); }

std::int32_t* LevelWord(const kv::plat::SharedMemory& m) {
    return reinterpret_cast<std::int32_t*>(static_cast<std::uint8_t*>(m.data()) +
                                           kSharedLogLevelOffset);
}

}  // namespace

std::string LogPinMapping_Name(std::uint32_t uid) {
    std::string name = "Global\\";
    name += RelayName;
    name += "_SRV_MAPFILE_LOG_PIN_X64_u";
    name += std::to_string(ResolveUid(uid));
    name += Suffix();
    return name;
}

void LogPinMapping_SetNameSuffix(const char* suffix) {
    std::lock_guard<std::mutex> lock(g_suffixLock);
    g_suffixSet = suffix != nullptr;
    *g_suffix = CleanSuffix(suffix);
    Changed();
}

std::string LogPinMapping_Folder(std::uint32_t uid, bool create) {
    std::string problem;
    return Own(uid) ? kv::plat::OwnObjectFolder(create, &problem)
                    : kv::plat::ObjectFolderOf(uid, create, &problem);
}

kv::plat::ShmResult LogPinMapping_Create(kv::plat::SharedMemory& out, std::int32_t initialLevel,
                                         std::uint32_t owner) {
    const std::string folder = LogPinMapping_Folder(owner, true);
    kv::plat::ShmResult r =
        folder.empty() ? kv::plat::ShmResult::Refused
                       : kv::plat::SharedMemory::Create(folder, LogPinMapping_Name(owner),
                                                        kLogPinMappingSize, 0600, out, owner);
    if (r == kv::plat::ShmResult::Ok) {
        const std::int32_t le = initialLevel;  // stored little-endian (see the assertion above)
        if (out.data() != nullptr)
            std::atomic_ref<std::int32_t>(*LevelWord(out)).store(initialLevel);
        else if (!out.WriteAt(&le, sizeof le, kSharedLogLevelOffset))
            r = kv::plat::ShmResult::Failed;
    }
    Changed();
    return r;
}

kv::plat::ShmResult LogPinMapping_Open(kv::plat::SharedMemory& out, std::uint32_t uid) {
    const std::string folder = LogPinMapping_Folder(uid, false);
    if (folder.empty()) {
        out.Close();
        return kv::plat::ShmResult::NotFound;
    }
    const std::uint32_t expected = Own(uid) ? kv::plat::kCallerUid : uid;
    return kv::plat::SharedMemory::Open(folder, LogPinMapping_Name(uid), kLogPinMappingSize, out,
                                        expected);
}

bool LogPinMapping_Remove(std::uint32_t uid) {
    const std::string folder = LogPinMapping_Folder(uid, false);
    const bool gone =
        folder.empty() || kv::plat::SharedMemory::Unlink(folder, LogPinMapping_Name(uid));
    Changed();
    return gone;
}

std::int32_t LogPinMapping_ErrorCode(kv::plat::ShmResult r) {
    switch (r) {
        case kv::plat::ShmResult::Ok:
            return 0;
        case kv::plat::ShmResult::NotFound:
            return 2;  // file not found
        case kv::plat::ShmResult::Refused:
            return 5;  // access denied
        default:
            return 31;  // general failure
    }
}

std::int32_t SharedLogLevel_Read(std::int32_t* level) {
    kv::plat::SharedMemory m;
    kv::plat::ShmResult r = LogPinMapping_Open(m);
    if (r != kv::plat::ShmResult::Ok) return -LogPinMapping_ErrorCode(r);
    std::int32_t v = std::atomic_ref<std::int32_t>(*LevelWord(m)).load(std::memory_order_relaxed);
    if (level != nullptr) *level = v;
    return 0;
}

std::int32_t SharedLogLevel_Write(std::int32_t level) {
    kv::plat::SharedMemory m;
    kv::plat::ShmResult r = LogPinMapping_Open(m);
    if (r != kv::plat::ShmResult::Ok) return -LogPinMapping_ErrorCode(r);
    std::atomic_ref<std::int32_t>(*LevelWord(m)).store(level);
    return 0;
}

const kv::plat::SharedMemory& KeptMapping::Get(const std::string& suffixNow) {
    const std::uint32_t now = kv::plat::TickCount();
    const std::uint64_t changesNow = g_changes.load(std::memory_order_acquire);
    if (looked && pid != kv::plat::ProcessId()) {
        // A child made by fork: the open file it inherited is its parent's
        // too, and so would be the record's lock taken through it.
        map.Close();
        looked = false;
    }
    const bool same = looked && suffix.Is(suffixNow) && changes == changesNow;
    if (!same || static_cast<std::uint32_t>(now - checkedAt) >= kRecheckMs) {
        // The held mapping is kept while it still carries the name looked up
        // (the folder and the user id in the name are asked again here).
        const std::string folder = LogPinMapping_Folder(kv::plat::kCallerUid, false);
        const std::string where = folder + LogPinMapping_Name();
        if (!(same && path.Is(where) && map.valid() && map.StillLinked())) {
            kv::plat::ShmResult r = LogPinMapping_Open(map);
            error = -LogPinMapping_ErrorCode(r);
            looked = true;
            pid = kv::plat::ProcessId();
            suffix.Set(suffixNow);
            path.Set(where);
            changes = changesNow;
        }
        checkedAt = now;
    }
    return map;
}

std::int32_t SharedLogLevel_ReadForLog(std::int32_t* level) {
    LevelForLog& l = TheLevelForLog();
    const std::string suffix = SuffixForLog();
    std::lock_guard<std::mutex> lock(l.lock);
    const kv::plat::SharedMemory& map = l.kept.Get(suffix);
    if (map.data() == nullptr) return map.valid() ? -31 : l.kept.error;
    std::int32_t v = std::atomic_ref<std::int32_t>(*LevelWord(map)).load(std::memory_order_relaxed);
    if (level != nullptr) *level = v;
    return 0;
}

void SharedLogLevel_ForgetForLog() {
    LevelForLog& l = TheLevelForLog();
    std::lock_guard<std::mutex> lock(l.lock);
    l.kept.Forget();
}

void LogPinMapping_ForgetKeptForPinCache() { KeptForPinCache().Forget(); }

const kv::plat::SharedMemory* LogPinMapping_KeptForPinCache(std::int32_t* error) {
    KeptMapping& k = KeptForPinCache();
    const kv::plat::SharedMemory& map = k.Get(SuffixForLog());
    if (map.data() != nullptr) return &map;
    if (error != nullptr) *error = map.valid() ? -31 : k.error;
    return nullptr;
}
