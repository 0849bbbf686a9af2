// kv-make-token-image OUT: makes the ready-made personalised token image.
//
// `kvtoken-sim create OUT --personalised` with the fixed serial number and
// device identifier: the simulated token personalises a blank token through
// the device library's InitTokenFile with the factory values and writes the
// image atomically (mode 0600). The label is checked afterwards. Needs
// $KV_BUILD_DIR (the build folder with bin/kvtoken-sim and
// lib/libTovren_Kalvio_LIB.so).
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "personalised_image.h"
#include "token_sim/sim_process.h"
#include "token_sim/state.h"

namespace {

int Fail(const std::string& what) {
    std::fprintf(stderr, "kv-make-token-image: %s\n", what.c_str());
    return 1;
}

std::string Hex(const std::array<uint8_t, 8>& b) {
    std::string out;
    char h[3];
    for (uint8_t v : b) {
        std::snprintf(h, sizeof h, "%02X", v);
        out += h;
    }
    return out;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 2) {
        std::fprintf(stderr, "usage: kv-make-token-image OUT\n");
        return 2;
    }
    const std::string out = argv[1];
    const char* build = std::getenv("KV_BUILD_DIR");
    if (build == nullptr || *build == 0) return Fail("KV_BUILD_DIR is not set");
    std::string folder = out.substr(0, out.find_last_of('/'));
    if (!folder.empty() && folder != out) mkdir(folder.c_str(), 0700);

    const std::string sim = kv::sim::SimProcess::binaryPath();
    const std::string serial = kv::testdata::kPersonalisedSerial;
    const std::string id = Hex(kv::testdata::kPersonalisedDeviceId);
    pid_t pid = fork();
    if (pid < 0) return Fail("fork failed");
    if (pid == 0) {
        if (freopen("/dev/null", "w", stdout) == nullptr) _exit(126);
        execl(sim.c_str(), sim.c_str(), "create", out.c_str(), "--serial", serial.c_str(), "--mode",
              "one", "--interfaces", "cdrom,hid", "--version", "03018000", "--device-id",
              id.c_str(), "--personalised", "--force", static_cast<char*>(nullptr));
        _exit(127);
    }
    int status = 0;
    if (waitpid(pid, &status, 0) != pid || !WIFEXITED(status) || WEXITSTATUS(status) != 0)
        return Fail(sim + " create --personalised failed (status " + std::to_string(status) + ")");

    kv::sim::TokenState made;
    if (std::string e = kv::sim::loadImage(out, made); !e.empty()) return Fail(e);
    if (made.label() != "Key Device") return Fail("the personalised image has no label");
    std::printf("personalised token image %s (serial %s)\n", out.c_str(), serial.c_str());
    return 0;
}
