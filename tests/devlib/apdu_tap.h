// A tap between the device library and a simulated token's HID interface:
// it serves its own token folder with one HID socket for the token, passes
// every report on to the simulator, records the command APDUs as they go
// out on the wire, and can replace or alter the token's answers. Tests use
// it to see the exact commands the library sends and to play a token that
// answers badly.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace devlib_test {

using Bytes = std::vector<uint8_t>;

class ApduTap {
public:
    // Answer of a replace hook that makes the tap drop the connection (the
    // library sees the device go away).
    static Bytes Disconnect() { return Bytes{0xDE, 0xAD}; }

    // Taps the token `serial` served in simTokenDir. The tap's own folder is
    // created inside parentDir.
    ApduTap(const std::string& simTokenDir, const std::string& parentDir,
            const std::string& serial);
    ~ApduTap();
    ApduTap(const ApduTap&) = delete;
    ApduTap& operator=(const ApduTap&) = delete;

    bool ok() const { return ok_; }
    const std::string& dir() const { return dir_; }
    // The HID path of the tapped token.
    std::string hidPath() const;

    // Commands seen since the last clear, as sent.
    std::vector<Bytes> commands();
    void clear();

    // Called for each command; an answer (data, SW1, SW2) returned is given
    // instead of the token's, and the command is not passed on.
    void setReplace(std::function<std::optional<Bytes>(const Bytes& apdu)> f);
    // Called with each passed-on command and the token's answer (data, SW1, SW2).
    void setAlter(std::function<void(const Bytes& apdu, Bytes& answer)> f);

private:
    void run();
    std::string dir_;
    std::string simSocket_;
    std::string serial_;
    int listenFd_ = -1;
    int wakeFd_[2] = {-1, -1};
    bool ok_ = false;
    std::thread thread_;
    std::mutex lock_;
    std::vector<Bytes> seen_;
    std::function<std::optional<Bytes>(const Bytes&)> replace_;
    std::function<void(const Bytes&, Bytes&)> alter_;
};

}  // namespace devlib_test
