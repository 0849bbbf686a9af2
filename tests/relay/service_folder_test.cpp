// A test run never works in the machine's service folder. Here the
// "machine" is a mount namespace of the test's own whose /run/kvsoft is
// closed (0700 root:root, as root's programs once left the real one), so the
// real folder is never touched; in it a run of this program passes a relay
// case whose client is nobody (who cannot reach a closed folder), a run
// killed while it holds root's named objects leaves nothing behind, and a
// run made to use the machine's folder fails at once, naming the folder and
// its mode. Each leaves the folder as it found it.
#include <dirent.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "child.h"
#include "common/log_pin_mapping.h"
#include "hung_wait.h"
#include "private_run.h"
#include "relay_support.h"
#include "temp_folder.h"

namespace {

constexpr char kKillVar[] = "KV_TEST_KILL_HERE";
constexpr char kRelayCase[] = "RelayEndToEnd.ClientReachesTheTokenOnlyThroughTheService";
constexpr char kKilledCase[] = "ServiceFolder.DISABLED_KilledHoldingRootsObjects";

// What the machine's folder looked like after a run of this program, and
// what the run said.
struct Machine {
    int child = -1;  // the exit code of the "machine" process (0: it reported)
    int exit = -1;   // the run's exit code
    std::string mode;
    std::vector<std::string> left;  // entries of the folder after the run
    std::string output;             // the run's output
};

// A folder in /tmp that other users may enter, removed with everything in
// it when the object goes: TMPDIR of a run started by the test, whose own
// folder (run_names.h) a killed run cannot remove itself.
struct RunTmp {
    std::string path;
    RunTmp() {
        char tmpl[] = "/tmp/kvsf-XXXXXX";
        if (::mkdtemp(tmpl) != nullptr && ::chmod(tmpl, 0755) == 0) path = tmpl;
    }
    ~RunTmp() {
        std::error_code ec;
        if (!path.empty()) std::filesystem::remove_all(path, ec);
    }
};

// Runs this program (`args`, `env` changes) as a run of its own, in a mount
// namespace whose service folder is closed as described above.
Machine RunBesideAClosedFolder(const std::vector<std::string>& args,
                               const std::vector<std::string>& env) {
    kv_test::TempFolder dir("kvsf");
    RunTmp runTmp;
    const std::string report = dir.Path("report");
    std::vector<std::string> argv = {"/proc/self/exe"};
    char self[4096];
    const ssize_t n = ::readlink("/proc/self/exe", self, sizeof self - 1);
    if (n > 0) argv[0].assign(self, static_cast<size_t>(n));
    argv.insert(argv.end(), args.begin(), args.end());
    std::vector<std::string> changes = {"KV_TEST_RUN_SUFFIX", "KV_TEST_RUN_FOLDER",
                                        "TMPDIR=" + runTmp.path};
    changes.insert(changes.end(), env.begin(), env.end());
    Machine m;
    if (runTmp.path.empty()) return m;
    m.child = kv_test::InChild(
        [&] {
            const std::string why = kv_test::EnterPrivateServiceFolder(0700);
            if (!why.empty()) {
                std::printf("namespace %s\n", why.c_str());
                return 1;
            }
            const kv_test::ProgramResult r = kv_test::RunProgram(argv, changes, kv_test::HungMs());
            struct stat st {};
            ::lstat(kv_test::kServiceFolderPath, &st);
            std::printf("exit %d\nmode %04o\n", r.exit, static_cast<unsigned>(st.st_mode & 07777));
            if (DIR* d = ::opendir(kv_test::kServiceFolderPath)) {
                while (const dirent* e = ::readdir(d))
                    if (e->d_name[0] != '.' || (e->d_name[1] != '\0' && e->d_name[1] != '.'))
                        std::printf("left %s\n", e->d_name);
                ::closedir(d);
            }
            std::printf("output\n%s", r.output.c_str());
            return 0;
        },
        report);
    std::ifstream in(report);
    std::string line;
    while (std::getline(in, line)) {
        if (line.rfind("exit ", 0) == 0) {
            m.exit = std::atoi(line.c_str() + 5);
        } else if (line.rfind("mode ", 0) == 0) {
            m.mode = line.substr(5);
        } else if (line.rfind("left ", 0) == 0) {
            m.left.push_back(line.substr(5));
        } else if (line == "output") {
            std::ostringstream rest;
            rest << in.rdbuf();
            m.output = rest.str();
        } else {
            m.output += line + "\n";
        }
    }
    return m;
}

TEST(ServiceFolder, ARunKeepsOffTheMachinesFolder) {
    if (::geteuid() != 0)
        GTEST_SKIP() << "needs root: a run of another user never works in the service folder";
    if (!relay_test::DropsToNobody())
        GTEST_SKIP() << "the relay's client cannot become nobody here (the relay tests say why)";
    const std::string relayFilter = std::string("--gtest_filter=") + kRelayCase;
    const struct {
        const char* what;
        std::vector<std::string> args, env;
        int exit;
        std::vector<std::string> said, unsaid;  // in the run's output, or not
    } cases[] = {
        {"a run to its end", {relayFilter}, {}, 0, {"[       OK ] ", "[  PASSED  ] 1 test"}, {}},
        {"a run killed holding root's objects",
         {"--gtest_also_run_disabled_tests", std::string("--gtest_filter=") + kKilledCase},
         {std::string(kKillVar) + "=1"},
         128 + SIGKILL,
         {"made root's mapping"},
         {}},
        // Refused at once: the case was not run (it is listed as skipped).
        {"a run told to use the machine's folder",
         {relayFilter},
         {"KV_TEST_SHARED_SERVICE_FOLDER=1"},
         1,
         {"/run/kvsoft is 0700 root:root, not 0755 root:root as packaging makes it",
          std::string("[  SKIPPED ] ") + kRelayCase},
         {"[       OK ]", std::string("[  FAILED  ] ") + kRelayCase}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const Machine m = RunBesideAClosedFolder(c.args, c.env);
        ASSERT_EQ(m.child, 0) << m.output;
        EXPECT_EQ(m.exit, c.exit) << m.output;
        for (const std::string& s : c.said) EXPECT_NE(m.output.find(s), std::string::npos) << s;
        for (const std::string& s : c.unsaid) EXPECT_EQ(m.output.find(s), std::string::npos) << s;
        EXPECT_EQ(m.mode, "0700");
        EXPECT_EQ(m.left, std::vector<std::string>{}) << m.output;
    }
}

// Run only by the test above, in a run of its own: root's own mapping made,
// as a test does, then the run killed before it can sweep.
TEST(ServiceFolder, DISABLED_KilledHoldingRootsObjects) {
    const char* kill = std::getenv(kKillVar);
    if (kill == nullptr || std::string(kill) != "1")
        GTEST_SKIP() << "kills its own run: only for ServiceFolder.ARunKeepsOffTheMachinesFolder";
    kv::plat::SharedMemory mapping;
    ASSERT_EQ(LogPinMapping_Create(mapping, 1), kv::plat::ShmResult::Ok);
    std::printf("made root's mapping\n");
    std::fflush(stdout);
    ::raise(SIGKILL);
}

}  // namespace
