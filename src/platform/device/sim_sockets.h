// HID and SCSI interfaces of a simulated token over its SOCK_SEQPACKET sockets.
#pragma once

#include <cstdint>
#include <vector>

#include "platform/device/device.h"

namespace kv::plat::dev::sim {

// One request and its reply on a connected socket. Connection loss gives
// kErrDeviceNotConnected; no reply within the receive limit, kErrSemTimeout.
class SeqPacketChannel {
public:
    explicit SeqPacketChannel(int fd);
    ~SeqPacketChannel();
    SeqPacketChannel(const SeqPacketChannel&) = delete;
    SeqPacketChannel& operator=(const SeqPacketChannel&) = delete;

    // Sends one message and receives one reply (at most max_reply bytes; a
    // longer reply is a device error).
    uint32_t Exchange(const std::vector<uint8_t>& request, std::vector<uint8_t>* reply,
                      size_t max_reply);

private:
    int fd_;
    bool broken_ = false;
    bool timed_ = true;  // the receive limit is set on the socket
};

class SockHid : public HidDevice {
public:
    explicit SockHid(int fd) : ch_(fd) {}
    uint32_t GetCaps(HidCaps* caps) override;
    uint32_t FlushQueue() override { return kOk; }
    uint32_t SetFeature(const uint8_t* report, size_t len) override;
    uint32_t GetFeature(uint8_t* report, size_t len) override;

private:
    SeqPacketChannel ch_;
};

class SockScsi : public ScsiDevice {
public:
    explicit SockScsi(int fd) : ch_(fd) {}
    uint32_t PassThrough(ScsiRequest* req) override;

private:
    SeqPacketChannel ch_;
};

}  // namespace kv::plat::dev::sim
