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

class ProcessTest : public UiEnv {
protected:
    void SetUp() override {
        UiEnv::SetUp();
        program_ = kv_test::BuildPath("bin/Kalvio_DIzoRido");
        ::setenv("KVSOFT_WAIT_SCALE", "0.01", 1);
        ::setenv("QT_QPA_PLATFORM", "offscreen", 1);
        ::unsetenv("DISPLAY");
        ::unsetenv("WAYLAND_DISPLAY");
        // A runtime folder as the system makes it (the toolkit warns of any other).
        if (const char* run = std::getenv("XDG_RUNTIME_DIR"))
            fs::permissions(run, fs::perms::owner_all, fs::perm_options::replace);
    }
    void TearDown() override {
        if (running_ > 0) {
            ::kill(running_, SIGKILL);
            ::waitpid(running_, nullptr, 0);
        }
        ::unsetenv("LD_LIBRARY_PATH");
        UiEnv::TearDown();
    }
    // The program (program_, or `path` started from the folder `cwd`) with
    // its standard output and error in these files.
    pid_t Spawn(const std::vector<std::string>& args, const std::string& out = "/dev/null",
                const std::string& err = "/dev/null", std::string path = {},
                const std::string& cwd = {}) {
        if (path.empty()) path = program_;
        std::vector<std::string> all = {path};
        all.insert(all.end(), args.begin(), args.end());
        std::vector<char*> argv;
        for (std::string& a : all) argv.push_back(a.data());
        argv.push_back(nullptr);
        posix_spawn_file_actions_t fa;
        posix_spawn_file_actions_init(&fa);
        posix_spawn_file_actions_addopen(&fa, 1, out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        posix_spawn_file_actions_addopen(&fa, 2, err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        if (!cwd.empty()) posix_spawn_file_actions_addchdir_np(&fa, cwd.c_str());
        pid_t pid = -1;
        posix_spawn(&pid, path.c_str(), &fa, nullptr, argv.data(), environ);
        posix_spawn_file_actions_destroy(&fa);
        return pid;
    }
    // Exit status, or -1 when it did not end within ms.
    static int Wait(pid_t pid, int ms) {
        auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
        int status = 0;
        while (std::chrono::steady_clock::now() < end) {
            if (::waitpid(pid, &status, WNOHANG) == pid)
                return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        return -1;
    }
    std::string program_;
    pid_t running_ = -1;
};

TEST_F(ProcessTest, OneInstanceSwitchesBesideItAndQuitOnTheSocket) {
    ::setenv("LD_LIBRARY_PATH", (kv_test::BuildDir() + "/lib").c_str(), 1);
    running_ = Spawn({"/min"});
    const std::string sock = kv::notify::SocketPath();
    ASSERT_TRUE(WaitFor([&] { return kv::plat::FileExists(sock); })) << "no notify socket";
    for (const char* arg : {"", "/min", "/MIN"}) {
        // A second start ends on its own (it hands over and waits for
        // nothing); the bound is only there so that a hang fails.
        pid_t second = Spawn(arg[0] ? std::vector<std::string>{arg} : std::vector<std::string>{});
        EXPECT_EQ(Wait(second, 60000), 1) << arg;
    }
    const std::string out = (root_ / "switch.txt").string();
    EXPECT_EQ(Wait(Spawn({"get"}, out), 5000), 0);
    EXPECT_EQ(ReadFile(out).rfind("get log level ", 0), 0u);
    EXPECT_EQ(kv::notify::SendToTool(1007), 0);
    EXPECT_EQ(kv::notify::SendToTool(2000), 0);
    EXPECT_EQ(Wait(running_, 10000), 208);  // 2000 in 8 bits
    running_ = -1;
    EXPECT_FALSE(kv::plat::FileExists(sock));
}

// Without LD_LIBRARY_PATH the program finds the SKF library from its own
// place (the build tree's ../lib), however it is started; a copy with no
// library near it says so on standard error and ends with 3.
TEST_F(ProcessTest, FindsItsLibrariesFromItsOwnPlaceOrSaysWhyNot) {
    ::unsetenv("LD_LIBRARY_PATH");
    const std::string alone = (root_ / "alone" / "Kalvio_DIzoRido").string();
    fs::create_directories(root_ / "alone");
    fs::copy_file(program_, alone);
    const std::string build = kv_test::BuildDir();
    const struct {
        const char* what;
        std::string path, cwd;
        int exit;         // after the quit command when it started
        const char* err;  // standard error starts with it ("": no word of a library)
    } cases[] = {
        {"absolute path", program_, "", 208, ""},
        {"relative path from the build folder", "./bin/Kalvio_DIzoRido", build, 208, ""},
        {"a copy alone", alone, "", 3,
         "Kalvio_DIzoRido: the SKF library libTovren_Kalvio_RIRUV.so cannot be loaded ("},
    };
    const std::string err = (root_ / "stderr.txt").string();
    for (const auto& c : cases) {
        running_ = Spawn({"/min"}, "/dev/null", err, c.path, c.cwd);
        if (c.exit == 208) {
            // The socket file of the instance before may still be there for a
            // moment: the quit counts once this instance has taken it.
            ASSERT_TRUE(WaitFor([&] { return kv::notify::SendToTool(2000) == 0; })) << c.what;
        }
        // A hang fails; how long a start takes depends on the machine.
        const int status = Wait(running_, 60000);
        EXPECT_EQ(status, c.exit) << c.what;
        if (status == -1) ::kill(running_, SIGKILL), Wait(running_, 5000);
        running_ = -1;
        const std::string text = ReadFile(err);
        if (*c.err == 0)
            EXPECT_EQ(text.find("library"), std::string::npos) << c.what << ": " << text;
        else
            EXPECT_EQ(text.rfind(c.err, 0), 0u) << c.what << ": " << text;
    }
}

// No display, or one that cannot be opened (nothing serves ":199"): the
// program says so and ends with 3, never aborts; a switch prints its text
// instead of its box.
TEST_F(ProcessTest, WithoutDisplayEndsWithThree) {
    ::unsetenv("QT_QPA_PLATFORM");
    const std::string err = (root_ / "stderr.txt").string();
    const std::string out = (root_ / "switch.txt").string();
    const struct {
        const char* display;  // null: unset
        const char* err;
    } cases[] = {
        {nullptr, "Kalvio_DIzoRido: no display (neither DISPLAY nor WAYLAND_DISPLAY is set)\n"},
        {":199", "Kalvio_DIzoRido: no display (the display \":199\" cannot be opened)\n"},
    };
    for (const auto& c : cases) {
        const std::string what = c.display != nullptr ? c.display : "unset";
        if (c.display != nullptr)
            ::setenv("DISPLAY", c.display, 1);
        else
            ::unsetenv("DISPLAY");
        EXPECT_EQ(Wait(Spawn({}, "/dev/null", err), 20000), 3) << what;
        EXPECT_EQ(ReadFile(err), c.err) << what;
        EXPECT_EQ(Wait(Spawn({"/get"}, out), 20000), 0) << what;
        EXPECT_EQ(ReadFile(out), "get log level -2 fail\n") << what;
    }
    ::unsetenv("DISPLAY");
}

// --help and -h print the usage and end with 0: no display is opened (":199"
// would fail) and a running instance is neither met nor told.
TEST_F(ProcessTest, HelpPrintsTheUsageWhateverRuns) {
    ::setenv("LD_LIBRARY_PATH", (kv_test::BuildDir() + "/lib").c_str(), 1);
    running_ = Spawn({"/min"});
    const std::string sock = kv::notify::SocketPath();
    ASSERT_TRUE(WaitFor([&] { return kv::plat::FileExists(sock); })) << "no notify socket";
    ::unsetenv("QT_QPA_PLATFORM");
    ::setenv("DISPLAY", ":199", 1);
    const std::string out = (root_ / "usage.txt").string();
    const std::string err = (root_ / "stderr.txt").string();
    for (const std::vector<std::string>& args :
         std::vector<std::vector<std::string>>{{"--help"}, {"-h"}, {"/min", "--help"}}) {
        EXPECT_EQ(Wait(Spawn(args, out, err), 20000), 0) << args.back();
        EXPECT_EQ(ReadFile(out).rfind("usage: Kalvio_DIzoRido ", 0), 0u) << ReadFile(out);
        EXPECT_EQ(ReadFile(err), "") << args.back();
    }
    ::unsetenv("DISPLAY");
    ::setenv("QT_QPA_PLATFORM", "offscreen", 1);
    EXPECT_EQ(kv::notify::SendToTool(2000), 0);
    EXPECT_EQ(Wait(running_, 20000), 208);  // the instance ran on, untouched
    running_ = -1;
}

}  // namespace
