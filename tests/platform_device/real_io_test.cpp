// hidraw and SG_IO requests at the ioctl boundary: the kernel's request
// numbers and structure layout, what is handed to the kernel, and how its
// errors reach the transports.
#include <gtest/gtest.h>
#include <linux/hidraw.h>
#include <sys/ioctl.h>
#include <scsi/sg.h>

#include <cstddef>
#include <cstring>

#include "fake_sysfs.h"
#include "platform/device/real_io.h"
#include "scsi_request.h"

namespace dev = kv::plat::dev;
namespace real = kv::plat::dev::real;
using Bytes = std::vector<uint8_t>;

namespace {

// The errors the HID answer poll tries again (the device library's list).
bool HidPollRetries(uint32_t e) {
    // True for exactly five codes; the test below checks each mapped errno against this set, so
    // changing either list changes which HID failures end an exchange.
    return e == dev::kErrFileNotFound || e == dev::kErrGenFailure ||
           e == dev::kErrInvalidParameter || e == dev::kErrSemTimeout ||
           e == dev::kErrDeviceNotConnected;
}

}  // namespace

// The offsets below hold where pointers take eight bytes; a header or build that lays the
// structure out otherwise fails here rather than at the ioctl.
TEST(KernelAbi, RequestNumbersAndSgIoHeaderLayout) {
    // _IOC(read|write, 'H', 6 or 7, length) and SG_IO, as the kernel numbers them.
    EXPECT_EQ(static_cast<unsigned long>(HIDIOCSFEATURE(512)), 0xC2004806ul);
    // Same as the set request but with number 7: 0xC0000000 for both directions, 512 = 0x200
    // shifted left 16 gives 0x02000000, 'H' = 0x48 shifted left 8 gives 0x4800, then 7.
    EXPECT_EQ(static_cast<unsigned long>(HIDIOCGFEATURE(512)), 0xC2004807ul);
    // The length is part of the number: 65 = 0x41 gives 0x00410000, so a request sized for the
    // wrong report length is a different ioctl.
    EXPECT_EQ(static_cast<unsigned long>(HIDIOCGFEATURE(65)), 0xC0414807ul);
    // SG_IO has no direction or size bits, so unlike the hidraw requests it does not change with
    // the buffer length.
    EXPECT_EQ(static_cast<unsigned long>(SG_IO), 0x2285ul);
    EXPECT_EQ(SG_DXFER_NONE, -1);
    EXPECT_EQ(SG_DXFER_TO_DEV, -2);
    EXPECT_EQ(SG_DXFER_FROM_DEV, -3);
    // struct sg_io_hdr on a 64-bit kernel.
    EXPECT_EQ(sizeof(sg_io_hdr_t), 88u);
    EXPECT_EQ(offsetof(sg_io_hdr_t, interface_id), 0u);
    EXPECT_EQ(offsetof(sg_io_hdr_t, dxfer_direction), 4u);
    EXPECT_EQ(offsetof(sg_io_hdr_t, cmd_len), 8u);
    EXPECT_EQ(offsetof(sg_io_hdr_t, mx_sb_len), 9u);
    EXPECT_EQ(offsetof(sg_io_hdr_t, iovec_count), 10u);
    EXPECT_EQ(offsetof(sg_io_hdr_t, dxfer_len), 12u);
    // The 4-byte dxfer_len ends at 16, so the first pointer starts there; dxferp, cmdp and sbp
    // each take eight bytes.
    EXPECT_EQ(offsetof(sg_io_hdr_t, dxferp), 16u);
    EXPECT_EQ(offsetof(sg_io_hdr_t, cmdp), 24u);
    EXPECT_EQ(offsetof(sg_io_hdr_t, sbp), 32u);
    EXPECT_EQ(offsetof(sg_io_hdr_t, timeout), 40u);
    EXPECT_EQ(offsetof(sg_io_hdr_t, flags), 44u);
    EXPECT_EQ(offsetof(sg_io_hdr_t, pack_id), 48u);
    // pack_id ends at 52; four bytes of padding put this pointer on an 8-byte boundary.
    EXPECT_EQ(offsetof(sg_io_hdr_t, usr_ptr), 56u);
    EXPECT_EQ(offsetof(sg_io_hdr_t, status), 64u);
    EXPECT_EQ(offsetof(sg_io_hdr_t, host_status), 68u);
    EXPECT_EQ(offsetof(sg_io_hdr_t, driver_status), 70u);
    EXPECT_EQ(offsetof(sg_io_hdr_t, resid), 72u);
    // info takes four bytes from 80, which ends the structure at the 88 checked above.
    EXPECT_EQ(offsetof(sg_io_hdr_t, info), 80u);
}

