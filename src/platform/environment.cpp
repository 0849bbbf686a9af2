#include "platform/environment.h"

#include <cstring>
#include <mutex>
#include <unistd.h>
#include <vector>

namespace kv::plat {
namespace {

struct Snapshot {
    std::mutex lock;
    char** base = nullptr;
    std::vector<char*> entries;
    std::uint64_t stamp = 1;
};

// Never destroyed: callers may run while static objects go away.
Snapshot& TheSnapshot() {
    static Snapshot* s = new Snapshot();
    return *s;
}

bool Same(const Snapshot& s) {
    if (environ != s.base || environ == nullptr) return environ == s.base && s.entries.empty();
    const std::size_t n = s.entries.size();
    for (std::size_t i = 0; i < n; ++i)
        if (environ[i] != s.entries[i]) return false;
    return environ[n] == nullptr;
}

}  // namespace

std::uint64_t EnvironmentStamp() {
    Snapshot& s = TheSnapshot();
    std::lock_guard<std::mutex> lock(s.lock);
    if (!Same(s)) {
        s.base = environ;
        s.entries.clear();
        for (char** e = environ; e != nullptr && *e != nullptr; ++e) s.entries.push_back(*e);
        ++s.stamp;
    }
    return s.stamp;
}

}  // namespace kv::plat
