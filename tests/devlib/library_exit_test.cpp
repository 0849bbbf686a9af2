// The device library's stop, seen from applications that end without undoing
// what they did (kv-devlib-exit-host, exit_host.cpp): the process ends at once
// with the application's own status, whatever it left open and whatever its
// other threads are doing inside the library; a call after the stop is
// refused without touching anything; an unload with no call inside frees and
// closes everything the library held.
#include <gtest/gtest.h>
#include <unistd.h>

#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "build_dir.h"
#include "child.h"
#include "hung_wait.h"
#include "library_loader.h"
#include "platform/device/device_mutex.h"
#include "platform/local_socket.h"
#include "platform/named_mutex.h"
#include "sanitizer_build.h"
#include "sim_process.h"
#include "temp_folder.h"
#include "wait_for.h"

namespace {

constexpr char kSerial[] = "EXITDEV1";
constexpr uint32_t kClosed = 0x20000003;        // UKLR_DEV_BLOCK: the library has stopped
constexpr uint32_t kNotSupported = 0x10000008;  // DisplayStr's only answer

// From "exiting" to the end: an exit takes milliseconds; a stop that waited
// for a call inside would take the call's 30 s poll or 180 s mutex wait.
int ExitCapMs() { return kv_test::ScaledMs(kv_test::kSanitizerBuild ? 20000 : 8000); }

std::string ReadText(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// The rest of the first line of text that starts with `key `; "" when none.
std::string After(const std::string& text, const std::string& key) {
    const std::string all = "\n" + text;
    const size_t at = all.find("\n" + key + " ");
    if (at == std::string::npos) return "";
    const size_t start = at + key.size() + 2;
    return all.substr(start, all.find('\n', start) - start);
}

class LibraryExit : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_EQ(sim_.start({{kSerial, kv::sim::AppMode::One, kv::sim::kIfHid}}), "");
        sim_.exportTokenDir();
    }

    // Starts the host in `mode` and waits for "ready": the token's path, or ""
    // (the test has failed then).
    std::string Start(const std::string& mode, const std::vector<std::string>& env = {}) {
        out_ = dir_.Path(mode + std::to_string(++runs_) + ".out");
        const std::string e = host_.Start(
            {kv_test::BuildPath("bin/kv-devlib-exit-host"), mode, devlib_test::LibraryPath(), Go()},
            env, out_);
        EXPECT_EQ(e, "");
        if (!e.empty() || !Said("ready")) return "";
        return After(Output(), "ready");
    }
    std::string Go() const { return dir_.Path("go"); }
    void SayGo() const { std::ofstream(Go()).put('\n'); }
    std::string Output() const { return ReadText(out_); }
    // Waits for the host to write a line that starts with `line` (or end).
    bool Said(const std::string& line) {
        kv_test::WaitUntil(
            [&] {
                const std::string text = "\n" + Output();
                return text.find("\n" + line) != std::string::npos || !host_.Running();
            },
            kv_test::HungMs());
        return ("\n" + Output()).find("\n" + line) != std::string::npos;
    }
    // The host's exit code once it said "exiting" (or `line`), -1 when it did
    // not end within the cap from then (it is killed).
    int Ended(const std::string& line = "exiting") {
        EXPECT_TRUE(Said(line)) << Output();
        const int code = host_.Wait(ExitCapMs());
        if (code == -1) host_.Kill();
        EXPECT_NE(code, -1) << "still running " << ExitCapMs() << " ms after it said " << line
                            << "; its output:\n"
                            << Output();
        return code;
    }

    kv::sim::SimProcess sim_;
    kv_test::TempFolder dir_{"kvdlexit"};
    kv_test::Child host_;
    std::string out_;
    int runs_ = 0;
};