TEST(HidErrors, MapToWhatTheAnswerPollRetriesOrReports) {
    struct Case {
        int err;
        uint32_t code;
    } cases[] = {
        {ENODEV, dev::kErrDeviceNotConnected},
        {ESHUTDOWN, dev::kErrDeviceNotConnected},
        {ETIMEDOUT, dev::kErrSemTimeout},
        {EPIPE, dev::kErrGenFailure},
        {EPROTO, dev::kErrGenFailure},
        {EILSEQ, dev::kErrGenFailure},
        {EIO, dev::kErrGenFailure},
        {EINVAL, dev::kErrInvalidParameter},
        {EACCES, dev::kErrAccessDenied},
        {ENOTTY, dev::kErrNotSupported},
        {EBUSY, dev::kErrBusy},
        {ENOMEM, dev::kErrIoDevice},
    };
    // Several errnos share a code: EPIPE, EPROTO, EILSEQ and EIO all become kErrGenFailure, so a
    // caller cannot tell them apart.
    for (const Case& c : cases) EXPECT_EQ(real::HidErrorOf(c.err), c.code) << c.err;
    // Unplugging, time-outs and transfer failures are polled through; a
    // node that is not a HID device, or no permission, ends the exchange.
    for (int e : {ENODEV, ETIMEDOUT, EPIPE, EPROTO, EIO})
        EXPECT_TRUE(HidPollRetries(real::HidErrorOf(e))) << e;
    for (int e : {EACCES, ENOTTY, EBUSY, ENOMEM})
        EXPECT_FALSE(HidPollRetries(real::HidErrorOf(e))) << e;

    // ENODEV on open counts as a missing node, while the same errno from HidErrorOf means the
    // device is not connected.
    EXPECT_EQ(real::OpenErrorOf(ENOENT), dev::kErrFileNotFound);
    EXPECT_EQ(real::OpenErrorOf(ENODEV), dev::kErrFileNotFound);
    EXPECT_EQ(real::OpenErrorOf(EACCES), dev::kErrAccessDenied);
    EXPECT_EQ(real::OpenErrorOf(EPERM), dev::kErrAccessDenied);
    EXPECT_EQ(real::ScsiErrorOf(ENODEV), dev::kErrDeviceNotConnected);
    EXPECT_EQ(real::ScsiErrorOf(EACCES), dev::kErrAccessDenied);
    // An interrupted SG_IO is reported as an I/O device error, not a separate code.
    EXPECT_EQ(real::ScsiErrorOf(EINTR), dev::kErrIoDevice);
}

