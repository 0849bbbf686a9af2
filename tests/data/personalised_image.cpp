/*
 * Provides one personalised token image per build folder and puts it into a simulator's image
 * slot. EnsurePersonalisedImage runs kv-make-token-image only when the image file is absent.
 * InstallPersonalisedImage calls it first, then copies the image's bytes over the simulator's
 * image for the fixed serial number, so every test that installs it starts from the same
 * personalised token.
 */
#include "personalised_image.h"

#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "platform/files.h"
#include "token_sim/sim_process.h"

namespace kv::testdata {

namespace {

std::string BuildDir() {
    const char* b = std::getenv("KV_BUILD_DIR");
    // An unset or empty KV_BUILD_DIR falls back to the current directory, for both the image path
    // and the tool path.
    return b != nullptr && *b != 0 ? b : ".";
}

}  // namespace

std::string PersonalisedImagePath() { return BuildDir() + "/tests/data/personalised-token.img"; }

std::string EnsurePersonalisedImage() {
    const std::string path = PersonalisedImagePath();
    // An existing image is reused as it stands, including one left by an earlier run.
    if (kv::plat::FileExists(path)) return "";
    const std::string tool = BuildDir() + "/bin/kv-make-token-image";
    pid_t pid = fork();
    if (pid < 0) return "fork failed";
    if (pid == 0) {
        execl(tool.c_str(), tool.c_str(), path.c_str(), static_cast<char*>(nullptr));
        _exit(127);
    }
    int status = 0;
    if (waitpid(pid, &status, 0) != pid || !WIFEXITED(status) || WEXITSTATUS(status) != 0)
        return tool + " failed (status " + std::to_string(status) + ")";
    // A zero exit status alone does not count as success: the image file must also exist
    // afterwards.
    return kv::plat::FileExists(path) ? "" : "no image at " + path;
}

std::string InstallPersonalisedImage(const kv::sim::SimProcess& sim) {
    if (std::string e = EnsurePersonalisedImage(); !e.empty()) return e;
    std::string bytes;
    if (!kv::plat::ReadWholeFile(PersonalisedImagePath(), bytes, 1u << 24))
        return "cannot read the image";
    if (!kv::plat::ReplaceFileAtomic(sim.imagePath(kPersonalisedSerial), bytes))
        return "cannot copy the image";
    return "";
}

}  // namespace kv::testdata
