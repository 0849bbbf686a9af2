/*
 * Carries one command APDU to a token over SCSI pass-through in two phases on a single stack
 * buffer. TokenScsiExchange checks the arguments and copies the command in, Exchange runs the
 * data-out and data-in phases and repacks the answer, and the buffer is wiped afterwards.
 */
#include "platform/device/scsi_apdu.h"

#include <cstring>

#include "platform/memory.h"

namespace kv::plat::dev {

namespace {

uint32_t Exchange(ScsiDevice* device, uint8_t* data, uint32_t n, uint8_t* answer, uint32_t room,
                  uint32_t* pLen) {
    ScsiRequest out;
    out.cdb = kTokenVendorCdb;
    out.cdb_len = sizeof kTokenVendorCdb;
    out.direction = ScsiDirection::kOut;
    out.data = data;
    out.transfer_len = n;
    out.timeout_s = kTokenScsiTimeout;
    uint32_t err = device->PassThrough(&out);
    if (err != kOk) return err;
    if (out.scsi_status != kScsiGood) return kErrIoDevice;

    // The data-in phase reuses the CDB and the same buffer, so the answer overwrites the command
    // in data; data_len starts at zero for the device to fill in.
    ScsiRequest in = out;
    in.direction = ScsiDirection::kIn;
    in.transfer_len = kTokenScsiAnswerLen;
    in.data_len = 0;
    err = device->PassThrough(&in);
    if (err != kOk) return err;
    if (in.scsi_status != kScsiGood || in.data_len < 1) return kErrIoDevice;
    // The length byte counts itself, hence len + 1. Example: 256 bytes delivered with data[0] = 4
    // passes when room is at least 6, giving answer [0][4][4 bytes] and *pLen = 6.
    const uint32_t len = data[0];
    // The token's length byte must not reach past what it delivered, and the
    // answer holds at least the status word.
    if (len < 2 || len + 1 > in.data_len || len + 2 > room) return kErrBadLength;
    answer[0] = 0;
    answer[1] = static_cast<uint8_t>(len);
    std::memcpy(answer + 2, data + 1, len);
    *pLen = len + 2;
    return kOk;
}

}  // namespace

uint32_t TokenScsiExchange(ScsiDevice* device, const uint8_t* apdu, uint32_t n, uint8_t* answer,
                           uint32_t room, uint32_t* pLen) {
    if (device == nullptr || apdu == nullptr || answer == nullptr || pLen == nullptr)
        return kErrBadLength;
    // The 272-byte buffer must hold the command and, later, the 256-byte answer.
    if (n == 0 || n > kTokenScsiBuffer) return kErrBadLength;
    uint8_t data[kTokenScsiBuffer] = {};
    std::memcpy(data, apdu, n);
    const uint32_t err = Exchange(device, data, n, answer, room, pLen);
    // Runs after every outcome of Exchange, success or error.
    SecureWipe(data, sizeof data);
    return err;
}

}  // namespace kv::plat::dev
