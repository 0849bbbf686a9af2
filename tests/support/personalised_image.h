// The ready-made personalised token image for tests.
//
// A blank simulated token personalised by the device library's own
// InitTokenFile with the factory values: user PIN and SO PIN from the suite
// settings (test defaults "907142" and "40596173"), 6 tries each, the label
// "Key Device", all key, certificate, index and data-object files created.
//
// The image is made on demand in the build folder by kv-make-token-image
// (the CTest fixture "personalised_token" runs it; tests outside CTest call
// EnsurePersonalisedImage, which runs it when the image is missing).
//
//   kv::sim::SimProcess sim;
//   ASSERT_EQ(sim.installPersonalised(), "");   // "" or the reason
//   ASSERT_EQ(sim.serve({kv::testdata::kPersonalisedSerial}), "");
#pragma once

#include <array>
#include <cstdint>
#include <string>

namespace kv::sim {
class SimProcess;
}

namespace kv::testdata {

inline constexpr const char* kPersonalisedSerial = "KVPERSO01";
// The device identifier of the image (the token's keys are diversified from it).
inline constexpr std::array<uint8_t, 8> kPersonalisedDeviceId = {0x4B, 0x56, 0x50, 0x45,
                                                                 0x52, 0x53, 0x4F, 0x31};

// $KV_BUILD_DIR/tests/data/personalised-token.img
std::string PersonalisedImagePath();
// Makes the image when it is not there yet. "" or the reason it cannot be made.
std::string EnsurePersonalisedImage();
// Copies the image (made on demand) into the simulator's folder as the image
// of kPersonalisedSerial. "" or the reason.
std::string InstallPersonalisedImage(const kv::sim::SimProcess& sim);

}  // namespace kv::testdata
