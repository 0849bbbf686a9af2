#include "BrenvoCSP/removal_watcher.h"

#include <cstdint>
#include <memory>
#include <mutex>
#include <new>

#include "common/pin_cache.h"
#include "platform/clock.h"
#include "platform/device/device.h"
#include "platform/fork_renew.h"
#include "platform/library_life.h"

namespace {

// One watcher on the heap: its thread may outlive the provider's stop when
// the process is ending, and exit() must not destroy what it uses.
struct Watcher {
    std::uint32_t pid = 0;  // the process whose thread it is
    std::unique_ptr<kv::plat::dev::DeviceWatch> watch;
    bool stop = false;  // under g_m
    kv::plat::OwnThread thread;
    Watcher* forgotten = nullptr;  // the next in g_forgotten
};

std::mutex g_m;
const bool g_mRenewed = (kv::plat::RenewInChild(g_m), true);
std::uint32_t g_startedIn = 0;  // the process that started the watcher; 0: none
Watcher* g_watcher = nullptr;
// Watchers whose threads are not ours to join: the parent's, seen in a child
// made by fork (its thread does not run there), and one left running at the
// process's end. Never freed, only kept reachable.
Watcher* g_forgotten = nullptr;

void Forget(Watcher* w) {
    w->forgotten = g_forgotten;
    g_forgotten = w;
}

// This process's watcher, a parent's forgotten (under g_m).
Watcher* Own() {
    if (g_watcher != nullptr && g_watcher->pid != kv::plat::ProcessId()) {
        Forget(g_watcher);
        g_watcher = nullptr;
    }
    return g_watcher;
}

bool IsCdromPath(const std::string& path) {
    return path.find(kv::plat::dev::kClassCdrom) != std::string::npos;
}

void Run(Watcher* w) {
    std::vector<kv::plat::dev::DeviceEvent> events;
    for (;;) {
        events.clear();
        if (!w->watch->Wait(60000, &events)) {
            {
                std::lock_guard<std::mutex> g(g_m);
                if (w->stop) return;
            }
            kv::plat::SleepMs(10);  // a failing wait does not spin
            continue;
        }
        for (const auto& e : events) {
            if (e.kind != kv::plat::dev::DeviceEvent::Kind::kRemoval) continue;
            for (const std::string& p : e.paths)
                if (IsCdromPath(p)) PinCache_RemoveDevice(p.c_str());
        }
    }
}

}  // namespace

void CspWatcher_StartOnce() {
    std::lock_guard<std::mutex> g(g_m);
    const std::uint32_t pid = kv::plat::ProcessId();
    Own();
    if (g_startedIn == pid) return;
    g_startedIn = pid;
    auto* w = new (std::nothrow) Watcher;
    if (w == nullptr) return;  // PINs then stay until they expire
    w->pid = pid;
    w->watch = kv::plat::dev::CreateDeviceWatch();
    if (!w->watch || !w->thread.Start([w] { Run(w); })) {
        delete w;
        return;
    }
    g_watcher = w;
}

bool CspWatcher_Stop() {
    Watcher* w = nullptr;
    {
        std::lock_guard<std::mutex> g(g_m);
        g_startedIn = 0;
        w = Own();
        g_watcher = nullptr;
        if (w == nullptr) return true;
        w->stop = true;
        w->watch->Cancel();
    }
    if (!w->thread.Finish()) {
        // Left running to the process's end.
        std::lock_guard<std::mutex> g(g_m);
        Forget(w);
        return false;
    }
    delete w;
    return true;
}

bool CspWatcher_Running() {
    std::lock_guard<std::mutex> g(g_m);
    return g_startedIn == kv::plat::ProcessId() && Own() != nullptr;
}
