// The provider against simulated tokens: the removal watcher drops a removed
// token's PIN-cache entry.
#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "BrenvoCSP/prov_context.h"
#include "BrenvoCSP/removal_watcher.h"
#include "platform/device/device.h"
#include "prov_fixture.h"
#include "token_sim/sim_process.h"

namespace csp_test {
namespace {

TEST(ProvSim, RemovalEmptiesThatTokensEntryOnly) {
    ProvEnv env;
    kv::sim::SimProcess sim;
    sim.exportTokenDir();
    fs::create_directories(sim.tokenDir());
    auto watch = kv::plat::dev::CreateDeviceWatch();
    ASSERT_TRUE(watch);
    ASSERT_EQ(sim.start({{"RMV00001"}, {"RMV00002"}}), "");
    // The CD-ROM paths the tokens arrived with.
    std::map<std::string, std::string> cdrom;
    std::vector<kv::plat::dev::DeviceEvent> events;
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (cdrom.size() < 2 && std::chrono::steady_clock::now() < until) {
        if (!watch->Wait(500, &events)) continue;
        for (const auto& e : events)
            for (const auto& p : e.paths)
                if (e.kind == kv::plat::dev::DeviceEvent::Kind::kArrival &&
                    p.find(kv::plat::dev::kClassCdrom) != std::string::npos)
                    cdrom[e.serial] = p;
    }
    ASSERT_EQ(cdrom.size(), 2u);
    // Entries named by path and serial, each with a PIN.
    std::vector<char> names(2 * kPinCacheNamesSize, 0);
    int i = 0;
    for (const auto& [serial, path] : cdrom) {
        std::memcpy(&names[i * kPinCacheNamesSize], path.c_str(), path.size());
        std::memcpy(&names[i * kPinCacheNamesSize + path.size() + 1], serial.c_str(), serial.size());
        ++i;
    }
    PinCache_SyncDevices(names.data(), 2);
    for (const auto& [serial, path] : cdrom) {
        CspContainerInfo c{};
        std::snprintf(c.deviceName, sizeof c.deviceName, "%s", serial.c_str());
        std::strcpy(c.appName, "A");
        std::strcpy(c.pin, "123456");
        c.pinLen = 6;
        CspPinCache_Store(&c);
    }
    auto cached = [](const std::string& serial) {
        CspContainerInfo c{};
        std::snprintf(c.deviceName, sizeof c.deviceName, "%s", serial.c_str());
        std::strcpy(c.appName, "A");
        const bool found = CspPinCache_Lookup(&c);
        CspContainerInfo_Wipe(&c);
        return found;
    };
    ASSERT_TRUE(cached("RMV00001"));
    CspWatcher_StartOnce();
    ASSERT_EQ(sim.control("RMV00001", "remove"), "ok");
    bool gone = false;
    for (int n = 0; n < 200 && !gone; ++n) {
        gone = !cached("RMV00001");
        if (!gone) std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    CspWatcher_Stop();
    EXPECT_TRUE(gone);
    EXPECT_TRUE(cached("RMV00002"));
}

}  // namespace
}  // namespace csp_test
