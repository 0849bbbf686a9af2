// Device I/O on real tokens: HID feature reports on a hidraw node and SCSI
// pass-through with SG_IO on a SCSI generic node. System calls go through
// DeviceIo so that tests can stand in for the kernel at the ioctl boundary.
#pragma once

#include <scsi/sg.h>

#include <cstdint>
#include <memory>
#include <string>

#include "platform/device/device.h"

namespace kv::plat::dev::real {

class DeviceIo {
public:
    virtual ~DeviceIo() = default;
    // The fd, or -1 with the errno in *err.
    virtual int Open(const std::string& path, int flags, int* err) = 0;
    virtual void Close(int fd) = 0;
    // The ioctl's result; -1 with the errno in *err.
    virtual int Ioctl(int fd, unsigned long request, void* arg, int* err) = 0;
    // The number of bytes read; -1 with the errno in *err.
    virtual long Read(int fd, void* buf, size_t len, int* err) = 0;
    // True when fd is the character device major:minor.
    virtual bool IsCharDevice(int fd, uint32_t major, uint32_t minor) = 0;
};

// The kernel's calls.
std::shared_ptr<DeviceIo> SystemIo();

// Results of opening a node.
uint32_t OpenErrorOf(int err);
// Results of a failed hidraw feature-report ioctl: the unplugged device,
// time-outs and transfer failures are the errors the HID poll retries.
uint32_t HidErrorOf(int err);
// Results of a failed SG_IO ioctl.
uint32_t ScsiErrorOf(int err);

// Host and driver status values of sg_io_hdr (the kernel's numbers).
inline constexpr uint16_t kDidOk = 0x00;
inline constexpr uint16_t kDidNoConnect = 0x01;
inline constexpr uint16_t kDidBusBusy = 0x02;
inline constexpr uint16_t kDidTimeOut = 0x03;
inline constexpr uint16_t kDidBadTarget = 0x04;
inline constexpr uint16_t kDidAbort = 0x05;
inline constexpr uint16_t kDidError = 0x07;
inline constexpr uint16_t kDidReset = 0x08;
inline constexpr uint16_t kDidSoftError = 0x0B;
inline constexpr uint16_t kDidImmRetry = 0x0C;
inline constexpr uint16_t kDidRequeue = 0x0D;
inline constexpr uint16_t kDidTransportDisrupted = 0x0E;
inline constexpr uint16_t kDriverBusy = 0x01;
inline constexpr uint16_t kDriverTimeout = 0x06;

inline constexpr uint8_t kSenseRoom = 24;

// Fills an SG_IO request for req; sense has room for kSenseRoom bytes. The
// time-out is given in seconds and carried in milliseconds.
void FillSgIoHdr(const ScsiRequest& req, uint8_t* sense, sg_io_hdr_t* h);
// The outcome of a completed SG_IO request; fills req's status and length
// when the command reached the device.
uint32_t SgOutcome(const sg_io_hdr_t& h, ScsiRequest* req);

class RealHid : public HidDevice {
public:
    // Owns fd; caps_ok false when the report descriptor could not be read.
    RealHid(std::shared_ptr<DeviceIo> io, int fd, const HidCaps& caps, bool caps_ok);
    ~RealHid() override;
    RealHid(const RealHid&) = delete;
    RealHid& operator=(const RealHid&) = delete;

    uint32_t GetCaps(HidCaps* caps) override;
    uint32_t FlushQueue() override;
    uint32_t SetFeature(const uint8_t* report, size_t len) override;
    uint32_t GetFeature(uint8_t* report, size_t len) override;

private:
    std::shared_ptr<DeviceIo> io_;
    int fd_;
    HidCaps caps_;
    bool caps_ok_;
};

class RealScsi : public ScsiDevice {
public:
    RealScsi(std::shared_ptr<DeviceIo> io, int fd);
    ~RealScsi() override;
    RealScsi(const RealScsi&) = delete;
    RealScsi& operator=(const RealScsi&) = delete;

    uint32_t PassThrough(ScsiRequest* req) override;

private:
    std::shared_ptr<DeviceIo> io_;
    int fd_;
};

}  // namespace kv::plat::dev::real
