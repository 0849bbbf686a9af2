// End to end: kvcsp-host makes a container on a simulated token through the
// provider, while the real dialog helper (found beside the provider) takes
// the PIN on the host's terminal.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <memory>

#include "common/suite_settings.h"
#include "pty_child.h"
#include "build_dir.h"
#include "sim_process.h"
#include "temp_folder.h"

namespace fs = std::filesystem;
using cspdlg_test::PtyChild;

namespace {

// Runs the host and the provider inside a private temporary root. Logs, runtime, config, data and
// temp files all point into that root, and the token directory comes from the simulator.
class HostOnTerminal : public ::testing::Test {
protected:
    void SetUp() override {
        dir = std::make_unique<kv_test::TempFolder>("kv-cspdlg-host");
        root = dir->path();
        for (const char* d : {"logs", "run", "config", "data", "tmp", "lib"})
            fs::create_directories(root / d);
        env = {"KVSOFT_LOG_DIR=" + (root / "logs").string(),
               "XDG_RUNTIME_DIR=" + (root / "run").string(),
               "XDG_CONFIG_HOME=" + (root / "config").string(),
               "XDG_DATA_HOME=" + (root / "data").string(),
               "TMPDIR=" + (root / "tmp").string(),
               "KVSOFT_WAIT_SCALE=1:8000",
               "KVSOFT_TOKEN_DIR=" + sim.tokenDir(),
               "LC_ALL=C",
               "LANG=C"};
        const fs::path lib = root / "lib";
        // The two support libraries, the provider and the dialog helper are copied into one lib
        // folder. The helper sits beside the provider under the name kvcsp-dialog.
        for (const char* f : {"libTovren_Kalvio_RIRUV.so", "libTovren_Kalvio_LIB.so"})
            fs::copy_file(kv_test::BuildPath(std::string("lib/") + f), lib / f);
        so = (lib / "libTovren_Kalvio_CSP.so").string();
        fs::copy_file(KV_CSP_SO, so);
        fs::copy_file(KV_DIALOG_HELPER, lib / "kvcsp-dialog");
        // The host and the provider take only files nobody else may write.
        for (const auto& e : fs::directory_iterator(lib)) ::chmod(e.path().c_str(), 0755);
    }
    void TearDown() override { sim.stop(); }
    // A token image: personalised with one application, or blank.
    void Token(const std::string& serial, bool personalised) {
        // The simulator helpers return an empty string on success, so any other text is the error.
        ASSERT_EQ(personalised ? sim.createPersonalised({{serial}}) : sim.createImages({{serial}}),
                  "");
    }
    // Starts the host on a pseudo-terminal with the private environment, after removing the
    // variables in unset. The caller's arguments follow "--provider" and the copied provider path.
    std::unique_ptr<PtyChild> Host(const std::vector<std::string>& args) {
        std::vector<std::string> argv = {KV_CSP_HOST, "--provider", so};
        argv.insert(argv.end(), args.begin(), args.end());
        auto c = std::make_unique<PtyChild>(argv, env, unset);
        EXPECT_TRUE(c->Started());
        return c;
    }
    // Runs "containers" in a separate host process, expects exit code 0, and returns the output.
    std::string Containers() {
        std::string out;
        EXPECT_EQ(Host({"containers"})->Finish(&out), 0);
        return out;
    }

    // With no display variables and no dialog override, the PIN prompt is expected on the
    // terminal.
    const std::vector<std::string> unset = {"DISPLAY", "WAYLAND_DISPLAY", "QT_QPA_PLATFORM",
                                            "KVSOFT_CSP_DIALOG", "LC_MESSAGES"};
    std::unique_ptr<kv_test::TempFolder> dir;
    fs::path root;
    std::vector<std::string> env;
    std::string so;
    kv::sim::SimProcess sim;
};

TEST_F(HostOnTerminal, ContainerMadeWithThePinTypedOnTheTerminal) {
    ASSERT_NO_FATAL_FAILURE(Token("CSPDLG01", true));
    ASSERT_EQ(sim.serve({"CSPDLG01"}), "");
    const std::string pin = SuiteSettings_Get().factoryUserPin;
    auto host = Host({"acquire", "PtyMade", "--new"});
    // If the prompt never appears, the terminal screen is printed to show what the host did
    // instead.
    ASSERT_TRUE(host->WaitFor("Please Input PIN: ")) << host->Screen();
    host->Type(pin + "\n");
    std::string out;
    EXPECT_EQ(host->Finish(&out), 0) << out << host->Screen();
    EXPECT_NE(out.find("CPAcquireContext result=1"), std::string::npos) << out;
    EXPECT_NE(out.find("container PtyMade"), std::string::npos) << out;
    // The PIN never reached the screen, so it was typed with echo off.
    EXPECT_EQ(host->Screen().find(pin), std::string::npos);  // typed with echo off
    // A new host process still lists the container, so it was stored on the simulated token.
    EXPECT_NE(Containers().find("container PtyMade\n"), std::string::npos);
}

}  // namespace
