// The SKF library's end in its host: a host that ends with the library
// loaded and its threads inside (exit_host.cpp) ends promptly with its own
// status; a host that unloads it gets everything back, and loads it again.
#include <gtest/gtest.h>
#include <dlfcn.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <future>
#include <iterator>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "build_dir.h"
#include "child.h"
#include "hung_wait.h"
#include "locked_elsewhere.h"
#include "mode_names.h"
#include "sim_process.h"
#include "skf_lib.h"
#include "wait_for.h"

namespace {

using skf_test::SkfLib;

std::string Serial(int i) {
    return "SX" + std::to_string(::getpid()) + "T" + std::to_string(100 + i);
}

// One simulated token in a private folder, exported to this process and
// the programs it starts.
class OneToken : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_EQ(skf_test::MakeTokenImages(sim_.folder(), {Serial(0)}), "");
        ASSERT_EQ(sim_.serve({Serial(0)}), "");
        sim_.exportTokenDir();
    }
    kv::sim::SimProcess sim_;
};

struct HostCase {
    const char* mode;
    int exit;
    const char* line;  // a line the host printed, or null
};

void PrintTo(const HostCase& c, std::ostream* os) { *os << c.mode; }

class SkfExit : public OneToken, public ::testing::WithParamInterface<HostCase> {};

// A new load of the library connects to the token and takes its lock (over
// from a holder that ended holding it).
void ExpectLockable() {
    SkfLib lib;
    ASSERT_TRUE(lib.ok()) << lib.error();
    std::string name = Serial(0);
    DEVHANDLE h = nullptr;
    ASSERT_EQ(lib->SKF_ConnectDev(name.data(), &h), SAR_OK);
    EXPECT_EQ(lib->SKF_LockDev(h, 5000), SAR_OK);
    EXPECT_EQ(lib->SKF_UnlockDev(h), SAR_OK);
    EXPECT_EQ(lib->SKF_DisConnectDev(h), SAR_OK);
}

// Runs the host in mode; its result and how long it took.
kv_test::ProgramResult RunHost(kv::sim::SimProcess& sim, const char* mode, int64_t* ms) {
    // The logs written, so that a call returning while the process ends
    // reaches everything its logging uses.
    const std::string logs = sim.folder() + "/logs";
    std::filesystem::create_directories(logs);
    const auto start = std::chrono::steady_clock::now();
    kv_test::ProgramResult r =
        kv_test::RunProgram({kv_test::BuildPath("bin/skf_exit_host"), mode, Serial(0)},
                            {"KVSOFT_LOG_DIR=" + logs}, kv_test::HungMs(60000));
    *ms = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() -
                                                                start)
              .count();
    return r;
}

TEST_P(SkfExit, HostEndsPromptlyWithItsOwnStatus) {
    const HostCase& c = GetParam();
    int64_t ms = 0;
    const kv_test::ProgramResult r = RunHost(sim_, c.mode, &ms);
    EXPECT_EQ(r.exit, c.exit) << r.output;
    EXPECT_LT(ms, kv_test::ScaledMs(10000));
    if (c.line != nullptr) {
        EXPECT_NE(r.output.find(c.line), std::string::npos) << r.output;
    }
    // Whatever the host left, the token is free for the next process.
    ExpectLockable();
}

INSTANTIATE_TEST_SUITE_P(
    Hosts, SkfExit,
    ::testing::Values(
        // A thread waiting for a device event: main returns, or another
        // thread calls exit while main waits.
        HostCase{"wait-return", 0, nullptr}, HostCase{"wait-exit-other", 3, nullptr},
        // A device, an application, a key and a hash left open, the token locked.
        HostCase{"left-open", 0, "left open 1\n"},
        // A thread waiting for the token's lock without end.
        HostCase{"lock-wait", 0, nullptr},
        // A thread of the host holding the token's lock outside every call:
        // the token is closed without waiting for it.
        HostCase{"idle-thread-locked", 37, "holder locked 0\n"},
        // A call that returns (its wait given up) while the process ends,
        // after the library's stop and the end of its static objects: it
        // logs its return and finds nothing freed under it.
        HostCase{"lock-returns-during-exit", 0, "late return 0xa000001\n"},
        // A child made by fork while a thread waits for a device event: its
        // own listener serves it and goes with its unload.
        HostCase{"fork-unload", 0, "child 0\n"}),
    kv_test::ModeName<HostCase>);

