/*
 * Carries out the I/O for real tokens on Linux. KernelIo wraps open, ioctl, read and fstat behind
 * DeviceIo, retrying open and read on EINTR and handing errno back through err, and SystemIo
 * shares one instance of it. The errno mappers turn failures into the project's error codes: one
 * for opens, and a common transfer mapping with HID and SCSI variants layered on it. RealHid
 * drains input reports by reading and moves feature reports through the hidraw ioctls; RealScsi
 * fills an SG_IO header, issues it and turns the host status, driver status and residue into a
 * result. Both own their descriptor and close it through the DeviceIo they were given.
 */
#include "platform/device/real_io.h"

#include <errno.h>
#include <fcntl.h>
#include <linux/hidraw.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <cstring>

#include "platform/eintr.h"
#include "platform/made_once.h"

namespace kv::plat::dev::real {
namespace {

// Far beyond the token's reports; the ioctl number has 14 bits for the size.
constexpr size_t kMaxReport = 4096;
// Bounds FlushQueue: if reports keep arriving, it returns kOk after 64 reads even though the queue
// is not empty.
constexpr int kMaxFlushReads = 64;

class KernelIo : public DeviceIo {
public:
    int Open(const std::string& path, int flags, int* err) override {
        const int fd = RetryOnEintr([&] { return ::open(path.c_str(), flags); });
        // err is written only on failure, so callers start it at 0.
        if (fd < 0) *err = errno;
        return fd;
    }
    void Close(int fd) override { ::close(fd); }
    int Ioctl(int fd, unsigned long request, void* arg, int* err) override {
        int rc = ::ioctl(fd, request, arg);
        if (rc < 0) *err = errno;
        return rc;
    }
    long Read(int fd, void* buf, size_t len, int* err) override {
        const ssize_t n = RetryOnEintr([&] { return ::read(fd, buf, len); });
        if (n < 0) *err = errno;
        return static_cast<long>(n);
    }
    // True only for a character device with exactly this major and minor number, so an opened
    // descriptor can be matched against the node it was meant to be.
    bool IsCharDevice(int fd, uint32_t maj, uint32_t min) override {
        struct stat st {};
        if (::fstat(fd, &st) != 0 || !S_ISCHR(st.st_mode)) return false;
        return ::major(st.st_rdev) == maj && ::minor(st.st_rdev) == min;
    }
};

}  // namespace

// One KernelIo, made on the first call and shared by every later caller.
std::shared_ptr<DeviceIo> SystemIo() {
    static constinit LastingOnce<std::shared_ptr<DeviceIo>> io;
    return io.Get([] { return std::shared_ptr<DeviceIo>(std::make_shared<KernelIo>()); });
}

// Missing-node errors become not found, permission and read-only errors become access denied,
// EBUSY becomes busy, and everything else a general failure.
uint32_t OpenErrorOf(int err) {
    switch (err) {
        case ENOENT:
        case ENODEV:
        case ENXIO:
        case ENOTDIR:
            return kErrFileNotFound;
        case EACCES:
        case EPERM:
        case EROFS:
            return kErrAccessDenied;
        case EBUSY:
            return kErrBusy;
        default:
            return kErrGenFailure;
    }
}

// What a failed transfer's errno means, for HID and SCSI alike.
uint32_t TransferErrorOf(int err) {
    switch (err) {
        case ENODEV:
        case ENXIO:
        case ESHUTDOWN:
            return kErrDeviceNotConnected;
        case ETIMEDOUT:
            return kErrSemTimeout;
        case EINVAL:
        case EFAULT:
            return kErrInvalidParameter;
        case EBUSY:
        // EAGAIN counts as busy, the same as EBUSY.
        case EAGAIN:
            return kErrBusy;
        case EACCES:
        case EPERM:
            return kErrAccessDenied;
        case ENOTTY:
        case ENOSYS:
        case EOPNOTSUPP:
            return kErrNotSupported;
        default:
            return kErrIoDevice;
    }
}

// HID-specific transfer failures are handled first; every other errno falls through to the shared
// mapping.
uint32_t HidErrorOf(int err) {
    switch (err) {
        // The device stalled or the transfer broke: the system calls these a
        // device failure, which the poll tries again.
        case EPIPE:
        case EPROTO:
        case EILSEQ:
        case ECOMM:
        case EREMOTEIO:
        case EOVERFLOW:
        case EIO:
            return kErrGenFailure;
        default:
            return TransferErrorOf(err);
    }
}

// Only EMSGSIZE is read differently for SCSI, as a bad parameter.
uint32_t ScsiErrorOf(int err) {
    return err == EMSGSIZE ? kErrInvalidParameter : TransferErrorOf(err);
}

// With direction kNone the transfer is 0 whatever transfer_len says, and a zero transfer gets
// SG_DXFER_NONE and a null buffer. The timeout is seconds turned into milliseconds and clamped to
// 32 bits: 30 s gives 30000.
void FillSgIoHdr(const ScsiRequest& req, uint8_t* sense, sg_io_hdr_t* h) {
    std::memset(h, 0, sizeof *h);
    h->interface_id = 'S';
    uint32_t transfer = req.direction == ScsiDirection::kNone ? 0 : req.transfer_len;
    if (transfer == 0)
        h->dxfer_direction = SG_DXFER_NONE;
    else if (req.direction == ScsiDirection::kOut)
        h->dxfer_direction = SG_DXFER_TO_DEV;
    else
        h->dxfer_direction = SG_DXFER_FROM_DEV;
    h->cmd_len = req.cdb_len;
    h->cmdp = const_cast<unsigned char*>(req.cdb);
    h->mx_sb_len = kSenseRoom;
    h->sbp = sense;
    h->dxfer_len = transfer;
    h->dxferp = transfer == 0 ? nullptr : req.data;
    uint64_t ms = uint64_t{req.timeout_s} * 1000;
    h->timeout = ms > 0xFFFFFFFFu ? 0xFFFFFFFFu : static_cast<unsigned int>(ms);
    h->flags = 0;
}

// Host status is checked first, then the low three bits of the driver status; req is written only
// when both are clean. kOk can still carry a failing SCSI status, which the caller reads from
// scsi_status.
uint32_t SgOutcome(const sg_io_hdr_t& h, ScsiRequest* req) {
    switch (h.host_status) {
        case kDidOk:
            break;
        case kDidNoConnect:
        case kDidBadTarget:
        case kDidTransportDisrupted:
            return kErrDeviceNotConnected;
        case kDidTimeOut:
            return kErrSemTimeout;
        case kDidBusBusy:
        case kDidSoftError:
        case kDidImmRetry:
        case kDidRequeue:
            return kErrBusy;
        default:
            return kErrIoDevice;
    }
    switch (h.driver_status & 0x07) {
        case 0:
            break;
        case kDriverTimeout:
            return kErrSemTimeout;
        case kDriverBusy:
            return kErrBusy;
        default:
            return kErrIoDevice;
    }
    uint32_t got = 0;
    if (h.dxfer_direction == SG_DXFER_FROM_DEV) {
        // resid is what the device did not deliver; a bogus value counts as nothing.
        int resid = h.resid;
        if (resid < 0 || static_cast<unsigned>(resid) > h.dxfer_len)
            resid = static_cast<int>(h.dxfer_len);
        // With dxfer_len 512 and resid 12, 500 bytes arrived; a resid of -1 or 600 counts as 0
        // bytes.
        got = h.dxfer_len - static_cast<unsigned>(resid);
    }
    req->scsi_status = h.status;
    req->data_len = got;
    return kOk;
}

// Takes ownership of fd; caps_ok false makes GetCaps fail.
RealHid::RealHid(std::shared_ptr<DeviceIo> io, int fd, const HidCaps& caps, bool caps_ok)
    : io_(std::move(io)), fd_(fd), caps_(caps), caps_ok_(caps_ok) {}

RealHid::~RealHid() {
    if (fd_ >= 0) io_->Close(fd_);
}

uint32_t RealHid::GetCaps(HidCaps* caps) {
    if (!caps_ok_) return kErrGenFailure;
    *caps = caps_;
    return kOk;
}

uint32_t RealHid::FlushQueue() {
    // Input reports wait in the node's queue; the node is non-blocking, so
    // reading until it is empty drops them.
    uint8_t buf[1024];
    for (int i = 0; i < kMaxFlushReads; ++i) {
        int err = 0;
        long n = io_->Read(fd_, buf, sizeof buf, &err);
        if (n > 0) continue;
        // A read of 0 or EAGAIN means the queue is empty.
        if (n == 0 || err == EAGAIN) return kOk;
        return HidErrorOf(err);
    }
    return kOk;
}

uint32_t RealHid::SetFeature(const uint8_t* report, size_t len) {
    // The length is encoded in the ioctl number, hence the cap.
    if (report == nullptr || len == 0 || len > kMaxReport) return kErrInvalidParameter;
    int err = 0;
    // The kernel sends the report as it stands: id byte first, dropped on the
    // wire when it is 0.
    int n = io_->Ioctl(fd_, HIDIOCSFEATURE(len), const_cast<uint8_t*>(report), &err);
    if (n < 0) return HidErrorOf(err);
    // A count other than len is treated as a failure.
    if (static_cast<size_t>(n) != len) return kErrGenFailure;
    return kOk;
}

uint32_t RealHid::GetFeature(uint8_t* report, size_t len) {
    if (report == nullptr || len == 0 || len > kMaxReport) return kErrInvalidParameter;
    int err = 0;
    int n = io_->Ioctl(fd_, HIDIOCGFEATURE(len), report, &err);
    if (n < 0) return HidErrorOf(err);
    // An empty reply is a failure, not a zero-filled report.
    if (n == 0) return kErrGenFailure;
    // A shorter report than asked for is zero-filled to its full length.
    if (static_cast<size_t>(n) < len) std::memset(report + n, 0, len - static_cast<size_t>(n));
    return kOk;
}

RealScsi::RealScsi(std::shared_ptr<DeviceIo> io, int fd) : io_(std::move(io)), fd_(fd) {}

RealScsi::~RealScsi() {
    if (fd_ >= 0) io_->Close(fd_);
}

uint32_t RealScsi::PassThrough(ScsiRequest* req) {
    // The CDB must be 1 to 16 bytes, a buffer is needed whenever data moves, and a transfer is
    // capped at 1 MiB.
    if (req->cdb == nullptr || req->cdb_len == 0 || req->cdb_len > 16) return kErrInvalidParameter;
    if (req->direction != ScsiDirection::kNone && req->transfer_len > 0 && req->data == nullptr)
        return kErrInvalidParameter;
    if (req->transfer_len > (1u << 20)) return kErrInvalidParameter;
    // Sense data lands in this local buffer and is not handed back through req.
    uint8_t sense[kSenseRoom] = {};
    sg_io_hdr_t h;
    FillSgIoHdr(*req, sense, &h);
    int err = 0;
    // A failed ioctl is mapped from errno; otherwise the result comes from the header the kernel
    // filled in.
    if (io_->Ioctl(fd_, SG_IO, &h, &err) < 0) return ScsiErrorOf(err);
    return SgOutcome(h, req);
}

}  // namespace kv::plat::dev::real
