/*
 * Encodes and decodes the records that a client and a server exchange through a relay, and names
 * the relay's shared objects. A record is a little-endian 32-bit length, then a 32-bit code, then
 * a payload; the length counts the code and payload but not itself. The client writes a request
 * with RelayRecord_WriteRequest and a RelayPayload_ builder. The server reads it with
 * RelayRecord_ReadRequest and a RelayRequest_ parser, then answers with a RelayAnswer_Write entry
 * whose code is kRelayAnswerFlag joined to the request code. The client checks its copy of the
 * answer, taken from the code onward, with the matching RelayAnswer_ check.
 */
#include "common/relay_record.h"

#include <cstring>

#include "platform/memory.h"
#include "platform/shm.h"

namespace {

constexpr std::uint32_t kOffLength = 0;
constexpr std::uint32_t kOffCode = 4;
constexpr std::uint32_t kOffPayload = 8;

// Offsets inside the client's copy of an answer (record offset - 4).
constexpr std::uint32_t kAnsCode = 0;
// The copy starts at the code, so every offset is four below its record offset.
constexpr std::uint32_t kAnsStatus = 4;
constexpr std::uint32_t kAnsPayload = 8;

}  // namespace

// A which value outside the two known objects gets the prefixed name with no suffix.
std::string RelayObjectName(const std::string& relayName, RelayObject which) {
    std::string name = "Global\\" + relayName;
    switch (which) {
        case RelayObject::Socket:
            return name + "_SRV_SOCKET_X64";
        case RelayObject::InstanceLock:
            return name + "_SRV_INSTANCE_X64";
    }
    return name;
}

std::string RelayObjectFile(const std::string& relayName, RelayObject which) {
    return kv::plat::ShmObjectName(RelayObjectName(relayName, which),
                                   which == RelayObject::Socket ? 'k' : 'l')
        .substr(1);
}

// Little-endian whatever the host order: bytes 01 02 03 04 read as 0x04030201.
std::uint32_t RelayGetU32(const std::uint8_t* p) {
    return std::uint32_t{p[0]} | (std::uint32_t{p[1]} << 8) | (std::uint32_t{p[2]} << 16) |
           (std::uint32_t{p[3]} << 24);
}

std::uint64_t RelayGetU64(const std::uint8_t* p) {
    return std::uint64_t{RelayGetU32(p)} | (std::uint64_t{RelayGetU32(p + 4)} << 32);
}

void RelayPutU32(std::uint8_t* p, std::uint32_t v) {
    p[0] = static_cast<std::uint8_t>(v);
    p[1] = static_cast<std::uint8_t>(v >> 8);
    p[2] = static_cast<std::uint8_t>(v >> 16);
    p[3] = static_cast<std::uint8_t>(v >> 24);
}

void RelayPutU64(std::uint8_t* p, std::uint64_t v) {
    RelayPutU32(p, static_cast<std::uint32_t>(v));
    RelayPutU32(p + 4, static_cast<std::uint32_t>(v >> 32));
}

void RelayWipe(void* p, std::size_t n) { kv::plat::SecureWipe(p, n); }

// ---- client side ----

std::size_t RelayRecord_WriteRequest(std::uint8_t* rec, std::size_t room, std::uint32_t code,
                                     const void* payload, std::uint32_t payloadLen) {
    if (payloadLen > kRelayMaxRequestPayload || rec == nullptr) return 0;
    if (payloadLen != 0 && payload == nullptr) return 0;
    // Returns the bytes written, or 0 when nothing was written. Example: a 12-byte payload gives a
    // length field of 16 and 20 bytes in all.
    const std::size_t total = std::size_t{kOffPayload} + payloadLen;
    if (total > room) return 0;
    RelayPutU32(rec + kOffLength, payloadLen + 4);
    RelayPutU32(rec + kOffCode, code);
    if (payloadLen != 0) std::memcpy(rec + kOffPayload, payload, payloadLen);
    return total;
}

std::uint32_t RelayPayload_OpenFile(const char* path, std::uint8_t* out, std::size_t room) {
    if (path == nullptr || out == nullptr) return 0;
    // strnlen stops at kRelayMaxPath, so a path with no NUL in that span gives n = kRelayMaxPath +
    // 1 and is refused. Example: "a" gives n = 2 and the payload 02 00 00 00, 'a', 00.
    const std::size_t n = ::strnlen(path, kRelayMaxPath) + 1;  // with the NUL
    if (n > kRelayMaxPath || 4 + n > room) return 0;
    RelayPutU32(out, static_cast<std::uint32_t>(n));
    std::memcpy(out + 4, path, n);
    return static_cast<std::uint32_t>(4 + n);
}

