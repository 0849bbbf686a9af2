// Result codes of the token device library (UklrCode) and the card status form.
#pragma once

#include <cstdint>

namespace uklr {

// Success is 0 and nothing else; every other constant here is an error value a face function can
// return as its result.
inline constexpr uint32_t UKLR_OK = 0;
// Codes in the 0x10000000 family report a problem found on the host side, such as a bad argument,
// too small a buffer, an unsupported flag or function, or a handle that names no open token.
inline constexpr uint32_t UKLR_PARAM_VALUE = 0x10000001;
inline constexpr uint32_t UKLR_HOST_MEMORY = 0x10000002;
inline constexpr uint32_t UKLR_BUFFER_TOO_SMALL = 0x10000003;
inline constexpr uint32_t UKLR_DATA_LENGTH = 0x10000004;
inline constexpr uint32_t UKLR_INVALID_FLAG = 0x10000005;
inline constexpr uint32_t UKLR_FLAG_SUPPORTED = 0x10000007;
inline constexpr uint32_t UKLR_FUNCTION_SUPPORT = 0x10000008;
inline constexpr uint32_t UKLR_ALREADY_INIT = 0x10000009;
inline constexpr uint32_t UKLR_HANDLE_INVALID = 0x1000000B;
// Codes in the 0x2xx range report a problem with the device or its answer, such as opening,
// sending, receiving, its kind, an algorithm, an object or a key or file type.
inline constexpr uint32_t UKLR_DEV_NAME_INVALID = 0x200;
inline constexpr uint32_t UKLR_DEV_OPEN = 0x201;
inline constexpr uint32_t UKLR_DEV_RECV = 0x203;
inline constexpr uint32_t UKLR_DEV_SEND = 0x204;
inline constexpr uint32_t UKLR_DEV_KIND = 0x205;
inline constexpr uint32_t UKLR_SOFT_CRYPT = 0x207;
inline constexpr uint32_t UKLR_SOFT_DECRYPT = 0x208;
inline constexpr uint32_t UKLR_ALG_SUPPORT = 0x209;
inline constexpr uint32_t UKLR_CRYPT_ERROR_INIT = 0x20B;
inline constexpr uint32_t UKLR_OBJECT_EXISTS = 0x20D;
inline constexpr uint32_t UKLR_OBJECT_FULL = 0x20E;
inline constexpr uint32_t UKLR_KEY_TYPE_SUPPORT = 0x210;
inline constexpr uint32_t UKLR_FILE_TYPE_SUPPORT = 0x215;
inline constexpr uint32_t UKLR_INVALID_FILE_TYPE = 0x216;
inline constexpr uint32_t UKLR_SID_SUPPORTED = 0x217;
inline constexpr uint32_t UKLR_AID_SUPPORTED = 0x218;
inline constexpr uint32_t UKLR_KEY_LENGTH = 0x219;
// Codes in the 0x20000000 family report a problem with the service connection, its events,
// mapping, timeout or mutexes.
inline constexpr uint32_t UKLR_SETUPAPI = 0x20000001;
inline constexpr uint32_t UKLR_MUTEX = 0x20000002;
inline constexpr uint32_t UKLR_DEV_BLOCK = 0x20000003;
inline constexpr uint32_t UKLR_SRV_RECV_EVENT = 0x20000004;
inline constexpr uint32_t UKLR_SRV_SEND_EVENT = 0x20000005;
inline constexpr uint32_t UKLR_SRV_MAPPING = 0x20000006;
inline constexpr uint32_t UKLR_SRV_TIMEOUT = 0x20000007;
inline constexpr uint32_t UKLR_ANS_CODE = 0x20000008;
inline constexpr uint32_t UKLR_SRV_APDU = 0x2000000B;
inline constexpr uint32_t UKLR_SRV_MUTEX = 0x2000000D;

// Token status words named in the trace.
inline constexpr uint32_t UKLR_DATA_FIELD = 0x80006A80;
// These equal CardStatusCode of the status word. For example, CardStatusCode(0x6A82) gives
// 0x80000000 | 0x6A82 = 0x80006A82, which is UKLR_FILE_NO_EXISTS, while 0x9000 gives 0.
inline constexpr uint32_t UKLR_FILE_NO_EXISTS = 0x80006A82;
inline constexpr uint32_t UKLR_RECORD_NO_EXISTS = 0x80006A83;
inline constexpr uint32_t UKLR_FILE_EXISTS = 0x80006A89;

// The result for a token status word: 0 for 9000, else 0x80000000 | SW.
constexpr uint32_t CardStatusCode(uint32_t sw) { return sw == 0x9000 ? 0 : 0x80000000u | sw; }

}  // namespace uklr
