// kv-make-token-image OUT: makes the ready-made personalised token image.
//
// `kvtoken-sim create OUT --personalised` with the fixed serial number and
// device identifier: the simulated token personalises a blank token through
// the device library's InitTokenFile with the factory values and writes the
// image atomically (mode 0600). The label is checked afterwards. Needs
// $KV_BUILD_DIR (the build folder with bin/kvtoken-sim and
// lib/libTovren_Kalvio_LIB.so). It runs as a test run of its own
// (run_names.h): the machine's suite settings do not change the image.
#include <sys/stat.h>

#include <array>
#include <cstdio>
#include <exception>
#include <string>

#include "build_dir.h"
#include "child.h"
#include "personalised_image.h"
#include "sim_process.h"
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
    std::string folder = out.substr(0, out.find_last_of('/'));
    if (!folder.empty() && folder != out) mkdir(folder.c_str(), 0700);

    try {
        const std::string sim = kv::sim::SimProcess::binaryPath();
        const kv_test::ProgramResult r = kv_test::RunProgram(
            {sim, "create", out, "--serial", kv::testdata::kPersonalisedSerial, "--mode", "one",
             "--interfaces", "cdrom,hid", "--version", "03018000", "--device-id",
             Hex(kv::testdata::kPersonalisedDeviceId), "--personalised", "--force"});
        if (r.exit != 0)
            return Fail(sim + " create --personalised ended with " + std::to_string(r.exit) +
                        ":\n" + r.output);
    } catch (const std::exception& e) {
        return Fail(e.what());
    }

    kv::sim::TokenState made;
    if (std::string e = kv::sim::loadImage(out, made); !e.empty()) return Fail(e);
    if (made.label() != "Key Device") return Fail("the personalised image has no label");
    std::printf("personalised token image %s (serial %s)\n", out.c_str(),
                kv::testdata::kPersonalisedSerial);
    return 0;
}
