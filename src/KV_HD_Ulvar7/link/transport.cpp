// HID and mass-storage transports: one command APDU and its answer.
//
// HID: the command travels in a feature report [0]["KVS"][len BE][APDU]; the
// answer is polled with GetFeature until a report opens with "KVR".
// Mass storage: the vendor CDB FF 4B 56 54 4B 02 with a data-out phase (the
// APDU) and a data-in phase of 256 bytes ([n][answer data, SW1, SW2]).
#include <cstring>

#include "KV_HD_Ulvar7/link/internal.h"
#include "KV_HD_Ulvar7/trace.h"
#include "platform/clock.h"
#include "platform/device/scsi_apdu.h"
#include "platform/waits.h"

namespace dev = kv::plat::dev;
using namespace uklr;

namespace {

// The error codes the GetFeature poll in uk_HidRead treats as passing: on these it asks again at
// once, bounded only by the answer timeout, while any other code ends the read.
bool Retried(uint32_t err) {
    return err == dev::kErrFileNotFound || err == dev::kErrGenFailure ||
           err == dev::kErrInvalidParameter || err == dev::kErrSemTimeout ||
           err == dev::kErrDeviceNotConnected;
}

}  // namespace

// On success, the HID device handle and its three report lengths are stored in *t. On either
// failure path, *t is left untouched. A feature length outside 8..kMaxHidReport is refused, so
// later reads and writes can index report[5] and always send or fetch exactly feature_len bytes.
uint32_t usb_hid_OpenToken(const char* path, UkTransport* t) {
    uktrace::Debug("usb_hid_OpenToken Start......\n");
    std::unique_ptr<dev::HidDevice> hid;
    uint32_t err = dev::Registry().OpenHid(path, &hid);
    if (err != dev::kOk) {
        uktrace::Write("---->CreateFile. Error code is ");
        uktrace::WriteCode(err);
        return UKLR_DEV_OPEN;
    }
    dev::HidCaps caps;
    err = hid->GetCaps(&caps);
    // Every report must hold the 6-byte header and fit the report buffer.
    if (err == dev::kOk && (caps.feature_len < 8 || caps.feature_len > kMaxHidReport))
        err = dev::kErrBadLength;
    if (err != dev::kOk) {
        uktrace::Write("---->HidP_GetCaps. Error code is ");
        uktrace::WriteCode(err);
        return UKLR_DEV_OPEN;
    }
    t->hid = std::move(hid);
    t->input_len = caps.input_len;
    t->output_len = caps.output_len;
    t->feature_len = caps.feature_len;
    uktrace::Debug("usb_hid_OpenToken End......\n");
    return UKLR_OK;
}

// The report is zero-filled, so the bytes after the APDU go out as zeros, and it is wiped on
// return. For example, n = 5 with feature_len = 64 gives 00 'K' 'V' 'S' 00 05, then the five APDU
// bytes, then 53 zeros.
uint32_t uk_HidWrite(UkTransport* t, const uint8_t* apdu, uint32_t n) {
    uint8_t report[kMaxHidReport] = {};
    UkWipeOnExit wipe{report, sizeof report};
    if (static_cast<size_t>(n) + 6 > t->feature_len) {
        uktrace::Write("---->HidD_SetFeature Error.Code is ");
        uktrace::WriteCode(dev::kErrBadLength);
        return UKLR_DEV_SEND;
    }
    report[0] = 0;
    report[1] = 'K';
    report[2] = 'V';
    report[3] = 'S';
    report[4] = static_cast<uint8_t>(n >> 8);
    report[5] = static_cast<uint8_t>(n);
    std::memcpy(report + 6, apdu, n);
    // The device's queue is flushed before the command is sent; a flush failure aborts the send.
    uint32_t err = t->hid->FlushQueue();
    if (err != dev::kOk) {
        uktrace::Write("---->HidD_FlushQueue Error.Code is ");
        uktrace::WriteCode(err);
        return UKLR_DEV_SEND;
    }
    // The full feature_len is sent, not n + 6, because the report is fixed size.
    err = t->hid->SetFeature(report, t->feature_len);
    if (err != dev::kOk) {
        uktrace::Write("---->HidD_SetFeature Error.Code is ");
        uktrace::WriteCode(err);
        return UKLR_DEV_SEND;
    }
    return UKLR_OK;
}

