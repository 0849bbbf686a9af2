/*
 * Speaks a simulated token's message protocol over a connected SOCK_SEQPACKET socket, one request
 * packet answered by one reply packet. SeqPacketChannel owns the fd, bounds the wait for each
 * reply and marks itself broken once a late reply could pair with the wrong request. SockHid and
 * SockScsi encode feature reports and SCSI commands as one-letter-tagged messages with
 * little-endian length fields and decode the status-first replies.
 */
#include "platform/device/sim_sockets.h"

#include <errno.h>
#include <poll.h>
#include <sys/time.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>

#include "platform/eintr.h"

namespace kv::plat::dev::sim {
namespace {

// A simulator answers at once; this only bounds a hung peer.
constexpr int kReplyLimitMs = 10000;
// Largest request sent; SockScsi's transfer limit leaves room for its header within it.
constexpr size_t kMaxMessage = 65536;

// Little-endian: PutU16(v, 0x1234) appends 0x34 then 0x12.
void PutU16(std::vector<uint8_t>* v, uint32_t x) {
    v->push_back(static_cast<uint8_t>(x));
    v->push_back(static_cast<uint8_t>(x >> 8));
}
void PutU32(std::vector<uint8_t>* v, uint32_t x) {
    for (int i = 0; i < 4; ++i) v->push_back(static_cast<uint8_t>(x >> (8 * i)));
}
uint32_t GetU16(const uint8_t* p) { return p[0] | (uint32_t{p[1]} << 8); }
uint32_t GetU32(const uint8_t* p) {
    return p[0] | (uint32_t{p[1]} << 8) | (uint32_t{p[2]} << 16) | (uint32_t{p[3]} << 24);
}

}  // namespace

SeqPacketChannel::SeqPacketChannel(int fd) : fd_(fd) {
    // The reply limit rides on the socket, so that a round trip costs one
    // send and one receive (no poll before each receive).
    if (fd_ >= 0) {
        // 10000 ms becomes 10 s and 0 us.
        timeval limit{kReplyLimitMs / 1000, (kReplyLimitMs % 1000) * 1000};
        // If the limit cannot be set, Exchange polls for each reply instead.
        if (::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit) != 0) timed_ = false;
    }
}

SeqPacketChannel::~SeqPacketChannel() {
    if (fd_ >= 0) ::close(fd_);
}

uint32_t SeqPacketChannel::Exchange(const std::vector<uint8_t>& request,
                                    std::vector<uint8_t>* reply, size_t max_reply) {
    // Once broken, a channel refuses every later exchange; a new connection is needed.
    if (broken_ || fd_ < 0) return kErrDeviceNotConnected;
    if (request.size() > kMaxMessage) return kErrInvalidParameter;
    ssize_t n =
        RetryOnEintr([&] { return ::send(fd_, request.data(), request.size(), MSG_NOSIGNAL); });
    if (n < 0) {
        broken_ = (errno == EPIPE || errno == ECONNRESET || errno == ENOTCONN);
        return broken_ ? kErrDeviceNotConnected : kErrGenFailure;
    }
    if (!timed_) {
        pollfd p{fd_, POLLIN, 0};
        const int r = RetryOnEintr([&] { return ::poll(&p, 1, kReplyLimitMs); });
        if (r == 0) {
            // A late reply would pair with the next request: the channel is spent.
            broken_ = true;
            return kErrSemTimeout;
        }
        if (r < 0) return kErrGenFailure;
    }
    // One byte more than allowed, and MSG_TRUNC makes recv report the packet's full length, so a
    // reply longer than max_reply shows as n > max_reply; the whole packet is consumed either way,
    // so the channel stays paired and is not marked broken.
    reply->resize(max_reply + 1);
    n = RetryOnEintr([&] { return ::recv(fd_, reply->data(), reply->size(), MSG_TRUNC); });
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
        // No reply within the limit; a late one would pair with the next request.
        broken_ = true;
        return kErrSemTimeout;
    }
    // A zero-byte receive is taken as the peer having closed.
    if (n == 0 || (n < 0 && (errno == ECONNRESET || errno == EPIPE || errno == ENOTCONN))) {
        broken_ = true;
        return kErrDeviceNotConnected;
    }
    if (n < 0) return kErrGenFailure;
    if (static_cast<size_t>(n) > max_reply) return kErrIoDevice;  // oversize reply
    reply->resize(static_cast<size_t>(n));
    return kOk;
}