// The listener busy with a token's slow answer when the process ends is
// waited for briefly, then left with what it uses: the process ends long
// before the answer comes.
TEST(SkfExitListener, BusyListenerIsLeftToTheProcesssEnd) {
    kv::sim::SimProcess sim;
    ASSERT_EQ(sim.start({{Serial(0), kv::sim::AppMode::One, kv::sim::kIfHid}}), "");
    sim.exportTokenDir();
    int64_t ms = 0;
    const kv_test::ProgramResult r = RunHost(sim, "listener-busy", &ms);
    EXPECT_EQ(r.exit, 0) << r.output;
    EXPECT_LT(ms, kv_test::ScaledMs(12000));
}

int Threads() { return skf_test::CountEntries("/proc/self/task"); }

// How long a stop may take with nothing to wait for: one that waited for a
// token's lock would take the device library's 180 s (or until the lock is
// let go).
int StopCapMs() { return kv_test::HungMs(60000); }

DEVHANDLE ConnectAndCall(const SkfLib& lib) {
    std::string name = Serial(0);
    DEVHANDLE h = nullptr;
    BYTE random[8];
    if (lib->SKF_ConnectDev(name.data(), &h) != SAR_OK ||
        lib->SKF_GenRandom(h, random, sizeof random) != SAR_OK)
        return nullptr;
    return h;
}

// The stop closes a token that another process keeps locked without waiting
// for the lock, at an unload and at the end of a host's process: it is over
// while the other process still holds the lock, and that process's next call
// on the token works.
TEST_F(OneToken, StopClosesATokenLockedElsewhereWithoutWaiting) {
    {
        SCOPED_TRACE("unload");
        std::optional<SkfLib> lib(std::in_place);
        ASSERT_TRUE(lib->ok()) << lib->error();
        ASSERT_NE(ConnectAndCall(*lib), nullptr);
        skf_test::LockedElsewhere other;
        ASSERT_EQ(other.Lock(Serial(0)), "");
        auto unload = std::async(std::launch::async, [&] { lib.reset(); });
        const bool over =
            unload.wait_for(std::chrono::milliseconds(StopCapMs())) == std::future_status::ready;
        EXPECT_TRUE(over) << "the unload waits for the lock another process holds";
        EXPECT_EQ(other.Release(), 0);
        unload.wait();
    }
    {
        SCOPED_TRACE("the host's end");
        const std::string out = sim_.folder() + "/idle.out";
        const std::string go = sim_.folder() + "/go";
        kv_test::Child host;
        ASSERT_EQ(
            host.Start({kv_test::BuildPath("bin/skf_exit_host"), "idle", Serial(0), go}, {}, out),
            "");
        auto output = [&] {
            std::ifstream in(out);
            return std::string(std::istreambuf_iterator<char>(in), {});
        };
        kv_test::WaitUntil(
            [&] { return output().find("ready") != std::string::npos || !host.Running(); },
            kv_test::HungMs());
        ASSERT_NE(output().find("ready"), std::string::npos) << output();
        skf_test::LockedElsewhere other;
        ASSERT_EQ(other.Lock(Serial(0)), "");
        std::ofstream(go).put('\n');
        EXPECT_EQ(host.Wait(StopCapMs()), 37)
            << "the end waits for the lock another process holds; its output:\n"
            << output();
        EXPECT_EQ(other.Release(), 0);
    }
}

