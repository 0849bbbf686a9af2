// Test support: runs `kvtoken-sim serve` for fresh token images in a private
// temporary folder, waits for the tokens to appear, steers them through their
// control sockets and stops the process.
//
//   kv::sim::SimProcess sim;
//   ASSERT_EQ(sim.start({{"TOKEN01"}, {"TOKEN02", kv::sim::AppMode::One, kv::sim::kIfHid}}), "");
//   sim.exportTokenDir();            // KVSOFT_TOKEN_DIR for the code under test
//   EXPECT_EQ(sim.control("TOKEN01", "delay 2"), "ok");
//
// The program is $KV_BUILD_DIR/bin/kvtoken-sim (KV_BUILD_DIR is set by the
// test registration), or $KVTOKEN_SIM when that is set.
#pragma once

#include <array>
#include <string>
#include <sys/types.h>
#include <vector>

#include "token_sim/state.h"

namespace kv::sim {

struct TokenSetup {
    std::string serial;
    AppMode mode = AppMode::One;
    uint8_t interfaces = kIfCdrom | kIfHid;
    // The token's version word: 03 01 80 00 is a newer token (kind 2 to the
    // provider, signs raw data itself); 03 01 00 00 an older one (kind 1).
    std::array<uint8_t, 4> version = {0x03, 0x01, 0x80, 0x00};
};

class SimProcess {
public:
    SimProcess();   // makes the private folder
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

    // Writes a blank image for each setup (replacing an older one). Error or "".
    std::string createImages(const std::vector<TokenSetup>& setups);
    // Starts serving the images of these serial numbers (created earlier)
    // and waits until their descriptors exist. Extra arguments go to
    // `kvtoken-sim serve` (with "--removed" the wait is for the control
    // sockets instead). Error text or "".
    std::string serve(const std::vector<std::string>& serials,
                      const std::vector<std::string>& extra = {});
    // createImages + serve.
    std::string start(const std::vector<TokenSetup>& setups);

    // Waits until the token's descriptor exists (present) or not.
    bool waitDescriptor(const std::string& serial, bool present, int timeoutMs = 5000) const;
    // Sends one control command; returns the reply or "err <reason>".
    std::string control(const std::string& serial, const std::string& command) const;

    void stop();  // SIGTERM, wait (SIGKILL after 5 s)
    void kill();  // SIGKILL, wait
    bool running() const { return pid_ > 0; }
    pid_t pid() const { return pid_; }
    // Exit status of the last stopped process (as from waitpid), -1 if none.
    int lastStatus() const { return status_; }

private:
    void reap(int timeoutMs);
    std::string folder_;
    pid_t pid_ = -1;
    int status_ = -1;
    std::vector<std::string> serials_;
    bool removedAtStart_ = false;
};

}  // namespace kv::sim
