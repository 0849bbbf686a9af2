// Loading the outside keyboard-protection library: only from a trusted
// folder by absolute path, each export optional.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "temp_folder.h"
#include "common/ui/pinward_hook.h"

namespace fs = std::filesystem;
using kv::ui::PinwardHook;

namespace {

class PinwardTest : public ::testing::Test {
protected:
    void SetUp() override {
        folder = std::make_unique<kv_test::TempFolder>("kv-pinward");
        dir = folder->path();
        log = (dir / "calls.log").string();
        ::setenv("KV_PINWARD_LOG", log.c_str(), 1);
    }
    void TearDown() override {
        ::unsetenv("KV_PINWARD_LOG");
        folder.reset();
    }
    // A folder holding a copy of the stub.
    std::string With(const char* stub, const char* name) {
        const fs::path d = dir / name;
        fs::create_directory(d);
        ::chmod(d.c_str(), 0700);
        fs::copy_file(stub, d / kv::ui::kPinwardFile);
        ::chmod((d / kv::ui::kPinwardFile).c_str(), 0755);  // whatever the build's umask was
        return d.string();
    }
    std::string Calls() {
        std::ifstream in(log);
        std::stringstream s;
        s << in.rdbuf();
        return s.str();
    }
    std::unique_ptr<kv_test::TempFolder> folder;
    fs::path dir;
    std::string log;
};

TEST_F(PinwardTest, InstallGetsTheWindowAndUninstallRunsOnce) {
    {
        PinwardHook hook(With(KV_PINWARD_STUB, "full"));
        ASSERT_TRUE(hook.Loaded());
        hook.Install(0x4200001);
        hook.Uninstall();
        hook.Uninstall();
    }
    EXPECT_EQ(Calls(), "install 69206017\nuninstall\n");
}

TEST_F(PinwardTest, MissingExportsAndUntrustedPlacesLeaveItOut) {
    PinwardHook noInstall(With(KV_PINWARD_NOINSTALL, "noinstall"));
    ASSERT_TRUE(noInstall.Loaded());
    noInstall.Install(1);
    EXPECT_FALSE(noInstall.Loaded());  // freed at once
    noInstall.Uninstall();

    PinwardHook noUninstall(With(KV_PINWARD_NOUNINSTALL, "nouninstall"));
    noUninstall.Install(2);
    EXPECT_TRUE(noUninstall.Loaded());
    noUninstall.Uninstall();
    EXPECT_FALSE(noUninstall.Loaded());
    EXPECT_EQ(Calls(), "install 2\n");

    // Nothing there, a relative folder, a folder others may write, a file
    // others may write: not loaded.
    EXPECT_FALSE(PinwardHook((dir / "none").string()).Loaded());
    const std::string open = With(KV_PINWARD_STUB, "open");
    ::chmod(open.c_str(), 0777);
    EXPECT_FALSE(PinwardHook(open).Loaded());
    EXPECT_FALSE(PinwardHook("open").Loaded());
    const std::string file = With(KV_PINWARD_STUB, "file");
    ::chmod((fs::path(file) / kv::ui::kPinwardFile).c_str(), 0666);
    EXPECT_FALSE(PinwardHook(file).Loaded());
}

}  // namespace
