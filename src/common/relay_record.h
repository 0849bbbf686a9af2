// SrvRelayRecord: the request and answer record that the device library
// (client) and the token service (server) exchange, one record a packet, over
// the client's own connection to the relay socket (docs/relay.md); at most
// 4096 bytes, the size of the Windows relay mapping. One codec, compiled into
// both sides.
//
// Record, all integers little-endian:
//   request  [0] length = payload length + 4   [4] code   [8] payload
//   answer   [0] length (bytes from offset 4)  [4] 0x10000 | code
//            [8] status (0 = success)          [12] answer payload
//
// Each side reads a record from its own buffer, every length bounded by the
// record before use.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

inline constexpr std::size_t kRelayMappingSize = 4096;

// SrvRelayCommand
inline constexpr std::uint32_t SRV_OPENFILE = 2;
inline constexpr std::uint32_t SRV_SENDAPDU = 5;
inline constexpr std::uint32_t SRV_CLOSEDEVICE = 6;
inline constexpr std::uint32_t SRV_CERTREFRESH = 7;

inline constexpr std::uint32_t kRelayAnswerFlag = 0x10000;
// The answer to a request code the service does not know.
inline constexpr std::uint32_t kRelayUnknownAnswer = 0x10007;

// Limits of the record and of its payloads.
inline constexpr std::uint32_t kRelayMaxLengthField = 4092;  // bytes after the length field
inline constexpr std::uint32_t kRelayMaxRequestPayload = 4088;
inline constexpr std::uint32_t kRelayMaxPath = 260;        // path length with its NUL
inline constexpr std::uint32_t kRelayMaxApdu = 272;        // the SCSI data buffer
inline constexpr std::uint32_t kRelayMaxApduAnswer = 258;  // [0][n][n <= 256 bytes]
// Status of a failed APDU exchange in the service.
inline constexpr std::uint32_t kRelayApduFailed = 0x203;

// Windows-style names of the relay objects for a relay name ("Tovren_Kalvio"):
// the socket that carries the records, and the lock that one service holds
// while it serves that name.
enum class RelayObject { Socket, InstanceLock };
std::string RelayObjectName(const std::string& relayName, RelayObject which);
// Its file in the folder of the service that serves the name (the socket
// "kvsoft.k.<relay>_SRV_SOCKET_X64", the lock "kvsoft.l.<relay>_SRV_INSTANCE_X64").
std::string RelayObjectFile(const std::string& relayName, RelayObject which);

std::uint32_t RelayGetU32(const std::uint8_t* p);
std::uint64_t RelayGetU64(const std::uint8_t* p);
void RelayPutU32(std::uint8_t* p, std::uint32_t v);
void RelayPutU64(std::uint8_t* p, std::uint64_t v);

// ---- client side ----

// Builds a request record in rec (room bytes). Returns the bytes written
// (payloadLen + 8), or 0 when the payload is longer than 4088 bytes or the
// record does not fit.
std::size_t RelayRecord_WriteRequest(std::uint8_t* rec, std::size_t room, std::uint32_t code,
                                     const void* payload, std::uint32_t payloadLen);

// Request payloads; each returns the payload length, 0 when the input is out
// of bounds (path of 260 bytes or more with its NUL, APDU empty or above 272
// bytes) or out has less room than needed.
std::uint32_t RelayPayload_OpenFile(const char* path, std::uint8_t* out, std::size_t room);
std::uint32_t RelayPayload_SendApdu(std::uint64_t handle, const std::uint8_t* apdu, std::uint32_t n,
                                    std::uint8_t* out, std::size_t room);
std::uint32_t RelayPayload_Handle(std::uint64_t handle, std::uint8_t* out, std::size_t room);

// The answer as the client copied it: the record from offset 4 (code, status,
// payload), len = the record's length field (at most 4092).
enum class RelayAnswerCheck {
    Ok,         // right code, status 0, payload well-formed
    WrongCode,  // another code, or an answer too short or inconsistent for its code
    Failed,     // right code, non-zero status (in *status)
};
RelayAnswerCheck RelayAnswer_OpenFile(const std::uint8_t* ans, std::uint32_t len,
                                      std::uint32_t* status, std::uint64_t* handle);
// On Ok, *data points into ans and *m is the ApduAnswer length (2..258).
RelayAnswerCheck RelayAnswer_SendApdu(const std::uint8_t* ans, std::uint32_t len,
                                      std::uint32_t* status, const std::uint8_t** data,
                                      std::uint32_t* m);
RelayAnswerCheck RelayAnswer_CloseDevice(const std::uint8_t* ans, std::uint32_t len,
                                         std::uint32_t* status);

// ---- server side ----

struct RelayRequest {
    std::uint32_t code = 0;
    bool lengthOk = false;  // length field within 4..4092 and the record
    const std::uint8_t* payload = nullptr;
    std::uint32_t payloadLen = 0;  // 0 unless lengthOk
};

// Reads a request from a private copy of the record (size bytes).
RelayRequest RelayRecord_ReadRequest(const std::uint8_t* rec, std::size_t size);

// Payload readers; false when a length is out of bounds or inconsistent.
// Path: length 1..260 including the NUL, the NUL at its end and nowhere before.
bool RelayRequest_OpenFile(const RelayRequest& req, std::string* path);
// APDU: 1..272 bytes, all of them inside the payload.
bool RelayRequest_SendApdu(const RelayRequest& req, std::uint64_t* handle,
                           const std::uint8_t** apdu, std::uint32_t* n);
bool RelayRequest_Handle(const RelayRequest& req, std::uint64_t* handle);

// Answer writers: write the whole answer record into rec (room bytes, at
// least 4096 covers every answer) and return the bytes written (length field
// + 4); 0 when it does not fit or m is above 258.
std::size_t RelayAnswer_WriteOpenFile(std::uint8_t* rec, std::size_t room, std::uint32_t status,
                                      std::uint64_t handle);
// Success: length m + 16 (four bytes more than follow, zero); failure: the
// status and length 16, the bytes after the status zero.
std::size_t RelayAnswer_WriteSendApdu(std::uint8_t* rec, std::size_t room, std::uint32_t status,
                                      const std::uint8_t* answer, std::uint32_t m);
std::size_t RelayAnswer_WriteCloseDevice(std::uint8_t* rec, std::size_t room, std::uint32_t status);
// Any other code: 0x10007, no status, length 4.
std::size_t RelayAnswer_WriteUnknown(std::uint8_t* rec, std::size_t room);
// The record the service puts in place before serving: length 4, code 0.
std::size_t RelayRecord_WriteIdle(std::uint8_t* rec, std::size_t room);

// Zeroes memory in a way the compiler keeps (records carry PIN commands).
void RelayWipe(void* p, std::size_t n);
