// The relay record codec: requests as the client writes them and the service
// reads them, answers as the service writes them and the client reads them,
// and the bounds on every length.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "common/relay_record.h"

namespace {

using Bytes = std::vector<uint8_t>;

// Each object name is the given relay name behind a "Global\" prefix with a suffix per object
// kind, and the file name puts a per-kind prefix in place of "Global\", so the socket and the
// instance lock never share a file.
TEST(RelayRecord, ObjectNames) {
    EXPECT_EQ(RelayObjectName("Tovren_Kalvio", RelayObject::Socket),
              "Global\\Tovren_Kalvio_SRV_SOCKET_X64");
    EXPECT_EQ(RelayObjectName("Tovren_Kalvio", RelayObject::InstanceLock),
              "Global\\Tovren_Kalvio_SRV_INSTANCE_X64");
    EXPECT_EQ(RelayObjectFile("Tovren_Kalvio", RelayObject::Socket),
              "kvsoft.k.Tovren_Kalvio_SRV_SOCKET_X64");
    EXPECT_EQ(RelayObjectFile("Tovren_Kalvio", RelayObject::InstanceLock),
              "kvsoft.l.Tovren_Kalvio_SRV_INSTANCE_X64");
}

TEST(RelayRecord, RequestsRoundTrip) {
    // Zero-filled and sized like the mapping, so every read below stays inside the buffer whatever
    // a length field claims.
    uint8_t rec[kRelayMappingSize] = {};
    uint8_t payload[300];

    // Open: path length with its NUL, then the path.
    const std::string path =
        "\\\\?\\usbstor#cdrom&ven_kalvio#1&0#{53f56308-b6bf-11d0-94f2-00a0c91efb8b}";
    uint32_t n = RelayPayload_OpenFile(path.c_str(), payload, sizeof payload);
    // The open payload is a 4-byte path length that counts the NUL, then the path and its NUL.
    ASSERT_EQ(n, 4 + path.size() + 1);
    // A request record is a 4-byte length field, a 4-byte code, then the payload, so the writer
    // reports 8 + n bytes.
    ASSERT_EQ(RelayRecord_WriteRequest(rec, sizeof rec, SRV_OPENFILE, payload, n), 8 + n);
    // The length field counts the code and the payload but not itself: n + 4.
    EXPECT_EQ(RelayGetU32(rec), n + 4);
    EXPECT_EQ(RelayGetU32(rec + 4), SRV_OPENFILE);
    RelayRequest r = RelayRecord_ReadRequest(rec, sizeof rec);
    ASSERT_TRUE(r.lengthOk);
    std::string got;
    ASSERT_TRUE(RelayRequest_OpenFile(r, &got));
    EXPECT_EQ(got, path);

    // APDU: handle, length, bytes.
    const uint8_t apdu[5] = {0xB0, 0x61, 0x00, 0x00, 0x30};
    // The payload is an 8-byte handle, a 4-byte APDU length and the APDU: 8 + 4 + 5 = 17.
    n = RelayPayload_SendApdu(0x0102030405060708ull, apdu, 5, payload, sizeof payload);
    ASSERT_EQ(n, 17u);
    ASSERT_NE(RelayRecord_WriteRequest(rec, sizeof rec, SRV_SENDAPDU, payload, n), 0u);
    // The handle's lowest byte comes first, right after the length field and the code.
    EXPECT_EQ(rec[8], 0x08);  // little-endian handle at offset 8
    // The APDU length sits after the 8-byte header and the 8-byte handle.
    EXPECT_EQ(RelayGetU32(rec + 16), 5u);
    r = RelayRecord_ReadRequest(rec, sizeof rec);
    uint64_t h = 0;
    const uint8_t* a = nullptr;
    uint32_t an = 0;
    ASSERT_TRUE(RelayRequest_SendApdu(r, &h, &a, &an));
    EXPECT_EQ(h, 0x0102030405060708ull);
    ASSERT_EQ(an, 5u);
    EXPECT_EQ(std::memcmp(a, apdu, 5), 0);

    // Close: the handle.
    n = RelayPayload_Handle(77, payload, sizeof payload);
    ASSERT_NE(RelayRecord_WriteRequest(rec, sizeof rec, SRV_CLOSEDEVICE, payload, n), 0u);
    // 4 bytes of code plus the 8-byte handle.
    EXPECT_EQ(RelayGetU32(rec), 12u);
    r = RelayRecord_ReadRequest(rec, sizeof rec);
    ASSERT_TRUE(RelayRequest_Handle(r, &h));
    EXPECT_EQ(h, 77u);
}

TEST(RelayRecord, ClientRefusesOversizedInput) {
    uint8_t payload[kRelayMappingSize];
    // kRelayMaxPath - 1 characters plus the NUL is the longest path accepted; one more character
    // makes the payload writer return 0.
    std::string longest(kRelayMaxPath - 1, 'a');
    EXPECT_NE(RelayPayload_OpenFile(longest.c_str(), payload, sizeof payload), 0u);
    std::string tooLong(kRelayMaxPath, 'a');
    EXPECT_EQ(RelayPayload_OpenFile(tooLong.c_str(), payload, sizeof payload), 0u);
    uint8_t apdu[kRelayMaxApdu + 1] = {};
    EXPECT_NE(RelayPayload_SendApdu(1, apdu, kRelayMaxApdu, payload, sizeof payload), 0u);
    EXPECT_EQ(RelayPayload_SendApdu(1, apdu, kRelayMaxApdu + 1, payload, sizeof payload), 0u);
    // An empty APDU is refused like an oversized one.
    EXPECT_EQ(RelayPayload_SendApdu(1, apdu, 0, payload, sizeof payload), 0u);
    uint8_t rec[kRelayMappingSize];
    // The writer caps the payload at kRelayMaxRequestPayload for any code; 9 is a code the service
    // does not know, so the cap does not depend on it.
    EXPECT_NE(RelayRecord_WriteRequest(rec, sizeof rec, 9, payload, kRelayMaxRequestPayload), 0u);
    EXPECT_EQ(RelayRecord_WriteRequest(rec, sizeof rec, 9, payload, kRelayMaxRequestPayload + 1),
              0u);
}

// A request record from raw fields: length field, code, payload bytes.
Bytes Record(uint32_t length, uint32_t code, const Bytes& payload) {
    // Builds a whole mapping-sized record from raw fields, so a length field can claim more than
    // the payload gives while reads still stay in the buffer.
    Bytes r(kRelayMappingSize, 0);
    RelayPutU32(r.data(), length);
    RelayPutU32(r.data() + 4, code);
    // A payload longer than the space after the 8-byte header is cut short.
    std::memcpy(r.data() + 8, payload.data(), std::min(payload.size(), r.size() - 8));
    return r;
}

// The four little-endian bytes of v, as RelayPutU32 writes them.
Bytes U32(uint32_t v) {
    Bytes b(4);
    RelayPutU32(b.data(), v);
    return b;
}

// Joins the parts in order into one byte vector.
Bytes Cat(std::initializer_list<Bytes> parts) {
    Bytes out;
    for (const Bytes& p : parts) out.insert(out.end(), p.begin(), p.end());
    return out;
}

// Each case spoils one field of the well-formed record, where 4 + 8 is the code, the 4-byte path
// length and the four bytes "abc" with its NUL.
TEST(RelayRecord, ServiceRefusesMalformedOpen) {
    const Bytes path = {'a', 'b', 'c', 0};
    struct Case {
        const char* name;
        Bytes rec;
        bool ok;
    } cases[] = {
        {"well-formed", Record(4 + 8, SRV_OPENFILE, Cat({U32(4), path})), true},
        {"length field below 4", Record(3, SRV_OPENFILE, Cat({U32(4), path})), false},
        {"length field past the mapping", Record(4093, SRV_OPENFILE, Cat({U32(4), path})), false},
        {"huge length field", Record(0xFFFFFFF0u, SRV_OPENFILE, Cat({U32(4), path})), false},
        {"path length 0", Record(4 + 8, SRV_OPENFILE, Cat({U32(0), path})), false},
        {"path length 261", Record(4 + 4 + 261, SRV_OPENFILE, Cat({U32(261), Bytes(261, 'a')})),
         false},
        {"path past the payload", Record(4 + 8, SRV_OPENFILE, Cat({U32(5), path, Bytes{0}})),
         false},
        {"no NUL at the end", Record(4 + 7, SRV_OPENFILE, Cat({U32(3), Bytes{'a', 'b', 'c'}})),
         false},
        {"NUL inside", Record(4 + 8, SRV_OPENFILE, Cat({U32(4), Bytes{'a', 0, 'c', 0}})), false},
        {"payload too short for the length", Record(4 + 2, SRV_OPENFILE, Bytes{4, 0}), false},
    };
    for (const Case& c : cases) {
        // The reader is given the whole buffer, so only the record's own fields decide the
        // outcome.
        RelayRequest r = RelayRecord_ReadRequest(c.rec.data(), c.rec.size());
        std::string got;
        EXPECT_EQ(RelayRequest_OpenFile(r, &got), c.ok) << c.name;
        if (c.ok) {
            EXPECT_EQ(got, "abc");
        }
    }
    // A record copy shorter than its length field claims.
    Bytes small = Record(100, SRV_OPENFILE, Cat({U32(4), path}));
    // The length field claims 100 + 4 bytes but only 50 were copied, so the reader marks the
    // length as bad before any payload is parsed.
    RelayRequest r = RelayRecord_ReadRequest(small.data(), 50);
    EXPECT_FALSE(r.lengthOk);
}

// Here the APDU length may run from 1 to 272. A length of 0xFFFFFFFF must be refused rather than
// wrap when it is added to an offset. A length field of 4 + 10 leaves only 2 bytes after the
// handle, too few for the APDU length.
TEST(RelayRecord, ServiceRefusesMalformedApduAndHandle) {
    const Bytes handle = {1, 0, 0, 0, 0, 0, 0, 0};
    struct Case {
        const char* name;
        Bytes rec;
        bool ok;
    } cases[] = {
        {"well-formed", Record(4 + 12 + 5, SRV_SENDAPDU, Cat({handle, U32(5), Bytes(5, 0xB0)})),
         true},
        {"longest", Record(4 + 12 + 272, SRV_SENDAPDU, Cat({handle, U32(272), Bytes(272, 1)})),
         true},
        {"APDU of 273", Record(4 + 12 + 273, SRV_SENDAPDU, Cat({handle, U32(273), Bytes(273, 1)})),
         false},
        {"APDU of 0", Record(4 + 12, SRV_SENDAPDU, Cat({handle, U32(0)})), false},
        {"APDU past the payload",
         Record(4 + 12 + 5, SRV_SENDAPDU, Cat({handle, U32(6), Bytes(5, 1)})), false},
        {"length 0xFFFFFFFF",
         Record(4 + 12 + 5, SRV_SENDAPDU, Cat({handle, U32(0xFFFFFFFFu), Bytes(5, 1)})), false},
        {"no room for the length", Record(4 + 10, SRV_SENDAPDU, handle), false},
    };
    for (const Case& c : cases) {
        RelayRequest r = RelayRecord_ReadRequest(c.rec.data(), c.rec.size());
        uint64_t h = 0;
        const uint8_t* a = nullptr;
        uint32_t n = 0;
        EXPECT_EQ(RelayRequest_SendApdu(r, &h, &a, &n), c.ok) << c.name;
    }
    uint64_t h = 0;
    // A close record needs all 8 handle bytes; 4 + 7 leaves one short.
    Bytes shortClose = Record(4 + 7, SRV_CLOSEDEVICE, handle);
    EXPECT_FALSE(
        RelayRequest_Handle(RelayRecord_ReadRequest(shortClose.data(), shortClose.size()), &h));
    Bytes close = Record(4 + 8, SRV_CLOSEDEVICE, handle);
    EXPECT_TRUE(RelayRequest_Handle(RelayRecord_ReadRequest(close.data(), close.size()), &h));
    EXPECT_EQ(h, 1u);
}

TEST(RelayRecord, AnswersAsWrittenAndRead) {
    uint8_t rec[kRelayMappingSize] = {};
    uint32_t status = 0;

    // Open: success 16 with the handle, failure 8 with the status.
    ASSERT_EQ(RelayAnswer_WriteOpenFile(rec, sizeof rec, 0, 0xAABBCCDD11223344ull), 20u);
    EXPECT_EQ(RelayGetU32(rec), 16u);
    EXPECT_EQ(RelayGetU32(rec + 4), 0x10002u);
    uint64_t h = 0;
    // The answer readers take the bytes after the length field, and that field's value as their
    // length.
    EXPECT_EQ(RelayAnswer_OpenFile(rec + 4, RelayGetU32(rec), &status, &h), RelayAnswerCheck::Ok);
    EXPECT_EQ(h, 0xAABBCCDD11223344ull);
    // A nonzero status writes no handle, so the length field is 8 and the reader reports Failed
    // with the status.
    ASSERT_EQ(RelayAnswer_WriteOpenFile(rec, sizeof rec, 5, 0), 12u);
    EXPECT_EQ(RelayGetU32(rec), 8u);
    EXPECT_EQ(RelayAnswer_OpenFile(rec + 4, 8, &status, &h), RelayAnswerCheck::Failed);
    EXPECT_EQ(status, 5u);

    // APDU: success m + 16 with m at 12 and the answer at 16; failure 16.
    const uint8_t answer[6] = {0x00, 0x04, 0x12, 0x34, 0x90, 0x00};
    // The length field is m + 16: code, status and m take 12 bytes, then come the 6 answer bytes,
    // then 4 more, so 22 here and 26 bytes with the field.
    ASSERT_EQ(RelayAnswer_WriteSendApdu(rec, sizeof rec, 0, answer, 6), 26u);
    EXPECT_EQ(RelayGetU32(rec), 22u);
    EXPECT_EQ(RelayGetU32(rec + 12), 6u);
    const uint8_t* data = nullptr;
    uint32_t m = 0;
    EXPECT_EQ(RelayAnswer_SendApdu(rec + 4, RelayGetU32(rec), &status, &data, &m),
              RelayAnswerCheck::Ok);
    ASSERT_EQ(m, 6u);
    EXPECT_EQ(std::memcmp(data, answer, 6), 0);
    // Even a failed APDU answer keeps a length field of 16, with status 515 and no answer bytes.
    ASSERT_EQ(RelayAnswer_WriteSendApdu(rec, sizeof rec, kRelayApduFailed, nullptr, 0), 20u);
    EXPECT_EQ(RelayGetU32(rec), 16u);
    EXPECT_EQ(RelayAnswer_SendApdu(rec + 4, 16, &status, &data, &m), RelayAnswerCheck::Failed);
    EXPECT_EQ(status, 515u);
    // An answer longer than kRelayMaxApduAnswer is not written at all.
    EXPECT_EQ(RelayAnswer_WriteSendApdu(rec, sizeof rec, 0, answer, kRelayMaxApduAnswer + 1), 0u);

    // Close: length 8 with the status.
    ASSERT_EQ(RelayAnswer_WriteCloseDevice(rec, sizeof rec, 0), 12u);
    // A close answer is code and status only: length 8.
    EXPECT_EQ(RelayAnswer_CloseDevice(rec + 4, 8, &status), RelayAnswerCheck::Ok);

    // Unknown code: 0x10007 and length 4; the idle record: length 4, code 0.
    ASSERT_EQ(RelayAnswer_WriteUnknown(rec, sizeof rec), 8u);
    EXPECT_EQ(RelayGetU32(rec), 4u);
    EXPECT_EQ(RelayGetU32(rec + 4), 0x10007u);
    // The idle record also has a length field of 4, with code 0.
    ASSERT_EQ(RelayRecord_WriteIdle(rec, sizeof rec), 8u);
    EXPECT_EQ(RelayGetU32(rec + 4), 0u);
}

TEST(RelayRecord, ClientRefusesWrongOrMalformedAnswers) {
    uint32_t status = 0;
    uint64_t h = 0;
    const uint8_t* data = nullptr;
    uint32_t m = 0;
    // Builds an answer as the readers see it, starting at the code, without the length field.
    auto ans = [](uint32_t code, uint32_t st, const Bytes& rest) {
        return Cat({U32(code), U32(st), rest});
    };

    // The request code itself: the service did not process it.
    Bytes own = ans(SRV_OPENFILE, 0, Bytes(8, 1));
    // The reader accepts only the matching answer code, so a record still holding the request code
    // comes back WrongCode, not Failed.
    EXPECT_EQ(RelayAnswer_OpenFile(own.data(), 16, &status, &h), RelayAnswerCheck::WrongCode);
    // Another request's answer.
    Bytes other = ans(0x10005, 0, Bytes(8, 1));
    EXPECT_EQ(RelayAnswer_OpenFile(other.data(), 16, &status, &h), RelayAnswerCheck::WrongCode);
    // Success without the handle.
    Bytes noHandle = ans(0x10002, 0, {});
    // Status 0 with no room for the handle is treated as a wrong answer, not a failure.
    EXPECT_EQ(RelayAnswer_OpenFile(noHandle.data(), 8, &status, &h), RelayAnswerCheck::WrongCode);
    // Too short for a status; a length field past the mapping.
    EXPECT_EQ(RelayAnswer_CloseDevice(noHandle.data(), 4, &status), RelayAnswerCheck::WrongCode);
    Bytes big(kRelayMappingSize, 0);
    RelayPutU32(big.data(), 0x10006);
    // The buffer is large enough here; only the length field's value above kRelayMaxLengthField
    // makes the reader refuse it.
    EXPECT_EQ(RelayAnswer_CloseDevice(big.data(), kRelayMaxLengthField + 1, &status),
              RelayAnswerCheck::WrongCode);

    struct Case {
        const char* name;
        Bytes a;
        uint32_t len;
        RelayAnswerCheck want;
    } cases[] = {
        {"proper", ans(0x10005, 0, Cat({U32(4), Bytes{0, 2, 0x90, 0}, Bytes(4, 0)})), 20,
         RelayAnswerCheck::Ok},
        {"m past the copy", ans(0x10005, 0, Cat({U32(40), Bytes{0, 2, 0x90, 0}})), 16,
         RelayAnswerCheck::WrongCode},
        {"m above 258", ans(0x10005, 0, Cat({U32(259), Bytes(259, 0)})), 12 + 259,
         RelayAnswerCheck::WrongCode},
        {"m below 4", ans(0x10005, 0, Cat({U32(2), Bytes{0x90, 0}})), 14,
         RelayAnswerCheck::WrongCode},
        {"no m", ans(0x10005, 0, {}), 8, RelayAnswerCheck::WrongCode},
        {"failed", ans(0x10005, 515, Bytes(8, 0)), 16, RelayAnswerCheck::Failed},
    };
    // Here m must fit inside len and stay within 4 to 258. A nonzero status with a length of 16 is
    // Failed, while every other bad shape is WrongCode.
    for (const Case& c : cases)
        EXPECT_EQ(RelayAnswer_SendApdu(c.a.data(), c.len, &status, &data, &m), c.want) << c.name;
}

}  // namespace
