#include "BrenvoCSP/removal_watcher.h"

#include <memory>
#include <mutex>
#include <thread>

#include "common/pin_cache.h"
#include "platform/clock.h"
#include "platform/device/device.h"

namespace {

std::mutex g_m;
bool g_started = false;
std::thread g_thread;
std::unique_ptr<kv::plat::dev::DeviceWatch> g_watch;

bool IsCdromPath(const std::string& path) {
    return path.find(kv::plat::dev::kClassCdrom) != std::string::npos;
}

void Run(kv::plat::dev::DeviceWatch* watch) {
    std::vector<kv::plat::dev::DeviceEvent> events;
    for (;;) {
        events.clear();
        if (!watch->Wait(60000, &events)) {
            {
                std::lock_guard<std::mutex> g(g_m);
                if (!g_started) return;  // cancelled for the unload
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
    if (g_started) return;
    g_started = true;
    g_watch = kv::plat::dev::CreateDeviceWatch();
    if (!g_watch) return;  // PINs then stay until they expire
    g_thread = std::thread(Run, g_watch.get());
}

void CspWatcher_Stop() {
    {
        std::lock_guard<std::mutex> g(g_m);
        if (!g_started) return;
        g_started = false;
        if (g_watch) g_watch->Cancel();
    }
    if (g_thread.joinable()) g_thread.join();
    g_watch.reset();
}

bool CspWatcher_Running() {
    std::lock_guard<std::mutex> g(g_m);
    return g_started && g_thread.joinable();
}
