#include "platform/environment.h"
#include "platform/fork_renew.h"

#include <cstddef>
#include <cstdint>
#include <mutex>
#include <unistd.h>

namespace kv::plat {
namespace {

// A digest of the environment array (where it is, how long, which strings),
// in static storage with no destructor and no heap block: callers may run
// while static objects go away, and an unloaded library leaves nothing.
struct Snapshot {
    std::mutex lock;
    char** base;
    std::size_t count;
    std::uint64_t digest;
    std::uint64_t stamp;
};
Snapshot g_snapshot{};
const bool g_snapshotRenewed = (kv::plat::RenewInChild(g_snapshot.lock), true);

void Digest(char** env, std::size_t* count, std::uint64_t* digest) {
    std::uint64_t h = 14695981039346656037ull;  // FNV-1a over the string addresses
    std::size_t n = 0;
    for (char** e = env; e != nullptr && *e != nullptr; ++e, ++n) {
        h ^= reinterpret_cast<std::uintptr_t>(*e);
        h *= 1099511628211ull;
    }
    *count = n;
    *digest = h;
}

}  // namespace

std::uint64_t EnvironmentStamp() {
    std::size_t count = 0;
    std::uint64_t digest = 0;
    std::lock_guard<std::mutex> lock(g_snapshot.lock);
    Digest(environ, &count, &digest);
    if (g_snapshot.stamp == 0 || environ != g_snapshot.base || count != g_snapshot.count ||
        digest != g_snapshot.digest) {
        g_snapshot.base = environ;
        g_snapshot.count = count;
        g_snapshot.digest = digest;
        ++g_snapshot.stamp;
    }
    return g_snapshot.stamp;
}

}  // namespace kv::plat
