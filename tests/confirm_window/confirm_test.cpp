// Signing with confirmation end to end: kv-confirm-sign signs through the
// build's device library on a simulated token while the dialog helper shows
// the confirmation window (Qt's offscreen platform), the prompt on a
// pseudo-terminal, or nothing at all; the token's buttons are driven by the
// simulator's control command. OpenSSL checks the signatures.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <sstream>
#include <thread>

#include "build_dir.h"
#include "child.h"
#include "hung_wait.h"
#include "common/dialog_protocol.h"
#include "ossl_keys.h"
#include "personalised_image.h"
#include "pty_child.h"
#include "sim_process.h"
#include "wait_for.h"

namespace fs = std::filesystem;
using Bytes = std::vector<uint8_t>;

namespace {

constexpr uint32_t kRefused = 0x8000FF06;
constexpr uint32_t kTimedOut = 0x8000FF07;

// Payee and amount, with markup that must stay text, a tab, and a C1
// control character (NEL) that must not reach the window.
const std::string kMessage =
    "<T><D><a>Payee: &lt;b&gt;X&lt;/b&gt;</a><b>Amount:&#9;10&#x85;!</b></D></T>";
const std::string kShownDisplay = "Payee: <b>X</b>\nAmount: 10?!";

Bytes Unhex(const std::string& h) {
    std::string s;
    CspUnhex(h, &s);
    return Bytes(s.begin(), s.end());
}

std::string ReadText(const fs::path& p) {
    std::ifstream in(p);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

// The value of "key value" in out (the first such line).
std::string Field(const std::string& out, const std::string& key) {
    std::istringstream in(out);
    std::string line;
    while (std::getline(in, line))
        if (line.rfind(key + " ", 0) == 0) return line.substr(key.size() + 1);
    return "";
}

// A process that is gone, or a zombie that nobody reaped yet.
bool Ended(pid_t pid) {
    if (::kill(pid, 0) != 0) return true;
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
    const std::size_t paren = text.rfind(')');
    return paren != std::string::npos && text.compare(paren, 3, ") Z") == 0;
}

// A process in a session of its own (so without a controlling terminal),
// with its standard output on a pipe.
class Child {
public:
    Child(const std::vector<std::string>& argv, const std::vector<std::string>& env) {
        int out[2];
        if (::pipe2(out, O_CLOEXEC) != 0) return;
        posix_spawn_file_actions_t fa;
        posix_spawn_file_actions_init(&fa);
        posix_spawn_file_actions_adddup2(&fa, out[1], 1);
        posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
        posix_spawnattr_t at;
        posix_spawnattr_init(&at);
        posix_spawnattr_setflags(&at, POSIX_SPAWN_SETSID);
        std::vector<char*> a, e;
        for (const std::string& s : argv) a.push_back(const_cast<char*>(s.c_str()));
        a.push_back(nullptr);
        for (const std::string& s : env) e.push_back(const_cast<char*>(s.c_str()));
        e.push_back(nullptr);
        if (::posix_spawn(&pid_, a[0], &fa, &at, a.data(), e.data()) != 0) pid_ = -1;
        posix_spawn_file_actions_destroy(&fa);
        posix_spawnattr_destroy(&at);
        ::close(out[1]);
        out_ = out[0];
    }
    ~Child() {
        if (pid_ > 0) {
            ::kill(pid_, SIGKILL);
            ::waitpid(pid_, nullptr, 0);
        }
        if (out_ >= 0) ::close(out_);
    }
    // Its whole output, once it has ended (killed after timeoutMs); *code
    // its exit code (kv_test::ExitCode).
    std::string Finish(int timeoutMs = 60000, int* code = nullptr) {
        std::string out;
        const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
        char buf[1024];
        while (std::chrono::steady_clock::now() < until) {
            pollfd p{out_, POLLIN, 0};
            if (::poll(&p, 1, 100) <= 0) continue;
            const ssize_t n = ::read(out_, buf, sizeof buf);
            if (n <= 0) break;
            out.append(buf, std::size_t(n));
        }
        if (pid_ > 0 && std::chrono::steady_clock::now() >= until) ::kill(pid_, SIGKILL);
        int status = -1;
        if (pid_ > 0 && kv_test::WaitPid(pid_, &status) == pid_ && code != nullptr)
            *code = kv_test::ExitCode(status);
        pid_ = -1;
        return out;
    }

private:
    pid_t pid_ = -1;
    int out_ = -1;
};

class ConfirmWindow : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_EQ(sim.installPersonalised(), "");
        ASSERT_EQ(sim.serve({kv::testdata::kPersonalisedSerial}), "");
        root = sim.folder();
        for (const char* d : {"logs", "run"}) fs::create_directories(root / d);
        fs::permissions(root / "run", fs::perms::owner_all, fs::perm_options::replace);
        record = (root / "record").string();
        env = {{"KVSOFT_TOKEN_DIR", sim.tokenDir()},
               {"KVSOFT_LOG_DIR", (root / "logs").string()},
               {"XDG_RUNTIME_DIR", (root / "run").string()},
               {"PATH", "/usr/bin:/bin"},
               // A countdown of 30 s (room for a slow start of the window on
               // a loaded machine) and the token's answer shown for 1 s.
               {"KVSOFT_WAIT_SCALE", "0.5"},
               {"LC_ALL", "C"}};
    }