uint32_t SockHid::GetCaps(HidCaps* caps) {
    std::vector<uint8_t> reply;
    // Reply: status byte 0, then the input, output and feature report lengths as three
    // little-endian 16-bit values, 7 bytes in all.
    uint32_t rc = ch_.Exchange({'I'}, &reply, 16);
    if (rc != kOk) return rc;
    if (reply.size() != 7 || reply[0] != 0) return kErrGenFailure;
    caps->input_len = static_cast<uint16_t>(GetU16(&reply[1]));
    caps->output_len = static_cast<uint16_t>(GetU16(&reply[3]));
    caps->feature_len = static_cast<uint16_t>(GetU16(&reply[5]));
    return kOk;
}

uint32_t SockHid::SetFeature(const uint8_t* report, size_t len) {
    if (report == nullptr || len == 0 || len > 0xFFFF) return kErrInvalidParameter;
    std::vector<uint8_t> req;
    req.reserve(len + 1);
    // Request: 'S' followed by the report as is; the reply is a single status byte, where 1 means
    // the simulator rejected the length.
    req.push_back('S');
    req.insert(req.end(), report, report + len);
    std::vector<uint8_t> reply;
    uint32_t rc = ch_.Exchange(req, &reply, 16);
    if (rc != kOk) return rc;
    if (reply.size() != 1) return kErrGenFailure;
    switch (reply[0]) {
        case 0:
            return kOk;
        case 1:
            return kErrBadLength;
        default:
            return kErrGenFailure;
    }
}

uint32_t SockHid::GetFeature(uint8_t* report, size_t len) {
    if (report == nullptr || len == 0 || len > 0xFFFF) return kErrInvalidParameter;
    std::vector<uint8_t> req{'G'};
    // Example: len 65 sends 'G', 0x41, 0x00 and expects 66 bytes back, status 0 then exactly 65
    // report bytes.
    PutU16(&req, static_cast<uint32_t>(len));
    std::vector<uint8_t> reply;
    uint32_t rc = ch_.Exchange(req, &reply, len + 1);
    if (rc != kOk) return rc;
    if (reply.empty() || reply[0] != 0) return kErrGenFailure;
    if (reply.size() != len + 1) return kErrBadLength;
    std::memcpy(report, reply.data() + 1, len);
    return kOk;
}

uint32_t SockScsi::PassThrough(ScsiRequest* req) {
    if (req->cdb == nullptr || req->cdb_len == 0 || req->cdb_len > 16) return kErrInvalidParameter;
    if (req->direction != ScsiDirection::kNone && req->data == nullptr && req->transfer_len > 0)
        return kErrInvalidParameter;
    // Keeps the message within kMaxMessage: the header is at most 23 bytes (tag, length, 16-byte
    // CDB, direction, 4-byte transfer), so 65504 data bytes give 65527.
    if (req->transfer_len > kMaxMessage - 32) return kErrInvalidParameter;
    std::vector<uint8_t> msg{'X', req->cdb_len};
    msg.insert(msg.end(), req->cdb, req->cdb + req->cdb_len);
    msg.push_back(static_cast<uint8_t>(req->direction));
    // A command without data always announces a transfer of 0, whatever transfer_len holds.
    uint32_t transfer = req->direction == ScsiDirection::kNone ? 0 : req->transfer_len;
    PutU32(&msg, transfer);
    if (req->direction == ScsiDirection::kOut)
        msg.insert(msg.end(), req->data, req->data + transfer);
    std::vector<uint8_t> reply;
    // Reply: SCSI status byte, little-endian 32-bit data length, then the data, which only a
    // data-in command may carry; a 256-byte data-in allows 261 bytes.
    size_t max_reply = 5 + (req->direction == ScsiDirection::kIn ? transfer : 0);
    uint32_t rc = ch_.Exchange(msg, &reply, max_reply);
    if (rc != kOk) return rc;
    if (reply.size() < 5) return kErrIoDevice;
    uint32_t data_len = GetU32(&reply[1]);
    // The device may claim no more than was asked for and must deliver what it claims.
    if (data_len > transfer || reply.size() != 5 + static_cast<size_t>(data_len))
        return kErrIoDevice;
    if (req->direction != ScsiDirection::kIn && data_len != 0) return kErrIoDevice;
    if (data_len > 0) std::memcpy(req->data, reply.data() + 5, data_len);
    // scsi_status and data_len are written only after every check passed; on an error the request
    // keeps its earlier values.
    req->scsi_status = reply[0];
    req->data_len = data_len;
    return kOk;
}

}  // namespace kv::plat::dev::sim
