/*
 * Builds and sends the simulator's wire messages from the test's side: hex text conversion,
 * two-key triple DES and secure-messaging wrapping, and exchanges over a Conn packet socket. A HID
 * exchange is one SetFeature ('S') carrying a "KVS" report, followed by GetFeature ('G') polls
 * until a "KVR" report arrives. A SCSI exchange is two 'X' requests with the vendor CDB, data-out
 * and then data-in. A failed phase gives nullopt.
 */
#include "client.h"

#include <cstdio>

#include <gtest/gtest.h>

#include "common/crypto/des.h"

namespace kv::sim::test {

Bytes hex(const std::string& text) {
    Bytes out;
    // Characters that are not hex digits are skipped, so spaces are allowed; an odd trailing digit
    // is dropped ("B0 6" gives B0).
    int nibble = -1;
    for (char c : text) {
        int d = (c >= '0' && c <= '9')   ? c - '0'
                : (c >= 'a' && c <= 'f') ? c - 'a' + 10
                : (c >= 'A' && c <= 'F') ? c - 'A' + 10
                                         : -1;
        if (d < 0) continue;
        if (nibble < 0)
            nibble = d;
        else {
            out.push_back(uint8_t(nibble << 4 | d));
            nibble = -1;
        }
    }
    return out;
}

std::string hexText(const Bytes& b) {
    std::string s;
    char buf[4];
    for (size_t i = 0; i < b.size(); ++i) {
        std::snprintf(buf, sizeof buf, i ? " %02X" : "%02X", b[i]);
        s += buf;
    }
    return s;
}

Bytes cat(Bytes a, const Bytes& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

Bytes ede2(const Bytes& key, const Bytes& in, bool encrypt) {
    Des3Ctx ctx;
    Bytes out(in.size());
    EXPECT_EQ(key.size(), 16u);
    EXPECT_EQ(in.size() % 8, 0u);
    // The EXPECTs record the failure, and the caller then gets zeros of the input's length.
    if (key.size() != 16 || in.size() % 8 != 0) return out;
    EXPECT_EQ(des3key(&ctx, encrypt ? CIPHER_ENCRYPT : CIPHER_DECRYPT, key.data(), CIPHER_MODE_ECB,
                      nullptr),
              0u);
    EXPECT_EQ(encrypt ? des3_enc(&ctx, in.data(), in.size(), out.data())
                      : des3_dec(&ctx, in.data(), in.size(), out.data()),
              0u);
    return out;
}

Bytes secureCommand(const Bytes& sessionKey, const std::string& header, const Bytes& data) {
    // The body is a length byte and the data, padded with 80 then zeros only when it is not
    // already a multiple of 8. Six data bytes give a 7-byte body, padded to 8; seven give 8 and no
    // padding. The plain length is sent before the ciphertext.
    Bytes body = cat({uint8_t(data.size())}, data);
    if (body.size() % 8) {
        body.push_back(0x80);
        while (body.size() % 8) body.push_back(0);
    }
    return cat(cat(hex(header), {uint8_t(body.size())}), ede2(sessionKey, body, true));
}

std::optional<Bytes> Conn::call(const Bytes& msg) {
    if (fd_ < 0 || !os::sendPacket(fd_, msg.data(), msg.size())) return std::nullopt;
    Bytes reply;
    if (os::recvPacket(fd_, reply) <= 0) return std::nullopt;
    return reply;
}

Bytes hidCommandReport(const Bytes& apdu) {
    // Byte 0 stays 0, bytes 1–3 hold "KVS", bytes 4–5 hold the APDU length big-endian, and the
    // APDU starts at byte 6.
    Bytes r(512, 0);
    r[1] = 'K';
    r[2] = 'V';
    r[3] = 'S';
    r[4] = uint8_t(apdu.size() >> 8);
    r[5] = uint8_t(apdu.size());
    std::copy(apdu.begin(), apdu.end(), r.begin() + 6);
    return r;
}

int hidSet(Conn& c, const Bytes& report) {
    Bytes msg{'S'};
    msg.insert(msg.end(), report.begin(), report.end());
    auto r = c.call(msg);
    if (!r || r->size() != 1) return -1;
    return (*r)[0];
}

std::optional<Bytes> hidGet(Conn& c, uint16_t len) {
    // The requested length goes low byte first.
    return c.call(Bytes{'G', uint8_t(len), uint8_t(len >> 8)});
}

std::optional<Bytes> hidExchange(Conn& c, const Bytes& apdu, int* polls, int maxPolls) {
    if (hidSet(c, hidCommandReport(apdu)) != 0) return std::nullopt;
    for (int i = 1; i <= maxPolls; ++i) {
        auto r = hidGet(c);
        // The reply is a status byte followed by the 512-byte report, so rep indexes the report
        // itself.
        if (!r || r->size() != 513 || (*r)[0] != 0) return std::nullopt;
        const uint8_t* rep = r->data() + 1;
        if (rep[1] == 'K' && rep[2] == 'V' && rep[3] == 'R') {
            if (polls) *polls = i;
            size_t len = size_t(rep[4]) << 8 | rep[5];
            // The stated length must fit in the report after its 6-byte header.
            if (len + 6 > 512) return std::nullopt;
            return Bytes(rep + 6, rep + 6 + len);
        }
    }
    return std::nullopt;
}

const Bytes& vendorCdb() {
    static const Bytes cdb = hex("FF 4B 56 54 4B 02 00 00 00 00");
    return cdb;
}

Bytes scsiRequest(const Bytes& cdb, uint8_t direction, uint32_t transfer, const Bytes& out) {
    Bytes m;
    m.reserve(7 + cdb.size() + out.size());
    m.push_back('X');
    m.push_back(uint8_t(cdb.size()));
    m.insert(m.end(), cdb.begin(), cdb.end());
    m.push_back(direction);
    // The transfer length is written little-endian.
    for (int i = 0; i < 4; ++i) m.push_back(uint8_t(transfer >> (8 * i)));
    m.insert(m.end(), out.begin(), out.end());
    return m;
}

std::optional<Bytes> scsiExchange(Conn& c, const Bytes& apdu) {
    auto w = c.call(scsiRequest(vendorCdb(), 1, uint32_t(apdu.size()), apdu));
    // The data-out reply must be exactly 5 bytes with status 0.
    if (!w || w->size() != 5 || (*w)[0] != 0) return std::nullopt;
    auto r = c.call(scsiRequest(vendorCdb(), 2, 256));
    if (!r || r->size() < 5 || (*r)[0] != 0) return std::nullopt;
    uint32_t n = uint32_t((*r)[1]) | uint32_t((*r)[2]) << 8 | uint32_t((*r)[3]) << 16 |
                 uint32_t((*r)[4]) << 24;
    // The little-endian count in bytes 1–4 must equal the bytes after the 5-byte header, and only
    // those bytes are returned.
    if (n != r->size() - 5) return std::nullopt;
    return Bytes(r->begin() + 5, r->end());
}

}  // namespace kv::sim::test