    std::string Ctl(const std::string& cmd) {
        return sim.control(kv::testdata::kPersonalisedSerial, cmd);
    }

    // The window through the probe (the helper's own body with the test's
    // hook), recording what it shows.
    void UseProbe(bool pressEsc) {
        env["KVSOFT_CONFIRM_DIALOG"] = KV_PROBE;
        env["KV_PROBE_RECORD"] = record;
        if (pressEsc) env["KV_PROBE_ESC"] = "1";
    }
    // The run's environment (names, folders) without a display or a dialog
    // helper of its own, with the test's variables.
    std::vector<std::string> Env() const {
        std::vector<std::string> changes = {"DISPLAY", "WAYLAND_DISPLAY", "QT_QPA_PLATFORM",
                                            "KVSOFT_CONFIRM_DIALOG"};
        for (const auto& [k, v] : env) changes.push_back(k + "=" + v);
        return kv_test::ChildEnv(changes);
    }
    std::unique_ptr<Child> Sign() {
        return std::make_unique<Child>(std::vector<std::string>{KV_DRIVER, kMessage}, Env());
    }

    // The probe's record: what each of its lines showed, in order.
    std::vector<std::pair<std::string, std::string>> Record() const {
        std::vector<std::pair<std::string, std::string>> out;
        std::istringstream in(ReadText(record));
        std::string line;
        while (std::getline(in, line)) {
            const auto sp = line.find(' ');
            const Bytes b = Unhex(line.substr(sp + 1));
            out.emplace_back(line.substr(0, sp), std::string(b.begin(), b.end()));
        }
        return out;
    }
    std::string Shown(const std::string& what) const {
        for (const auto& [k, v] : Record())
            if (k == what) return v;
        return "";
    }
    bool WaitForWindow(int timeoutMs = 30000) const {
        for (int waited = 0; waited < timeoutMs; waited += 20) {
            if (!Shown("status").empty()) return true;
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        return false;
    }
    std::string Trace() const { return ReadText(root / "logs" / "Tovren_Kalvio_Ulvar7.log"); }

    // The driver's result code; with 0 the signature verifies with OpenSSL.
    uint32_t Result(const std::string& out) {
        const std::string result = Field(out, "result");
        EXPECT_NE(result, "") << out;
        const uint32_t rc = result.empty() ? ~0u : uint32_t(std::stoul(result, nullptr, 16));
        if (rc == 0) {
            EVP_PKEY* key = kv_test::OsslSm2PublicKey(Unhex(Field(out, "public")));
            EXPECT_TRUE(kv_test::OsslVerifyMessage(key, EVP_sm3(),
                                                   Bytes(kMessage.begin(), kMessage.end()),
                                                   Unhex(Field(out, "signature")), true))
                << out;
            EVP_PKEY_free(key);
        }
        return rc;
    }

    fs::path root;
    std::string record;
    std::map<std::string, std::string> env;
    kv::sim::SimProcess sim;
};

TEST_F(ConfirmWindow, ConfirmedOnTheTokenWhileTheWindowShowsTheTextSigns) {
    UseProbe(false);
    env["QT_QPA_PLATFORM"] = "offscreen";
    env["LC_ALL"] = "zh_TW.UTF-8";
    auto c = Sign();
    ASSERT_TRUE(WaitForWindow());
    ASSERT_EQ(Ctl("press"), "ok");
    const std::string out = c->Finish();
    EXPECT_EQ(Result(out), 0u);
    EXPECT_EQ(Shown("caption"), "UKey 按鍵確認");
    EXPECT_EQ(Shown("group"), "安全提示");
    // The display text as plain text: the markup stays text, the tab is a
    // blank, the control character is replaced.
    EXPECT_EQ(Shown("display"), kShownDisplay);
    EXPECT_NE(Shown("status").find("秒內按下UKey"), std::string::npos) << Shown("status");
    for (const auto& [k, v] : Record()) EXPECT_EQ(v.find("交易超時"), std::string::npos);
    EXPECT_EQ(Trace().find("no window could be shown"), std::string::npos);
}

TEST_F(ConfirmWindow, EscInTheWindowEndsWithTheCancelResult) {
    UseProbe(true);
    env["QT_QPA_PLATFORM"] = "offscreen";
    const std::string out = Sign()->Finish();
    EXPECT_EQ(Result(out), kRefused);
    // The window showed the token's answer until it closed.
    const auto rec = Record();
    ASSERT_FALSE(rec.empty());
    EXPECT_EQ(rec.back(),
              (std::pair<std::string, std::string>{"status", "This transaction is cancelled!"}));
    EXPECT_EQ(Shown("caption"), "UKEY Push Button");
}

TEST_F(ConfirmWindow, NoAnswerTimesOutAfterTheCountdown) {
    // The countdown of 60 s in 1.2 s, through the suite's test setting. The
    // window shows the last of the events it reads together, so on a busy
    // machine it skips seconds: what it shows counts down, in order, to the
    // time-out text. (That every second is sent, the last one before the
    // time-out, test_devlib_keys shows with seconds of its own.)
    env["KVSOFT_WAIT_SCALE"] = "0.02";
    env["QT_QPA_PLATFORM"] = "offscreen";
    env["LC_ALL"] = "zh_SG.UTF-8";
    UseProbe(false);
    EXPECT_EQ(Result(Sign()->Finish()), kTimedOut);
    std::vector<std::string> statuses;
    for (const auto& [k, v] : Record())
        if (k == "status") statuses.push_back(v);
    ASSERT_GE(statuses.size(), 2u);
    EXPECT_EQ(statuses.back(), "尊敬的用户，由于您没有在规定时间内对UKey进行操作，本次交易超时！");
    const std::string before = "请在 ", after = " 秒内";
    unsigned long last = 61;  // above the countdown's 60 s
    for (std::size_t i = 0; i + 1 < statuses.size(); ++i) {
        const std::size_t at = statuses[i].find(before);
        const std::size_t end = statuses[i].find(after);
        ASSERT_TRUE(at != std::string::npos && end != std::string::npos && end > at) << statuses[i];
        const unsigned long seconds =
            std::stoul(statuses[i].substr(at + before.size(), end - at - before.size()));
        EXPECT_LT(seconds, last) << statuses[i];
        EXPECT_GE(seconds, 1u) << statuses[i];
        last = seconds;
    }

    // The helper itself (beside the library, not the probe) does the same.
    env.erase("KVSOFT_CONFIRM_DIALOG");
    EXPECT_EQ(Result(Sign()->Finish()), kTimedOut);
    EXPECT_EQ(Trace().find("no window could be shown"), std::string::npos) << Trace();
}

// A host that ends (main returns) while its signing thread waits for the
// button ends at once, with its own status, and the window goes with it.
TEST_F(ConfirmWindow, AHostEndingWhileTheWindowShowsEndsAndTheWindowWithIt) {
    UseProbe(false);
    env["QT_QPA_PLATFORM"] = "offscreen";
    const std::string go = (root / "go").string();
    env["KV_SIGN_EXIT_ON"] = go;
    auto c = Sign();
    ASSERT_TRUE(WaitForWindow());
    const std::string pid = Shown("pid");
    ASSERT_NE(pid, "");
    std::ofstream(go).put('\n');
    int code = -1;
    const auto t0 = std::chrono::steady_clock::now();
    const std::string out = c->Finish(kv_test::HungMs(), &code);
    const auto ms =
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - t0)
            .count();
    EXPECT_EQ(code, 0) << out;
    EXPECT_NE(out.find("exiting\n"), std::string::npos) << out;
    EXPECT_EQ(Field(out, "result"), "") << out;  // ended inside the signing
    // Well below the window's own countdown (30 s here).
    EXPECT_LT(ms, kv_test::ScaledMs(10000)) << out;
    // The helper reads the end of its input and closes the window.
    EXPECT_TRUE(kv_test::WaitUntil([&] { return Ended(std::stoi(pid)); }, kv_test::HungMs()))
        << "the dialog helper " << pid << " still runs";
}