// Polls feature reports until one starts with "KVR" or the time limit passes. The copy starts at
// the two length bytes: with len = 4, answer receives 00 04 plus four bytes, and *pLen is 6.
uint32_t uk_HidRead(UkTransport* t, uint8_t* answer, uint32_t room, uint32_t* pLen) {
    const uint32_t limit = kv::plat::WaitMs(kv::plat::kHidAnswerTimeoutMs);
    const uint32_t pause = kv::plat::WaitMs(kv::plat::kHidPollPauseMs);
    const uint32_t start = kv::plat::TickCount();
    uint8_t report[kMaxHidReport];
    UkWipeOnExit wipe{report, sizeof report};
    // Unsigned subtraction keeps the elapsed time correct when the tick counter wraps.
    while (static_cast<uint32_t>(kv::plat::TickCount() - start) <= limit) {
        // Byte 0 is the report ID, reset before each GetFeature because the buffer is reused.
        report[0] = 0;
        uint32_t err = t->hid->GetFeature(report, t->feature_len);
        if (err != dev::kOk) {
            if (Retried(err)) {
                kv::plat::SleepMs(0);  // again at once; only yields the processor
                continue;
            }
            uktrace::Write("---->HidD_GetFeature Error.Code is ");
            uktrace::WriteCode(err);
            return UKLR_DEV_RECV;
        }
        // A report without "KVR" means no answer yet, so the loop pauses for `pause` and polls
        // again.
        if (report[1] == 'K' && report[2] == 'V' && report[3] == 'R') {
            uint32_t len = (uint32_t{report[4]} << 8) | report[5];
            // The answer must lie inside the report and hold at least the status word.
            if (len < 2 || len + 6 > t->feature_len || len + 2 > room) {
                uktrace::Write("---->HID answer length is ");
                uktrace::WriteCode(len);
                return UKLR_DEV_RECV;
            }
            std::memcpy(answer, report + 4, len + 2);
            *pLen = len + 2;
            return UKLR_OK;
        }
        kv::plat::SleepMs(pause);
    }
    uktrace::Write("---->Now Timeout is ");
    uktrace::WriteCode(limit / 1000);
    return UKLR_DEV_RECV;
}

// Tries direct SCSI access first and falls back to the relay only if that fails; mass_mode records
// which path succeeded. When both fail, the error traced is the one from the direct open.
uint32_t usb_mass_OpenToken(const char* path, UkTransport* t) {
    uktrace::Debug("usb_mass_OpenToken Start......\n");
    std::unique_ptr<dev::ScsiDevice> scsi;
    uint32_t err = dev::Registry().OpenScsi(path, &scsi);
    if (err == dev::kOk) {
        t->scsi = std::move(scsi);
        t->mass_mode = kMassModeDirect;
    } else {
        uint64_t handle = 0, connection = 0;
        if (uk_srv_Openfile(path, &handle, &connection) != UKLR_OK) {
            uktrace::Write("---->CreateFile Error.Code is ");
            uktrace::WriteCode(err);
            return UKLR_DEV_OPEN;
        }
        t->relay_handle = handle;
        t->relay_connection = connection;
        t->mass_mode = kMassModeRelay;
    }
    uktrace::Debug("usb_mass_OpenToken End......\n");
    return UKLR_OK;
}

// Exchanges one APDU through the given SCSI device. It does not consult mass_mode, so the caller
// must pass the device opened in direct mode.
uint32_t Mass_SendAPDU(dev::ScsiDevice* device, const uint8_t* apdu, uint32_t n, uint8_t* answer,
                       uint32_t room, uint32_t* pLen) {
    return dev::TokenScsiExchange(device, apdu, n, answer, room, pLen);
}