std::uint32_t RelayPayload_SendApdu(std::uint64_t handle, const std::uint8_t* apdu, std::uint32_t n,
                                    std::uint8_t* out, std::size_t room) {
    if (apdu == nullptr || out == nullptr || n == 0 || n > kRelayMaxApdu ||
        12 + std::size_t{n} > room)
        return 0;
    // Layout: the 8-byte handle, the 4-byte APDU length, then the APDU; RelayRequest_SendApdu
    // reads the same layout.
    RelayPutU64(out, handle);
    RelayPutU32(out + 8, n);
    std::memcpy(out + 12, apdu, n);
    return 12 + n;
}

std::uint32_t RelayPayload_Handle(std::uint64_t handle, std::uint8_t* out, std::size_t room) {
    if (out == nullptr || room < 8) return 0;
    RelayPutU64(out, handle);
    return 8;
}

namespace {

// Code and status of a copied answer; WrongCode when either is missing.
RelayAnswerCheck Head(const std::uint8_t* ans, std::uint32_t len, std::uint32_t request,
                      std::uint32_t* status) {
    *status = 0;
    // The copy must hold at least the code and the status. A wrong code gives WrongCode with
    // *status left at 0; a nonzero status gives Failed and reports it.
    if (ans == nullptr || len < kAnsStatus + 4 || len > kRelayMaxLengthField)
        return RelayAnswerCheck::WrongCode;
    if (RelayGetU32(ans + kAnsCode) != (kRelayAnswerFlag | request))
        return RelayAnswerCheck::WrongCode;
    *status = RelayGetU32(ans + kAnsStatus);
    return *status == 0 ? RelayAnswerCheck::Ok : RelayAnswerCheck::Failed;
}

}  // namespace

RelayAnswerCheck RelayAnswer_OpenFile(const std::uint8_t* ans, std::uint32_t len,
                                      std::uint32_t* status, std::uint64_t* handle) {
    RelayAnswerCheck c = Head(ans, len, SRV_OPENFILE, status);
    if (c != RelayAnswerCheck::Ok) return c;
    if (len < kAnsPayload + 8) return RelayAnswerCheck::WrongCode;
    *handle = RelayGetU64(ans + kAnsPayload);
    return RelayAnswerCheck::Ok;
}

RelayAnswerCheck RelayAnswer_SendApdu(const std::uint8_t* ans, std::uint32_t len,
                                      std::uint32_t* status, const std::uint8_t** data,
                                      std::uint32_t* m) {
    RelayAnswerCheck c = Head(ans, len, SRV_SENDAPDU, status);
    if (c != RelayAnswerCheck::Ok) return c;
    if (len < kAnsPayload + 4) return RelayAnswerCheck::WrongCode;
    // got counts the bytes after its own field. *data points into ans itself, so ans must stay
    // valid while the caller uses it.
    const std::uint32_t got = RelayGetU32(ans + kAnsPayload);
    // An ApduAnswer holds its two length bytes and the status word, and all
    // of it lies inside what was copied.
    if (got < 4 || got > kRelayMaxApduAnswer || kAnsPayload + 4 + got > len)
        return RelayAnswerCheck::WrongCode;
    *data = ans + kAnsPayload + 4;
    *m = got;
    return RelayAnswerCheck::Ok;
}

RelayAnswerCheck RelayAnswer_CloseDevice(const std::uint8_t* ans, std::uint32_t len,
                                         std::uint32_t* status) {
    return Head(ans, len, SRV_CLOSEDEVICE, status);
}

// ---- server side ----

RelayRequest RelayRecord_ReadRequest(const std::uint8_t* rec, std::size_t size) {
    RelayRequest r;
    if (rec == nullptr || size < kOffPayload) return r;
    // The code is read once eight bytes are present, even when the length is then refused and
    // lengthOk stays false.
    r.code = RelayGetU32(rec + kOffCode);
    const std::uint32_t length = RelayGetU32(rec + kOffLength);
    // length + 4 is the record's full size and must fit in size. payload points into rec and is
    // not copied.
    if (length < 4 || length > kRelayMaxLengthField || std::size_t{length} + 4 > size) return r;
    r.lengthOk = true;
    r.payload = rec + kOffPayload;
    r.payloadLen = length - 4;
    return r;
}

