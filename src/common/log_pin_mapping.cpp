#include "common/log_pin_mapping.h"

#include <atomic>
#include <bit>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <new>

#include "platform/clock.h"
#include "platform/environment.h"
#include "platform/named_mutex.h"

static_assert(std::endian::native == std::endian::little, "SharedLogLevel is stored little-endian");

namespace {

std::mutex g_suffixLock;
bool g_suffixSet = false;
std::string g_suffix;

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

// The mapping the logs read their level from. Kept in static storage and
// never destroyed, with no heap block: lines may be written while static
// objects go away, and a library unloaded leaves nothing behind (the mapping
// itself stays mapped).
struct LevelForLog {
    std::mutex lock;
    bool looked = false;           // a look-up has been made
    FixedText<kMaxSuffix> suffix;  // name suffix of that look-up
    FixedText<127> name;           // whole name of that look-up
    std::uint64_t changes = 0;     // g_changes at that look-up
    std::uint32_t checkedAt = 0;   // tick of the last look-up or check
    std::int32_t error = 0;        // negated error code when not found
    kv::plat::SharedMemory map;
};

LevelForLog& TheLevelForLog() {
    alignas(LevelForLog) static unsigned char storage[sizeof(LevelForLog)];
    static LevelForLog* l = new (storage) LevelForLog();
    return *l;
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
    if (g_suffixSet) return g_suffix;
    return CleanSuffix(std::getenv("KVSOFT_PIN_MAPPING_SUFFIX"));
}

// The same, with the environment searched again only when it changed (the
// logs ask at every line).
std::string SuffixForLog() {
    static std::uint64_t stamp = 0;
    static FixedText<kMaxSuffix> fromEnv;
    const std::uint64_t now = kv::plat::EnvironmentStamp();
    std::lock_guard<std::mutex> lock(g_suffixLock);
    if (g_suffixSet) return g_suffix;
    if (now != stamp) {
        fromEnv.Set(CleanSuffix(std::getenv("KVSOFT_PIN_MAPPING_SUFFIX")));
        stamp = now;
    }
    return fromEnv.text;
}

std::uint32_t ResolveUid(std::uint32_t uid) {
    return uid == kv::plat::kCallerUid ? kv::plat::UserId() : uid;
}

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
    g_suffix = CleanSuffix(suffix);
    Changed();
}

kv::plat::ShmResult LogPinMapping_Create(kv::plat::SharedMemory& out, std::int32_t initialLevel,
                                         std::uint32_t owner) {
    kv::plat::ShmResult r = kv::plat::SharedMemory::Create(LogPinMapping_Name(owner),
                                                           kLogPinMappingSize, 0600, out, owner);
    if (r == kv::plat::ShmResult::Ok)
        std::atomic_ref<std::int32_t>(*LevelWord(out)).store(initialLevel);
    Changed();
    return r;
}

kv::plat::ShmResult LogPinMapping_Open(kv::plat::SharedMemory& out, std::uint32_t uid) {
    const std::uint32_t expected = uid == kv::plat::kCallerUid ? kv::plat::kCallerUid : uid;
    return kv::plat::SharedMemory::Open(LogPinMapping_Name(uid), kLogPinMappingSize, out, expected,
                                        false);
}

bool LogPinMapping_Remove(std::uint32_t uid) {
    const std::string name = LogPinMapping_Name(uid);
    bool a = kv::plat::SharedMemory::Unlink(name);
    bool b = kv::plat::NamedMutex::Remove(name);
    Changed();
    return a || b;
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

std::int32_t SharedLogLevel_ReadForLog(std::int32_t* level) {
    LevelForLog& l = TheLevelForLog();
    const std::string suffix = SuffixForLog();
    const std::uint32_t now = kv::plat::TickCount();
    std::lock_guard<std::mutex> lock(l.lock);
    const std::uint64_t changes = g_changes.load(std::memory_order_acquire);
    const bool same = l.looked && l.suffix.Is(suffix) && l.changes == changes;
    if (!same || static_cast<std::uint32_t>(now - l.checkedAt) >= kRecheckMs) {
        // The held mapping is kept while it still carries the name looked up
        // (the user id in the name is asked again here).
        const std::string name = LogPinMapping_Name();
        if (!(same && l.name.Is(name) && l.map.valid() && l.map.StillLinked())) {
            kv::plat::ShmResult r = LogPinMapping_Open(l.map);
            l.error = -LogPinMapping_ErrorCode(r);
            l.looked = true;
            l.suffix.Set(suffix);
            l.name.Set(name);
            l.changes = changes;
        }
        l.checkedAt = now;
    }
    if (!l.map.valid()) return l.error;
    std::int32_t v =
        std::atomic_ref<std::int32_t>(*LevelWord(l.map)).load(std::memory_order_relaxed);
    if (level != nullptr) *level = v;
    return 0;
}

void SharedLogLevel_ForgetForLog() {
    LevelForLog& l = TheLevelForLog();
    std::lock_guard<std::mutex> lock(l.lock);
    l.map.Close();
    l.looked = false;
}
