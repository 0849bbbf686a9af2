// The command lines of kvtoken-sim and kvcsp-host: a missing or malformed
// value, an unknown option and a word too many are refused by name with
// status 2 and nothing done; --help prints the usage on standard output
// and ends with 0.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "child.h"
#include "run_names.h"

extern char** environ;

namespace {

namespace fs = std::filesystem;

// One run's exit status (-1 when a pipe or the spawn failed) and everything the program wrote on
// standard output and standard error.
struct Outcome {
    int status = -1;
    std::string out, err;
};

// Runs program with exactly these arguments (no shell: empty words stay).
Outcome RunProgram(const std::string& program, const std::vector<std::string>& args) {
    int out[2], err[2];
    Outcome o;
    // Close-on-exec keeps the pipe ends out of the child except where dup2 places the write ends
    // on descriptors 1 and 2.
    if (::pipe2(out, O_CLOEXEC) != 0 || ::pipe2(err, O_CLOEXEC) != 0) return o;
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_adddup2(&fa, out[1], 1);
    posix_spawn_file_actions_adddup2(&fa, err[1], 2);
    // Standard input is /dev/null, so a program that reads it sees end of file at once instead of
    // hanging the test.
    posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
    std::vector<char*> argv{const_cast<char*>(program.c_str())};
    for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    pid_t pid = -1;
    const int rc = ::posix_spawn(&pid, program.c_str(), &fa, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&fa);
    ::close(out[1]);
    ::close(err[1]);
    // The parent's write ends were closed above, so each read reports end of file once the child
    // has exited. Both pipes are drained together through poll, so a child filling one pipe cannot
    // stall while the other is read. Twenty seconds of silence end the loop.
    if (rc == 0) {
        pollfd fds[2] = {{out[0], POLLIN, 0}, {err[0], POLLIN, 0}};
        std::string* to[2] = {&o.out, &o.err};
        int open = 2;
        while (open > 0 && ::poll(fds, 2, 20000) > 0) {
            for (int i = 0; i < 2; ++i) {
                // A finished pipe gets fd -1, which poll ignores. A read of 0 (end of file) or an
                // error marks the pipe finished.
                if (fds[i].fd < 0 || fds[i].revents == 0) continue;
                char buf[4096];
                const ssize_t n = ::read(fds[i].fd, buf, sizeof buf);
                if (n > 0) {
                    to[i]->append(buf, std::size_t(n));
                } else {
                    fds[i].fd = -1;
                    --open;
                }
            }
        }
        int st = 0;
        kv_test::WaitPid(pid, &st);
        // Death by a signal is reported as 128 plus the signal number, as a shell does, so it
        // never equals an expected 0 or 2.
        o.status = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
    }
    ::close(out[0]);
    ::close(err[0]);
    return o;
}

// Uses $KV_BUILD_DIR, else the current folder: KV_BUILD_DIR=/b gives "/b/bin/kvtoken-sim".
std::string Bin(const char* name) {
    const char* b = std::getenv("KV_BUILD_DIR");
    return std::string(b != nullptr ? b : ".") + "/bin/" + name;
}

// One command line with its expected exit status and the text that must appear.
struct Case {
    std::vector<std::string> args;
    int status;
    const char* says;  // in standard error (status 2) or standard output (status 0)
};

class CommandLineTest : public ::testing::Test {
protected:
    void SetUp() override {
        // The per-run suffix keeps concurrent runs out of each other's folders; remove_all clears
        // whatever a crashed run left behind.
        dir_ = fs::temp_directory_path() / ("kv-cli" + kv_test::RunSuffix());
        fs::remove_all(dir_);
        fs::create_directories(dir_ / "tokens");
        // The token folder gets mode 0700. The programs are then pointed at it and at a log folder
        // that is never created, through the environment.
        fs::permissions(dir_ / "tokens", fs::perms::owner_all, fs::perm_options::replace);
        ::setenv("KVSOFT_TOKEN_DIR", (dir_ / "tokens").c_str(), 1);
        ::setenv("KVSOFT_LOG_DIR", (dir_ / "no-logs").c_str(), 1);
    }
    void TearDown() override { fs::remove_all(dir_); }

