/*
 * Scales the suite's fixed waits using one state guarded by a mutex. A test setting takes
 * precedence. Otherwise KVSOFT_WAIT_SCALE is parsed on the first WaitMs call, either after
 * start-up or after ResetWaitScale. WaitMs copies the Scale that applies while holding the lock
 * and does the arithmetic after releasing it.
 */
#include "platform/waits.h"
#include "platform/fork_renew.h"

#include <atomic>
#include <cmath>
#include <cstdlib>
#include <mutex>
#include <string>

namespace kv::plat {
namespace {

struct Scale {
    bool active = false;
    double factor = 1.0;
    // kInfiniteWait here means no cap, because r can never exceed it.
    uint32_t capMs = kInfiniteWait;
};

std::mutex g_lock;
// Registers the mutex with RenewInChild during static initialisation; the bool exists only to make
// that call run.
const bool g_lockRenewed = (kv::plat::RenewInChild(g_lock), true);
bool g_testSet = false;
Scale g_test;
bool g_envRead = false;
Scale g_env;

// "<factor>", "<factor>:<capMs>" or ":<capMs>"; false when malformed.
bool ParseScale(const char* text, Scale& out) {
    std::string s(text);
    std::string factorPart = s, capPart;
    size_t colon = s.find(':');
    if (colon != std::string::npos) {
        factorPart = s.substr(0, colon);
        capPart = s.substr(colon + 1);
        if (capPart.empty()) return false;
    }
    Scale r;
    r.active = true;
    if (!factorPart.empty()) {
        char* end = nullptr;
        double f = std::strtod(factorPart.c_str(), &end);
        // This rejects trailing text such as "1.5x", an empty number, a negative value, infinity
        // and NaN. "0" is accepted, and every nonzero wait then becomes 1 ms.
        if (end == factorPart.c_str() || *end != '\0' || !std::isfinite(f) || f < 0) return false;
        r.factor = f;
    }
    if (!capPart.empty()) {
        for (char c : capPart)
            if (c < '0' || c > '9') return false;
        unsigned long long cap = std::strtoull(capPart.c_str(), nullptr, 10);
        // The check above allows digits only, so no sign can reach strtoull. A value at or above
        // kInfiniteWait, including one that overflows, becomes kInfiniteWait.
        r.capMs = cap >= kInfiniteWait ? kInfiniteWait : static_cast<uint32_t>(cap);
    }
    out = r;
    return true;
}

}  // namespace

uint32_t WaitMs(uint32_t specifiedMs) {
    if (specifiedMs == 0 || specifiedMs == kInfiniteWait) return specifiedMs;
    Scale s;
    {
        std::lock_guard<std::mutex> g(g_lock);
        if (g_testSet) {
            s = g_test;
        } else {
            if (!g_envRead) {
                g_envRead = true;
                const char* e = std::getenv("KVSOFT_WAIT_SCALE");
                // A malformed value leaves g_env inactive. g_envRead is already set, so the value
                // is not parsed again until the next reset.
                if (e && *e) ParseScale(e, g_env);
            }
            s = g_env;
        }
    }
    if (!s.active) return specifiedMs;
    double v = static_cast<double>(specifiedMs) * s.factor;
    uint32_t r;
    // Example: 180000 times 0.01 gives 1800. The clamp to kInfiniteWait - 1 stops a large factor
    // from turning a finite wait into an infinite one.
    if (v >= static_cast<double>(kInfiniteWait - 1))
        r = kInfiniteWait - 1;
    else
        r = static_cast<uint32_t>(v);
    if (r > s.capMs) r = s.capMs;
    // The 1 ms floor in action: 100 times 0.001 gives 0.1, which truncates to 0 and is raised to
    // 1.
    if (r == 0) r = 1;
    return r;
}

void SetWaitScale(double factor, uint32_t capMs) {
    std::lock_guard<std::mutex> g(g_lock);
    g_testSet = true;
    g_test.active = true;
    g_test.factor = (std::isfinite(factor) && factor >= 0) ? factor : 1.0;
    g_test.capMs = capMs;
}

void ResetWaitScale() {
    std::lock_guard<std::mutex> g(g_lock);
    g_testSet = false;
    g_envRead = false;  // read the environment again (tests may change it)
    g_env = Scale{};
}

}  // namespace kv::plat