TEST(RealHid, FeatureReportsGoToTheKernelAsTheyStand) {
    auto io = std::make_shared<kv_test::FakeIo>();
    Bytes sent;
    int gets = 0;
    // Scripts the kernel: the set takes the whole report, and successive gets stall, answer short,
    // then report the device gone.
    io->on_ioctl = [&](unsigned long req, void* arg, int* err) -> int {
        auto* p = static_cast<uint8_t*>(arg);
        if (req == HIDIOCSFEATURE(512)) {
            sent.assign(p, p + 512);
            return 512;
        }
        if (req == HIDIOCGFEATURE(512)) {
            // The token's descriptor has no report ids, so byte 0 stays 0 and must reach the
            // kernel unchanged.
            EXPECT_EQ(p[0], 0);  // the report id asked for
            ++gets;
            if (gets == 1) {
                *err = EPIPE;  // not ready: the device stalls
                return -1;
            }
            if (gets == 2) {
                std::memcpy(p, "\0KVR\0\x02\x90\x00", 8);
                return 8;  // shorter than the report: the rest reads as zero
            }
            *err = ENODEV;
            return -1;
        }
        *err = EINVAL;
        return -1;
    };
    // The fake ignores the handle, so 7 only has to be passed through; the caps given here are
    // what GetCaps returns.
    real::RealHid hid(io, 7, dev::HidCaps{65, 65, 512}, true);
    dev::HidCaps caps;
    ASSERT_EQ(hid.GetCaps(&caps), dev::kOk);
    EXPECT_EQ(caps.feature_len, 512);

    Bytes report(512, 0);
    std::memcpy(report.data(), "\0KVS\0\x05\xB0\x84\x00\x00\x08", 11);
    ASSERT_EQ(hid.SetFeature(report.data(), report.size()), dev::kOk);
    // The kernel receives all 512 bytes, id byte included, exactly as the caller built them.
    EXPECT_EQ(sent, report);

    // Filling with 0xEE means any zero seen later was written by the code, not left over.
    Bytes got(512, 0xEE);
    got[0] = 0;
    // The stall's EPIPE becomes kErrGenFailure, one of the codes the answer poll tries again.
    EXPECT_EQ(hid.GetFeature(got.data(), got.size()), dev::kErrGenFailure);
    got.assign(512, 0xEE);
    got[0] = 0;
    ASSERT_EQ(hid.GetFeature(got.data(), got.size()), dev::kOk);
    EXPECT_EQ(Bytes(got.begin(), got.begin() + 8), (Bytes{0, 'K', 'V', 'R', 0, 2, 0x90, 0}));
    // The fake wrote only 8 bytes, so the zeros from here to byte 511 show that RealHid clears the
    // rest of the caller's buffer.
    EXPECT_EQ(got[8], 0);
    EXPECT_EQ(got[511], 0);
    // The third get fails with ENODEV, which maps to not connected.
    EXPECT_EQ(hid.GetFeature(got.data(), got.size()), dev::kErrDeviceNotConnected);

    // A report the kernel takes only in part is a failure.
    io->on_ioctl = [](unsigned long, void*, int*) { return 100; };
    // 100 of 512 bytes taken counts as a failure, not a partial success.
    EXPECT_EQ(hid.SetFeature(report.data(), report.size()), dev::kErrGenFailure);
    // Lengths the request cannot carry never reach the kernel.
    size_t before = io->requests.size();
    Bytes big(5000, 0);
    EXPECT_EQ(hid.SetFeature(big.data(), big.size()), dev::kErrInvalidParameter);
    EXPECT_EQ(hid.GetFeature(nullptr, 512), dev::kErrInvalidParameter);
    // An unchanged request count proves neither refused call issued an ioctl.
    EXPECT_EQ(io->requests.size(), before);

    // Without a readable report descriptor there are no capabilities.
    real::RealHid blind(io, 8, dev::HidCaps{}, false);
    // Constructed with false and empty caps, GetCaps refuses rather than reporting zero lengths.
    EXPECT_NE(blind.GetCaps(&caps), dev::kOk);
}

TEST(RealHid, FlushQueueDropsQueuedInputReports) {
    auto io = std::make_shared<kv_test::FakeIo>();
    int queued = 3;
    // Gives three 65-byte reports, then EAGAIN as an empty non-blocking queue would.
    io->on_read = [&](void*, size_t len, int* err) -> long {
        if (queued > 0) {
            --queued;
            return static_cast<long>(len < 65 ? len : 65);
        }
        *err = EAGAIN;
        return -1;
    };
    real::RealHid hid(io, 7, dev::HidCaps{65, 65, 512}, true);
    // FlushQueue reads until EAGAIN and treats that empty queue as success.
    EXPECT_EQ(hid.FlushQueue(), dev::kOk);
    EXPECT_EQ(queued, 0);
    io->on_read = [](void*, size_t, int* err) -> long {
        *err = ENODEV;
        return -1;
    };
    // Any other read error stops the flush and is mapped, here ENODEV to not connected.
    EXPECT_EQ(hid.FlushQueue(), dev::kErrDeviceNotConnected);
}

