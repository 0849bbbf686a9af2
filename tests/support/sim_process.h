// The simulated token of a test: runs `kvtoken-sim serve` for token images in
// a private temporary folder, waits for the tokens to appear, steers them
// through their control sockets and stops the process. Every step answers ""
// or the reason it failed (with what the simulator wrote), for the test to
// fail with:
//
//   kv::sim::SimProcess sim;
//   ASSERT_EQ(sim.start({{"TOKEN01"}, {"TOKEN02", kv::sim::AppMode::One, kv::sim::kIfHid}}), "");
//   sim.exportTokenDir();            // KVSOFT_TOKEN_DIR for the code under test
//   EXPECT_EQ(sim.control("TOKEN01", "delay 2"), "ok");
//
//   ASSERT_EQ(sim.createPersonalised({{"KVOBJ001"}}), "");   // personalised by the device library
//   ASSERT_EQ(sim.installPersonalised(), "");                // the ready-made image (KVPERSO01)
//
// The program is $KVTOKEN_SIM when that is set (a test run may put another
// program in its place), else the build's bin/kvtoken-sim.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <string>
#include <sys/types.h>
#include <vector>

#include "token_sim/state.h"

namespace kv_test {
class TempFolder;
}

namespace kv::sim {

struct TokenSetup {
    std::string serial;
    AppMode mode = AppMode::One;
    uint8_t interfaces = kIfCdrom | kIfHid;
    // The token's version word: 03 01 80 00 is a newer token (kind 2 to the
    // provider, signs raw data itself); 03 01 00 00 an older one (kind 1).
    std::array<uint8_t, 4> version = {0x03, 0x01, 0x80, 0x00};
    // The device identifier (the token's keys are diversified from it);
    // empty: a random one.
    std::string deviceIdHex = {};
};

class SimProcess {
public:
    SimProcess();   // makes the private folder (throws when it cannot)
    ~SimProcess();  // stops the process and removes the folder
    SimProcess(const SimProcess&) = delete;
    SimProcess& operator=(const SimProcess&) = delete;

    static std::string binaryPath();

    const std::string& folder() const { return folder_; }
    std::string tokenDir() const { return folder_ + "/tokens"; }
    std::string imagePath(const std::string& serial) const {
        return folder_ + "/" + serial + ".img";
    }
    // Sets KVSOFT_TOKEN_DIR of this process to tokenDir().
    void exportTokenDir() const;

    // Writes a blank image for each setup (replacing an older one).
    std::string createImages(const std::vector<TokenSetup>& setups);
    // Writes an image for each setup personalised by the device library with
    // the factory values (`kvtoken-sim create --personalised`).
    std::string createPersonalised(const std::vector<TokenSetup>& setups);
    // Copies the ready-made personalised image (personalised_image.h, made
    // when missing) in as the image of its token, KVPERSO01.
    std::string installPersonalised();
    // Starts serving the images of these serial numbers (created earlier)
    // and waits until their control sockets accept connections and their
    // descriptors exist. Extra arguments go to `kvtoken-sim serve` (with
    // "--removed" the wait is for the control sockets alone).
    std::string serve(const std::vector<std::string>& serials,
                      const std::vector<std::string>& extra = {});
    // createImages + serve.
    std::string start(const std::vector<TokenSetup>& setups);
    // createPersonalised + serve.
    std::string startPersonalised(const std::vector<TokenSetup>& setups,
                                  const std::vector<std::string>& extra = {});

    // Waits until the token's descriptor exists (present) or not, or the
    // simulator has ended. The default bound is one only a hung simulator
    // reaches (scaled by the suite's wait scale, wait_for.h); a simulator
    // that fails ends the wait at once.
    static constexpr int kReadyMs = 60000;
    bool waitDescriptor(const std::string& serial, bool present, int timeoutMs = kReadyMs) const;
    // Sends one control command; returns the reply or "err <reason>".
    std::string control(const std::string& serial, const std::string& command) const;

    void stop();  // SIGTERM, wait (SIGKILL after kReadyMs)
    void kill();  // SIGKILL, wait
    bool running() const { return pid_ > 0; }
    pid_t pid() const { return pid_; }
    // Exit status of the last stopped process (as from waitpid), -1 if none.
    int lastStatus() const { return status_; }
    // What the simulator processes wrote (standard output and error).
    std::string log() const;

private:
    // Waits until the token's control socket accepts connections (and its
    // descriptor exists when inserted), or the simulator has ended.
    bool waitServed(const std::string& serial, bool inserted) const;
    void reap(int timeoutMs);
    // The simulator process has ended (not reaped yet).
    bool ended() const;
    std::string failed(const std::string& what) const;
    std::unique_ptr<kv_test::TempFolder> dir_;
    std::string folder_;
    pid_t pid_ = -1;
    int status_ = -1;
    std::vector<std::string> serials_;
};

}  // namespace kv::sim