// An unload while a thread of the host holds the token's lock between its
// calls does not wait for it. The level stays that thread's (the handle it
// took it through goes with the library) until the thread ends; a new load
// then takes the token over.
TEST_F(OneToken, UnloadLeavesAnIdleThreadItsLock) {
    std::optional<SkfLib> lib(std::in_place);
    ASSERT_TRUE(lib->ok()) << lib->error();
    DEVHANDLE h = ConnectAndCall(*lib);
    ASSERT_NE(h, nullptr);
    std::promise<ULONG> locked;
    std::promise<void> end;
    std::thread holder([&] {
        locked.set_value((*lib)->SKF_LockDev(h, 0));
        end.get_future().wait();
    });
    if (const ULONG rc = locked.get_future().get(); rc != SAR_OK) {
        end.set_value();
        holder.join();
        FAIL() << "SKF_LockDev " << rc;
    }
    auto unload = std::async(std::launch::async, [&] { lib.reset(); });
    EXPECT_EQ(unload.wait_for(std::chrono::milliseconds(StopCapMs())), std::future_status::ready)
        << "the unload waits for the lock an idle thread of the host holds";
    end.set_value();
    holder.join();
    unload.wait();
    ExpectLockable();
}

bool DeviceLibraryLoaded() {
    const std::string path =
        std::filesystem::path(SkfLib::DefaultPath()).parent_path() / "libTovren_Kalvio_LIB.so";
    void* h = ::dlopen(path.c_str(), RTLD_NOW | RTLD_NOLOAD);
    if (h != nullptr) ::dlclose(h);
    return h != nullptr;
}

ULONG WaitEvent(const SkfLib& lib, ULONG* kind, std::string* name) {
    char text[128] = {};
    ULONG len = sizeof text;
    *kind = 99;
    const ULONG rc = lib->SKF_WaitForDevEvent(text, &len, kind);
    if (rc == SAR_OK && *kind != 0) name->assign(text, len > 0 ? len - 1 : 0);
    return rc;
}

// Unloaded with nothing inside, the library ends its listener and unbinds
// the device library; loaded again it lists the tokens and serves waits.
TEST_F(OneToken, UnloadStopsTheListenerAndReloadServesAgain) {
    const int before = Threads();
    ASSERT_FALSE(DeviceLibraryLoaded());
    std::optional<SkfLib> lib(std::in_place);
    ASSERT_TRUE(lib->ok()) << lib->error();
    EXPECT_EQ(Threads(), before + 1);
    EXPECT_TRUE(DeviceLibraryLoaded());
    // A wait ended by a cancel, and a device left open.
    auto waiter = std::async(std::launch::async, [&] {
        ULONG kind = 0;
        std::string name;
        return WaitEvent(*lib, &kind, &name) == SAR_OK && kind == 0;
    });
    EXPECT_EQ(waiter.wait_for(std::chrono::milliseconds(200)), std::future_status::timeout);
    ASSERT_EQ((*lib)->SKF_CancelWaitForDevEvent(), SAR_OK);
    ASSERT_EQ(waiter.wait_for(std::chrono::milliseconds(kv_test::HungMs())),
              std::future_status::ready);
    EXPECT_TRUE(waiter.get());
    std::string name = Serial(0);
    DEVHANDLE h = nullptr;
    ASSERT_EQ((*lib)->SKF_ConnectDev(name.data(), &h), SAR_OK);
    lib.reset();
    EXPECT_EQ(Threads(), before);
    EXPECT_FALSE(DeviceLibraryLoaded());

    lib.emplace();
    ASSERT_TRUE(lib->ok()) << lib->error();
    char list[256] = {};
    ULONG size = sizeof list;
    ASSERT_EQ((*lib)->SKF_EnumDev(TRUE, list, &size), SAR_OK);
    EXPECT_EQ(skf_test::SplitList(list, size), std::vector<std::string>{Serial(0)});
    auto removal = std::async(std::launch::async, [&] {
        ULONG kind = 0;
        std::string removed;
        const ULONG rc = WaitEvent(*lib, &kind, &removed);
        return rc == SAR_OK && kind == 2 ? removed : "rc " + std::to_string(rc);
    });
    ASSERT_EQ(sim_.control(Serial(0), "remove"), "ok");
    ASSERT_EQ(removal.wait_for(std::chrono::milliseconds(kv_test::HungMs())),
              std::future_status::ready);
    EXPECT_EQ(removal.get(), Serial(0));
}

}  // namespace