TEST(SgIo, RequestFieldsForEachPhase) {
    // Compared by pointer below: the header points at the caller's CDB and data rather than at
    // copies.
    const uint8_t* const cdb = kv_test::kTokenCdb;
    uint8_t data[272] = {0xB0, 0x84, 0x00, 0x00, 0x08};
    uint8_t sense[real::kSenseRoom];
    dev::ScsiRequest out = kv_test::TokenScsiOut(data, 5);
    // 100000 seconds times 1000 gives the 100000000 milliseconds checked below.
    out.timeout_s = 100000;
    sg_io_hdr_t h;
    real::FillSgIoHdr(out, sense, &h);
    EXPECT_EQ(h.interface_id, 'S');
    EXPECT_EQ(h.dxfer_direction, SG_DXFER_TO_DEV);
    EXPECT_EQ(h.cmd_len, 10);
    EXPECT_EQ(h.cmdp, cdb);
    EXPECT_EQ(h.dxferp, data);
    EXPECT_EQ(h.dxfer_len, 5u);
    EXPECT_EQ(h.mx_sb_len, 24);
    EXPECT_EQ(h.sbp, sense);
    EXPECT_EQ(h.iovec_count, 0);
    EXPECT_EQ(h.timeout, 100000000u);  // seconds, carried in milliseconds

    dev::ScsiRequest in = out;
    in.direction = dev::ScsiDirection::kIn;
    // For the data-in phase the length comes from transfer_len, not from the 5 bytes of the
    // data-out request.
    in.transfer_len = 256;
    real::FillSgIoHdr(in, sense, &h);
    EXPECT_EQ(h.dxfer_direction, SG_DXFER_FROM_DEV);
    EXPECT_EQ(h.dxfer_len, 256u);

    dev::ScsiRequest none = out;
    none.direction = dev::ScsiDirection::kNone;
    // 0xFFFFFFFF seconds times 1000 does not fit in 32 bits, so the millisecond field is held at
    // its maximum instead.
    none.timeout_s = 0xFFFFFFFFu;  // beyond the field: the longest wait it holds
    real::FillSgIoHdr(none, sense, &h);
    EXPECT_EQ(h.dxfer_direction, SG_DXFER_NONE);
    EXPECT_EQ(h.dxfer_len, 0u);
    // With no data phase, length and pointer are cleared even though the copied request still
    // carries a buffer.
    EXPECT_EQ(h.dxferp, nullptr);
    EXPECT_EQ(h.timeout, 0xFFFFFFFFu);
}

TEST(SgIo, OutcomesMapToDeviceResults) {
    struct Case {
        uint16_t host, driver;
        uint8_t status;
        int resid;
        uint32_t code;
        uint8_t scsi_status;
        uint32_t data_len;
    } cases[] = {
        {real::kDidOk, 0, 0, 0, dev::kOk, dev::kScsiGood, 256},
        {real::kDidOk, 0, 0, 253, dev::kOk, dev::kScsiGood, 3},
        {real::kDidOk, 0, 0, -4, dev::kOk, dev::kScsiGood, 0},  // nonsense residue: nothing
        {real::kDidOk, 0, 0, 900, dev::kOk, dev::kScsiGood, 0},
        {real::kDidOk, 0x08, 2, 256, dev::kOk, dev::kScsiCheckCondition, 0},  // sense data only
        {real::kDidNoConnect, 0, 0, 0, dev::kErrDeviceNotConnected, 0, 0},
        {real::kDidBadTarget, 0, 0, 0, dev::kErrDeviceNotConnected, 0, 0},
        {real::kDidTimeOut, 0, 0, 0, dev::kErrSemTimeout, 0, 0},
        {real::kDidBusBusy, 0, 0, 0, dev::kErrBusy, 0, 0},
        {real::kDidReset, 0, 0, 0, dev::kErrIoDevice, 0, 0},
        {real::kDidError, 0, 0, 0, dev::kErrIoDevice, 0, 0},
        {real::kDidOk, real::kDriverTimeout, 0, 0, dev::kErrSemTimeout, 0, 0},
        {real::kDidOk, 0x04, 0, 0, dev::kErrIoDevice, 0, 0},
    };
    for (const Case& c : cases) {
        sg_io_hdr_t h{};
        h.dxfer_direction = SG_DXFER_FROM_DEV;
        h.dxfer_len = 256;
        h.host_status = c.host;
        h.driver_status = c.driver;
        h.status = c.status;
        h.resid = c.resid;
        dev::ScsiRequest req;
        // 0x77 sentinels show that SgOutcome wrote the expected values rather than leaving them.
        req.scsi_status = 0x77;
        req.data_len = 0x77;
        ASSERT_EQ(real::SgOutcome(h, &req), c.code) << c.host << "/" << c.driver;
        // On a failure code the status and length fields are not checked.
        if (c.code != dev::kOk) continue;
        EXPECT_EQ(req.scsi_status, c.scsi_status);
        EXPECT_EQ(req.data_len, c.data_len) << c.resid;
    }
    // A data-out phase delivers nothing back.
    sg_io_hdr_t h{};
    h.dxfer_direction = SG_DXFER_TO_DEV;
    h.dxfer_len = 5;
    dev::ScsiRequest req;
    ASSERT_EQ(real::SgOutcome(h, &req), dev::kOk);
    // Only data-in phases report a length, so data_len is set to 0 here.
    EXPECT_EQ(req.data_len, 0u);
}