// Left open, inside a token exchange whose answer is late, waiting for the
// token's DeviceMutex that another process holds, or ended by exit() in
// another thread while a call waits: the process ends with its own status.
TEST_F(LibraryExit, EndsAtOnceWithTheHostsStatus) {
    struct Row {
        const char* what;
        const char* mode;
        bool delay;      // the token's next answer comes after 60 s of polls
        bool holdMutex;  // this process holds the token's DeviceMutex
        int status;
    } rows[] = {
        {"token and hash left open", "open", false, false, 0},
        {"a thread inside an exchange", "inside", true, false, 0},
        {"a thread waiting for the DeviceMutex", "inside", false, true, 0},
        {"exit() from another thread", "inside-exit", true, false, 3},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.what);
        ::unlink(Go().c_str());
        const std::string path = Start(row.mode);
        ASSERT_NE(path, "") << Output();
        kv::plat::NamedMutex held;
        if (row.holdMutex) {
            ASSERT_EQ(kv::plat::dev::OpenDeviceMutex(path, held, false),
                      kv::plat::OpenResult::Opened);
            // Abandoned by the row before, whose exchange held it at the end.
            const kv::plat::WaitResult r = held.Wait(5000);
            ASSERT_TRUE(r == kv::plat::WaitResult::Acquired ||
                        r == kv::plat::WaitResult::Abandoned);
        }
        if (row.delay) {
            ASSERT_EQ(sim_.control(kSerial, "delay 600"), "ok");
        }
        SayGo();
        EXPECT_EQ(Ended(row.status == 0 ? "exiting" : "calling"), row.status) << Output();
        if (row.holdMutex) held.Release();
        if (row.delay) sim_.control(kSerial, "delay 0");
    }
}

// A call that comes after the stop (from an exit handler the application
// registered before it loaded the library) is refused at once, every entry
// alike, without touching what the stop freed.
TEST_F(LibraryExit, CallsAfterTheStopAreRefused) {
    ASSERT_NE(Start("late"), "") << Output();
    EXPECT_EQ(Ended(), 0);
    const std::string text = Output();
    size_t lines = 0;
    for (size_t at = text.find("late "); at != std::string::npos; at = text.find("late ", at + 1)) {
        const std::string line = text.substr(at, text.find('\n', at) - at);
        const bool display = line.rfind("late DisplayStr ", 0) == 0;
        char want[16];
        std::snprintf(want, sizeof want, " 0x%08x", display ? kNotSupported : kClosed);
        EXPECT_NE(line.find(want), std::string::npos) << line;
        ++lines;
    }
    EXPECT_EQ(lines, kUkEntryCount + 2) << text;
}

// Unloaded with no call inside, with a token and a hash left open: the
// relay connection ends with the unload (not with the process), and nothing
// the library held is left: no descriptor (and, in the sanitizer build, no
// memory). Loaded again, it serves afresh.
TEST_F(LibraryExit, UnloadClosesAndFreesWhatItHeld) {
    // A relay socket of our own, as a service of this user would listen on it.
    const std::string name = "KvExit" + std::to_string(getpid() % 100000);
    kv::plat::LocalServer relay;
    ASSERT_EQ(devlib_test::ListenAsRelay(relay, name), "");
    ASSERT_NE(Start("unload", {"KV_EXIT_RELAY=" + name}), "") << Output();
    int connection = -1;
    ASSERT_TRUE(kv_test::WaitUntil([&] {
        kv::plat::LocalServer::Events ev;
        relay.Wait(20, {}, &ev);
        if (!ev.accepted.empty()) connection = ev.accepted.front();
        return connection >= 0;
    }));
    ASSERT_TRUE(Said("unloaded")) << Output();
    char byte;
    bool truncated = false;
    int error = 0;
    EXPECT_EQ(kv::plat::ReceivePacket(connection, &byte, 1, kv_test::HungMs(), &truncated, &error),
              0)
        << "the relay connection outlived the unload";
    kv::plat::CloseConnection(connection);
    const std::string fds = After(Output(), "unloaded fds");
    const size_t blank = fds.find(' ');
    ASSERT_NE(blank, std::string::npos) << Output();
    EXPECT_EQ(fds.substr(0, blank), fds.substr(blank + 1)) << "descriptors before and after";
    EXPECT_TRUE(Said("reloaded")) << Output();
    SayGo();
    EXPECT_EQ(Ended(), 0) << Output();
}

}  // namespace