    // Checks one refused or helped command line; a refused one names its
    // fault first, then the usage, and writes nothing on standard output.
    void Check(const std::string& program, const Case& c) {
        // Each argument is shown in brackets so empty words stay visible in the trace: {"--dir",
        // ""} reads " [--dir] []".
        std::string line;
        for (const std::string& a : c.args) line += " [" + a + "]";
        SCOPED_TRACE(program + line);
        const Outcome o = RunProgram(program, c.args);
        // On a wrong status the standard error text is printed to explain it.
        EXPECT_EQ(o.status, c.status) << o.err;
        if (c.status == 0) {
            EXPECT_NE(o.out.find(c.says), std::string::npos) << o.out;
            EXPECT_NE(o.out.find("usage"), std::string::npos);
            EXPECT_EQ(o.err, "");
        } else {
            EXPECT_NE(o.err.find(c.says), std::string::npos) << o.err;
            EXPECT_NE(o.err.find("usage"), std::string::npos) << o.err;
            EXPECT_EQ(o.out, "");
        }
    }

    fs::path dir_;
};

TEST_F(CommandLineTest, TokenSimulatorRefusesWhatItCannotUse) {
    const std::string sim = Bin("kvtoken-sim");
    const std::string img = (dir_ / "token.img").string();
    const std::string fresh = (dir_ / "fresh.img").string();
    const std::string tokens = (dir_ / "tokens").string();
    // A real image is made first, so the cases that name it fail on their options and not on a
    // missing file. The same image serves as the second IMAGE that create refuses.
    ASSERT_EQ(RunProgram(sim, {"create", img, "--serial", "KVCLI01"}).status, 0);
    // Each refusal is matched by the text naming its fault. For example, "", "0800", "1777" and
    // "06000" must all be refused as --socket-mode values. --help after valid serve words still
    // prints the usage with status 0.
    const Case cases[] = {
        {{"--help"}, 0, "kvtoken-sim serve"},
        {{"serve", img, "--dir", tokens, "--help"}, 0, "kvtoken-sim ctl"},
        {{}, 2, "usage"},
        {{"frob"}, 2, "kvtoken-sim: unknown command \"frob\""},
        {{"serve", img, "--dir", tokens, "--socket-mode", ""}, 2, "--socket-mode takes"},
        {{"serve", img, "--dir", tokens, "--socket-mode", "0800"}, 2, "--socket-mode takes"},
        {{"serve", img, "--dir", tokens, "--socket-mode", "1777"}, 2, "--socket-mode takes"},
        {{"serve", img, "--dir", tokens, "--socket-mode", "06000"}, 2, "--socket-mode takes"},
        {{"serve", img, "--dir", tokens, "--socket-mode"}, 2, "--socket-mode needs a value"},
        {{"serve", img, "--dir"}, 2, "--dir needs a value"},
        {{"serve", img, "--dir", tokens, "--frob"}, 2, "serve has no option --frob"},
        {{"serve", "--dir", tokens}, 2, "serve needs an IMAGE"},
        {{"ctl", "KVCLI01", "info", "--dir"}, 2, "--dir needs a value"},
        {{"ctl", "KVCLI01", "info", "--dir", ""}, 2, "--dir needs a folder"},
        {{"ctl", "KVCLI01"}, 2, "ctl needs a COMMAND"},
        {{"ctl", "KV CLI", "info"}, 2, "not a serial number"},
        {{"ctl"}, 2, "ctl needs a SERIAL"},
        {{"create"}, 2, "create needs an IMAGE"},
        {{"create", fresh, "--mode", "three"}, 2, "--mode takes one or multi, not \"three\""},
        {{"create", fresh, "--mode"}, 2, "--mode needs a value"},
        {{"create", fresh, "--serial"}, 2, "--serial needs a value"},
        {{"create", fresh, "--serial", "a b"}, 2, "--serial takes"},
        {{"create", fresh, "--version", "0301800"}, 2, "--version takes 8 hex digits"},
        {{"create", fresh, "--device-id", "00112233445566zz"}, 2, "--device-id takes 16 hex"},
        {{"create", fresh, "--interfaces", "usb"}, 2, "--interfaces takes"},
        {{"create", fresh, img}, 2, "create takes one IMAGE"},
        {{"create", fresh, "--frob"}, 2, "create has no option --frob"},
    };
    for (const Case& c : cases) Check(sim, c);
    // Nothing was done: no image made, nothing served.
    EXPECT_FALSE(fs::exists(fresh));
    // No case served a token, so the token folder stays empty, just as fresh stays absent above.
    EXPECT_TRUE(fs::is_empty(dir_ / "tokens"));
}

TEST_F(CommandLineTest, ProviderHostChecksEverythingBeforeLoading) {
    const std::string host = Bin("kvcsp-host");
    // A provider that cannot load: a usage error is found before it is tried.
    const std::string none = (dir_ / "no-provider.so").string();
    // "-h" after complete genkey words still prints help with status 0. --bits refuses "70000" and
    // "1024x", and acquire refuses "--flags -1".
    const Case cases[] = {
        {{"--help"}, 0, "kvcsp-host [--provider FILE] genkey"},
        {{"--provider", none, "genkey", "N", "signature", "-h"}, 0, "KIND:"},
        {{}, 2, "usage"},
        {{"--provider"}, 2, "--provider needs a file"},
        {{"--provider", none, "frob"}, 2, "unknown command \"frob\""},
        {{"--provider", none, "genkey", "N", "signature", "--bits", "abc"}, 2, "--bits takes"},
        {{"--provider", none, "genkey", "N", "signature", "--bits", ""}, 2, "--bits takes"},
        {{"--provider", none, "genkey", "N", "signature", "--bits", "70000"}, 2, "--bits takes"},
        {{"--provider", none, "genkey", "N", "signature", "--bits", "1024x"}, 2, "--bits takes"},
        {{"--provider", none, "genkey", "N", "signature", "--bits"}, 2, "--bits needs a value"},
        {{"--provider", none, "genkey", "N", "signature", "--flags", "zz"}, 2, "--flags takes"},
        {{"--provider", none, "genkey", "N", "frob"}, 2, "unknown KIND frob"},
        {{"--provider", none, "genkey", "N"}, 2, "genkey needs more arguments"},
        {{"--provider", none, "acquire", "--flags", "zz"}, 2, "--flags takes a number"},
        {{"--provider", none, "acquire", "--flags", "-1"}, 2, "--flags takes a number"},
        {{"--provider", none, "acquire", "--flags"}, 2, "--flags needs a value"},
        {{"--provider", none, "acquire", "--app"}, 2, "--app needs a value"},
        {{"--provider", none, "acquire", "A", "B"}, 2, "acquire takes one NAME"},
        {{"--provider", none, "acquire", "--frob"}, 2, "acquire has no option --frob"},
        {{"store", "extra"}, 2, "store takes no further word \"extra\""},
        {{"--provider", none, "params", "extra"}, 2, "params takes no further word"},
        {{"--provider", none, "containers", "extra"}, 2, "containers takes no further word"},
        {{"--provider", none, "hash", "md5"}, 2, "hash needs more arguments"},
        {{"--provider", none, "hash", "md9", "f"}, 2, "unknown ALG md9"},
        {{"--provider", none, "hash", "md5", "f", "g"}, 2, "hash takes no further word"},
        {{"--provider", none, "sign", "N", "sha1", "a", "b", "--bits", "3"},
         2,
         "sign has no option --bits"},
        {{"--provider", none, "verify", "N", "sha1", "a", "b", "--keyspec", "two"},
         2,
         "--keyspec takes a number"},
        {{"--provider", none, "export", "N", "x", "public", "o"}, 2, "KEYSPEC takes a number"},
        {{"--provider", none, "export", "N", "1", "secret", "o"}, 2, "not \"secret\""},
        {{"--provider", none, "set-cert", "N", "0x", "f"}, 2, "KEYSPEC takes a number"},
        {{"--provider", none, "import", "N"}, 2, "import needs more arguments"},
        {{"--provider", none, "encrypt", "N", "in", "out", "--frob"}, 2, "unknown option --frob"},
    };
    // Each case runs a second time, and its standard error must not hold this message. That proves
    // the refusal came before the provider was looked for.
    const std::string notLoaded = "no such provider file";
    for (const Case& c : cases) {
        Check(host, c);
        // Refused before the provider was looked for.
        const Outcome o = RunProgram(host, c.args);
        EXPECT_EQ(o.err.find(notLoaded), std::string::npos) << o.err;
    }
    // A well-formed line does reach the provider (and fails to load it).
    const Outcome loaded = RunProgram(
        host, {"--provider", none, "genkey", "N", "signature", "--bits", "0x400", "--flags", "0"});
    // "0x400" is accepted for --bits, so hex counts as a number. This line passes every check and
    // stops only at the missing provider, still with status 2.
    EXPECT_EQ(loaded.status, 2);
    EXPECT_NE(loaded.err.find(notLoaded), std::string::npos) << loaded.err;
}

}  // namespace