TEST(RealScsi, VendorCommandDataOutThenDataIn) {
    // A token behind SG_IO: the data-out phase takes the APDU, the data-in
    // phase returns [n][answer, SW1, SW2].
    auto io = std::make_shared<kv_test::FakeIo>();
    Bytes apdu_seen;
    std::vector<int> directions;
    io->on_ioctl = [&](unsigned long req, void* arg, int* err) -> int {
        if (req != SG_IO) {
            *err = ENOTTY;
            return -1;
        }
        auto* h = static_cast<sg_io_hdr_t*>(arg);
        directions.push_back(h->dxfer_direction);
        // The same ten-byte CDB goes out on both phases; only direction, length and buffer differ.
        EXPECT_EQ(Bytes(h->cmdp, h->cmdp + h->cmd_len),
                  (Bytes{0xFF, 0x4B, 0x56, 0x54, 0x4B, 0x02, 0, 0, 0, 0}));
        EXPECT_EQ(h->timeout, 100000000u);
        auto* d = static_cast<uint8_t*>(h->dxferp);
        if (h->dxfer_direction == SG_DXFER_TO_DEV) {
            apdu_seen.assign(d, d + h->dxfer_len);
        } else {
            const uint8_t answer[] = {4, 0x12, 0x34, 0x90, 0x00};
            std::memcpy(d, answer, sizeof answer);
            // resid = 256 - 5 = 251, so the request below sees data_len 5.
            h->resid = static_cast<int>(h->dxfer_len - sizeof answer);
        }
        return 0;
    };
    real::RealScsi scsi(io, 9);
    uint8_t data[272] = {0xB0, 0x84, 0x00, 0x00, 0x02};
    dev::ScsiRequest out = kv_test::TokenScsiOut(data, 5);
    out.timeout_s = 100000;
    ASSERT_EQ(scsi.PassThrough(&out), dev::kOk);
    EXPECT_EQ(out.scsi_status, dev::kScsiGood);
    dev::ScsiRequest in = out;
    in.direction = dev::ScsiDirection::kIn;
    in.transfer_len = 256;
    ASSERT_EQ(scsi.PassThrough(&in), dev::kOk);
    EXPECT_EQ(in.data_len, 5u);
    // The answer lands in the same data array, since the data-in request is copied from the
    // data-out one and keeps its buffer pointer.
    EXPECT_EQ(data[0], 4);
    EXPECT_EQ(data[3], 0x90);
    EXPECT_EQ(apdu_seen, (Bytes{0xB0, 0x84, 0x00, 0x00, 0x02}));
    EXPECT_EQ(directions, (std::vector<int>{SG_DXFER_TO_DEV, SG_DXFER_FROM_DEV}));

    // The token pulled out mid-exchange; malformed requests never reach the kernel.
    io->on_ioctl = [](unsigned long, void*, int* err) {
        *err = ENODEV;
        return -1;
    };
    EXPECT_EQ(scsi.PassThrough(&in), dev::kErrDeviceNotConnected);
    size_t before = io->requests.size();
    dev::ScsiRequest bad = in;
    // A CDB longer than 16 bytes is refused before any ioctl.
    bad.cdb_len = 17;
    EXPECT_EQ(scsi.PassThrough(&bad), dev::kErrInvalidParameter);
    bad = in;
    bad.data = nullptr;
    EXPECT_EQ(scsi.PassThrough(&bad), dev::kErrInvalidParameter);
    // Neither malformed request added to the fake's request log.
    EXPECT_EQ(io->requests.size(), before);
}
