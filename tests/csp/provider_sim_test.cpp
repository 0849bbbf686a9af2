// The provider against simulated tokens: the removal watcher drops a removed
// token's PIN-cache entry.
#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "BrenvoCSP/host/csp_host.h"
#include "BrenvoCSP/prov_context.h"
#include "common/suite_settings.h"
#include "BrenvoCSP/removal_watcher.h"
#include "platform/device/device.h"
#include "prov_fixture.h"
#include "build_dir.h"
#include "sim_process.h"
#include "wait_for.h"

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
    kv_test::WaitUntil(
        [&] {
            if (watch->Wait(500, &events))
                for (const auto& e : events)
                    for (const auto& p : e.paths)
                        if (e.kind == kv::plat::dev::DeviceEvent::Kind::kArrival &&
                            p.find(kv::plat::dev::kClassCdrom) != std::string::npos)
                            cdrom[e.serial] = p;
            return cdrom.size() >= 2;
        },
        kv_test::kEventCapMs, 0);
    ASSERT_EQ(cdrom.size(), 2u);
    // Entries named by path and serial, each with a PIN.
    std::vector<char> names(2 * kPinCacheNamesSize, 0);
    int i = 0;
    for (const auto& [serial, path] : cdrom) {
        std::memcpy(&names[i * kPinCacheNamesSize], path.c_str(), path.size());
        std::memcpy(&names[i * kPinCacheNamesSize + path.size() + 1], serial.c_str(),
                    serial.size());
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
    const bool gone =
        kv_test::WaitUntil([&] { return !cached("RMV00001"); }, kv_test::kEventCapMs, 50);
    CspWatcher_Stop();
    EXPECT_TRUE(gone);
    EXPECT_TRUE(cached("RMV00002"));
}

// Through the shared library and the build's SKF library: a container made
// with the PIN typed once; with pincache 1 a second process makes another
// without a dialog, and deletes it.
TEST(ProvSim, SecondProcessUsesTheCachedPin) {
    ProvEnv env;
    env.Settings(1);
    ::setenv("KVSOFT_WAIT_SCALE", "1:8000", 0);
    const fs::path lib = env.root / "lib";
    fs::create_directories(lib);
    for (const char* f : {"libTovren_Kalvio_RIRUV.so", "libTovren_Kalvio_LIB.so"})
        fs::copy_file(kv_test::BuildPath(std::string("lib/") + f), lib / f);
    const std::string so = (lib / "libTovren_Kalvio_CSP.so").string();
    fs::copy_file(KV_CSP_SO, so);

    kv::sim::SimProcess sim;
    ASSERT_EQ(sim.startPersonalised({{"CSPHOST1"}}), "");
    sim.exportTokenDir();

    const std::string pin = SuiteSettings_Get().factoryUserPin;
    env.Script({ProvEnv::Pin(pin)});
    {
        kv::csphost::Host host;
        ASSERT_EQ(host.Load(so), "");
        HCRYPTPROV h = 0;
        errno = 0;
        const CSP_BOOL ok =
            host.cp().AcquireContext(&h, "HostFirst\0", CRYPT_NEWKEYSET, host.vtable());
        const unsigned err = static_cast<unsigned>(errno);
        ASSERT_EQ(ok, CSP_TRUE) << std::hex << err;
        EXPECT_EQ(host.cp().ReleaseContext(h, 0), CSP_TRUE);
    }
    EXPECT_EQ(env.Requests(), std::vector<std::string>{"pin 31"});
    env.Script({});  // any dialog now is cancelled
    const std::string host = "'" KV_CSP_HOST "' --provider '" + so + "' ";
    auto run = [](const std::string& c) {
        std::string out;
        if (FILE* p = ::popen(c.c_str(), "r")) {
            char buf[256];
            std::size_t n;
            while ((n = std::fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
            ::pclose(p);
        }
        return out;
    };
    std::string out = run("KVSOFT_DEBUG_OUTPUT=1 " + host + "acquire HostSecond --new 2>&1");
    EXPECT_EQ(out.find(pin), std::string::npos);  // nor in a debugger line
    EXPECT_NE(out.find("CPAcquireContext result=1"), std::string::npos) << out;
    EXPECT_NE(out.find("container HostSecond"), std::string::npos) << out;
    // The first container had no certificate: the creation cleaned it up.
    out = run(host + "containers");
    EXPECT_EQ(out.find("container HostFirst\n"), std::string::npos) << out;
    EXPECT_NE(out.find("container HostSecond\n"), std::string::npos) << out;
    out = run(host + "acquire HostSecond --delete");
    EXPECT_NE(out.find("CPAcquireContext result=1"), std::string::npos) << out;
    // A container with a key and no certificate outlives another process's
    // creation of a container beside it, and its key still signs.
    for (const char* step : {"acquire KeyFirst --new", "genkey KeyFirst exchange",
                             "acquire KeySecond --new", "genkey KeyFirst signature"}) {
        out = run(host + step);
        EXPECT_EQ(out.find("result=0"), std::string::npos) << step << "\n" << out;
    }
    out = run(host + "containers");
    EXPECT_NE(out.find("container KeyFirst\n"), std::string::npos) << out;
    EXPECT_TRUE(env.Requests().empty());
    EXPECT_EQ(env.Logs().find(pin), std::string::npos);
}

}  // namespace
}  // namespace csp_test