TEST_F(ConfirmWindow, TerminalPromptTakesEscAndCtrlCAndGivesTheTerminalBack) {
    struct Case {
        std::string key;  // typed on the terminal; empty: confirmed on the token
        uint32_t result;
        std::string shown;
    } cases[] = {
        {"\x1b", kRefused, "This transaction is cancelled!"},
        {"\x03", kRefused, "This transaction is cancelled!"},
        {"", 0, ""},
    };
    std::vector<std::string> e = Env();
    for (const Case& k : cases) {
        cspdlg_test::PtyChild c(
            {KV_DRIVER, kMessage}, e,
            {"DISPLAY", "WAYLAND_DISPLAY", "QT_QPA_PLATFORM", "KVSOFT_CONFIRM_DIALOG"});
        ASSERT_TRUE(c.Started());
        ASSERT_TRUE(c.WaitFor("UKEY Push Button\r\nPrompt message\r\n")) << c.Screen();
        ASSERT_TRUE(c.WaitFor("Payee: <b>X</b>\r\nAmount: 10?!\r\n")) << c.Screen();
        ASSERT_TRUE(c.WaitFor("] Esc")) << c.Screen();
        if (k.key.empty())
            ASSERT_EQ(Ctl("press"), "ok");
        else
            c.Type(k.key);
        if (!k.shown.empty()) {
            EXPECT_TRUE(c.WaitFor(k.shown)) << c.Screen();
        }
        std::string out;
        EXPECT_EQ(c.Finish(&out), 0);
        EXPECT_EQ(Result(out), k.result) << out;
        termios t{};
        ASSERT_EQ(::tcgetattr(c.Master(), &t), 0);
        EXPECT_EQ(t.c_lflag & (ICANON | ECHO | ISIG), tcflag_t(ICANON | ECHO | ISIG));
    }
}