bool RelayRequest_OpenFile(const RelayRequest& req, std::string* path) {
    if (!req.lengthOk || req.payloadLen < 4) return false;
    const std::uint32_t n = RelayGetU32(req.payload);
    // n counts the terminating NUL. It must be the last byte, with no NUL before it, and the path
    // is stored without it.
    if (n < 1 || n > kRelayMaxPath || std::size_t{n} + 4 > req.payloadLen) return false;
    const char* text = reinterpret_cast<const char*>(req.payload + 4);
    if (text[n - 1] != '\0' || std::memchr(text, 0, n - 1) != nullptr) return false;
    path->assign(text, n - 1);
    return true;
}

bool RelayRequest_SendApdu(const RelayRequest& req, std::uint64_t* handle,
                           const std::uint8_t** apdu, std::uint32_t* n) {
    if (!req.lengthOk || req.payloadLen < 12) return false;
    const std::uint32_t len = RelayGetU32(req.payload + 8);
    // The APDU must lie inside the payload; any bytes after it are ignored.
    if (len < 1 || len > kRelayMaxApdu || std::size_t{len} + 12 > req.payloadLen) return false;
    *handle = RelayGetU64(req.payload);
    *apdu = req.payload + 12;
    *n = len;
    return true;
}

bool RelayRequest_Handle(const RelayRequest& req, std::uint64_t* handle) {
    if (!req.lengthOk || req.payloadLen < 8) return false;
    *handle = RelayGetU64(req.payload);
    return true;
}

std::size_t RelayAnswer_WriteOpenFile(std::uint8_t* rec, std::size_t room, std::uint32_t status,
                                      std::uint64_t handle) {
    // A success carries the code, the status and the 8-byte handle (16); a failure stops after the
    // status (8). The record is four bytes longer than its length.
    const std::uint32_t length = status == 0 ? 16 : 8;
    if (rec == nullptr || room < length + 4) return 0;
    RelayPutU32(rec + kOffLength, length);
    RelayPutU32(rec + kOffCode, kRelayAnswerFlag | SRV_OPENFILE);
    RelayPutU32(rec + 8, status);
    if (status == 0) RelayPutU64(rec + 12, handle);
    return length + 4;
}

std::size_t RelayAnswer_WriteSendApdu(std::uint8_t* rec, std::size_t room, std::uint32_t status,
                                      const std::uint8_t* answer, std::uint32_t m) {
    if (rec == nullptr) return 0;
    if (status != 0) {
        // A failed answer has a fixed size of 20 bytes: the length, the code, the status and eight
        // zero bytes.
        if (room < 20) return 0;
        RelayPutU32(rec + kOffLength, 16);
        RelayPutU32(rec + kOffCode, kRelayAnswerFlag | SRV_SENDAPDU);
        RelayPutU32(rec + 8, status);
        std::memset(rec + 12, 0, 8);
        return 20;
    }
    if (answer == nullptr || m > kRelayMaxApduAnswer || room < std::size_t{m} + 20) return 0;
    // The length covers the code, the status, the answer length, m answer bytes and four zero
    // bytes, so it is m + 16. Example: m = 2 gives a length of 18 and a 22-byte record, and the
    // client's 18-byte copy passes 12 + 2 <= 18.
    RelayPutU32(rec + kOffLength, m + 16);
    RelayPutU32(rec + kOffCode, kRelayAnswerFlag | SRV_SENDAPDU);
    RelayPutU32(rec + 8, 0);
    RelayPutU32(rec + 12, m);
    std::memcpy(rec + 16, answer, m);
    std::memset(rec + 16 + m, 0, 4);  // the four bytes that the length counts beyond the answer
    return std::size_t{m} + 20;
}

std::size_t RelayAnswer_WriteCloseDevice(std::uint8_t* rec, std::size_t room,
                                         std::uint32_t status) {
    if (rec == nullptr || room < 12) return 0;
    RelayPutU32(rec + kOffLength, 8);
    RelayPutU32(rec + kOffCode, kRelayAnswerFlag | SRV_CLOSEDEVICE);
    RelayPutU32(rec + 8, status);
    return 12;
}

std::size_t RelayAnswer_WriteUnknown(std::uint8_t* rec, std::size_t room) {
    if (rec == nullptr || room < 8) return 0;
    // The unknown answer has no status. A copy of its four bytes fails Head's size check and reads
    // as WrongCode.
    RelayPutU32(rec + kOffLength, 4);
    RelayPutU32(rec + kOffCode, kRelayUnknownAnswer);
    return 8;
}

std::size_t RelayRecord_WriteIdle(std::uint8_t* rec, std::size_t room) {
    if (rec == nullptr || room < 8) return 0;
    // An idle record is a bare code 0 with no payload.
    RelayPutU32(rec + kOffLength, 4);
    RelayPutU32(rec + kOffCode, 0);
    return 8;
}
