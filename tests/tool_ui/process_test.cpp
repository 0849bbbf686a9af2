// The program as a process: one instance per user, the switches beside it,
// the quit command on the notify socket, and no SKF library.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>

#include "common/notify_socket.h"
#include "platform/files.h"
#include "ui_support.h"

extern char** environ;

namespace {

std::string BuildDir() {
    const char* b = std::getenv("KV_BUILD_DIR");
    return b != nullptr ? b : ".";
}

class ProcessTest : public UiEnv {
protected:
    void SetUp() override {
        UiEnv::SetUp();
        program_ = BuildDir() + "/bin/Kalvio_DIzoRido";
        if (!kv::plat::FileExists(program_)) GTEST_SKIP() << "the program is not built";
        ::setenv("KVSOFT_WAIT_SCALE", "0.01", 1);
        ::setenv("QT_QPA_PLATFORM", "offscreen", 1);
        ::unsetenv("DISPLAY");
        ::unsetenv("WAYLAND_DISPLAY");
    }
    void TearDown() override {
        if (running_ > 0) {
            ::kill(running_, SIGKILL);
            ::waitpid(running_, nullptr, 0);
        }
        ::unsetenv("LD_LIBRARY_PATH");
        UiEnv::TearDown();
    }
    pid_t Spawn(const std::vector<std::string>& args, const std::string& out = "/dev/null") {
        std::vector<std::string> all = {program_};
        all.insert(all.end(), args.begin(), args.end());
        std::vector<char*> argv;
        for (std::string& a : all) argv.push_back(a.data());
        argv.push_back(nullptr);
        posix_spawn_file_actions_t fa;
        posix_spawn_file_actions_init(&fa);
        posix_spawn_file_actions_addopen(&fa, 1, out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        pid_t pid = -1;
        posix_spawn(&pid, program_.c_str(), &fa, nullptr, argv.data(), environ);
        posix_spawn_file_actions_destroy(&fa);
        return pid;
    }
    // Exit status, or -1 when it did not end within ms.
    static int Wait(pid_t pid, int ms) {
        auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
        int status = 0;
        while (std::chrono::steady_clock::now() < end) {
            if (::waitpid(pid, &status, WNOHANG) == pid) return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        return -1;
    }
    std::string program_;
    pid_t running_ = -1;
};

TEST_F(ProcessTest, OneInstanceSwitchesBesideItAndQuitOnTheSocket) {
    ::setenv("LD_LIBRARY_PATH", (BuildDir() + "/lib").c_str(), 1);
    running_ = Spawn({"/min"});
    const std::string sock = kv::notify::SocketPath();
    ASSERT_TRUE(WaitFor([&] { return kv::plat::FileExists(sock); }, 20000)) << "no notify socket";
    for (const char* arg : {"", "/min", "/MIN"}) {
        const auto t0 = std::chrono::steady_clock::now();
        pid_t second = Spawn(arg[0] ? std::vector<std::string>{arg} : std::vector<std::string>{});
        EXPECT_EQ(Wait(second, 5000), 1) << arg;
        EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(3));
    }
    const std::string out = (root_ / "switch.txt").string();
    EXPECT_EQ(Wait(Spawn({"get"}, out), 5000), 0);
    EXPECT_EQ(ReadFile(out).rfind("get log level ", 0), 0u);
    EXPECT_EQ(kv::notify::SendToTool(1007), 0);
    EXPECT_EQ(kv::notify::SendToTool(2000), 0);
    EXPECT_EQ(Wait(running_, 10000), 208);   // 2000 in 8 bits
    running_ = -1;
    EXPECT_FALSE(kv::plat::FileExists(sock));
}

TEST_F(ProcessTest, WithoutTheSkfLibraryEndsWithThree) {
    ::setenv("LD_LIBRARY_PATH", (root_ / "empty").c_str(), 1);
    const auto t0 = std::chrono::steady_clock::now();
    EXPECT_EQ(Wait(Spawn({"/min"}), 10000), 3);
    EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(5));
}

TEST_F(ProcessTest, WithoutDisplayEndsWithThree) {
    ::unsetenv("QT_QPA_PLATFORM");
    EXPECT_EQ(Wait(Spawn({}), 10000), 3);
    const std::string out = (root_ / "switch.txt").string();
    EXPECT_EQ(Wait(Spawn({"/get"}, out), 5000), 0);   // a switch prints its text instead
    EXPECT_EQ(ReadFile(out), "get log level -2 fail\n");
}

}  // namespace