TEST_F(ConfirmWindow, WithoutAWindowTheTokensButtonsStillDecide) {
    const fs::path copy = root / "kvcsp-dialog";
    fs::copy_file(kv_test::BuildPath("lib/kvcsp-dialog"), copy);
    fs::permissions(copy, fs::perms::owner_all | fs::perms::group_write, fs::perm_options::replace);
    struct Case {
        const char* what;
        std::string helper;  // KVSOFT_CONFIRM_DIALOG; empty: the one beside the library
        std::string traced;
    } cases[] = {
        {"no helper file", (root / "missing").string(), "no dialog helper"},
        {"a helper others may change", copy.string(), "no dialog helper"},
        {"no display, no terminal", "", "no display and no terminal"},
    };
    for (const Case& c : cases) {
        if (c.helper.empty())
            env.erase("KVSOFT_CONFIRM_DIALOG");
        else
            env["KVSOFT_CONFIRM_DIALOG"] = c.helper;
        fs::remove(root / "logs" / "Tovren_Kalvio_Ulvar7.log");
        ASSERT_EQ(Ctl("press"), "ok");
        EXPECT_EQ(Result(Sign()->Finish()), 0u) << c.what;
        EXPECT_NE(
            Trace().find("---->RunConfirmDialog: no window could be shown (" + c.traced + ")"),
            std::string::npos)
            << c.what << "\n"
            << Trace();
    }
}

TEST_F(ConfirmWindow, AHelperThatCannotStartEndsTheSigningBeforeTheToken) {
    const fs::path notExecutable = root / "helper";
    std::ofstream(notExecutable) << "#!/bin/sh\n";
    fs::permissions(notExecutable, fs::perms::owner_read | fs::perms::owner_write,
                    fs::perm_options::replace);
    env["KVSOFT_CONFIRM_DIALOG"] = notExecutable.string();
    EXPECT_EQ(Result(Sign()->Finish()), uint32_t(EACCES));
    EXPECT_NE(Trace().find("---->RunConfirmDialog: the dialog helper cannot start"),
              std::string::npos)
        << Trace();
    // The token was never asked to show the message.
    EXPECT_EQ(Ctl("display").rfind("ok state=idle", 0), 0u) << Ctl("display");
}

}  // namespace
