// Result codes of the provider: the CryptoAPI NTE_* values and the Win32
// codes the provider answers, and its own algorithm identifiers.
#pragma once

#include <cstdint>

inline constexpr std::uint32_t NTE_BAD_UID = 0x80090001u;
inline constexpr std::uint32_t NTE_BAD_HASH = 0x80090002u;
inline constexpr std::uint32_t NTE_BAD_KEY = 0x80090003u;
inline constexpr std::uint32_t NTE_BAD_LEN = 0x80090004u;
inline constexpr std::uint32_t NTE_BAD_DATA = 0x80090005u;
inline constexpr std::uint32_t NTE_BAD_SIGNATURE = 0x80090006u;
inline constexpr std::uint32_t NTE_BAD_VER = 0x80090007u;
inline constexpr std::uint32_t NTE_BAD_ALGID = 0x80090008u;
inline constexpr std::uint32_t NTE_BAD_FLAGS = 0x80090009u;
inline constexpr std::uint32_t NTE_BAD_TYPE = 0x8009000Au;
inline constexpr std::uint32_t NTE_BAD_KEY_STATE = 0x8009000Bu;
inline constexpr std::uint32_t NTE_BAD_HASH_STATE = 0x8009000Cu;
inline constexpr std::uint32_t NTE_NO_KEY = 0x8009000Du;
inline constexpr std::uint32_t NTE_NO_MEMORY = 0x8009000Eu;
inline constexpr std::uint32_t NTE_EXISTS = 0x8009000Fu;
inline constexpr std::uint32_t NTE_BAD_PUBLIC_KEY = 0x80090015u;
inline constexpr std::uint32_t NTE_BAD_KEYSET = 0x80090016u;
inline constexpr std::uint32_t NTE_FAIL = 0x80090020u;
inline constexpr std::uint32_t NTE_SILENT_CONTEXT = 0x80090022u;
inline constexpr std::uint32_t NTE_BUFFER_TOO_SMALL = 0x80090028u;
inline constexpr std::uint32_t NTE_NOT_SUPPORTED = 0x80090029u;
// The token has no room for another key container.
inline constexpr std::uint32_t NTE_TOKEN_KEYSET_STORAGE_FULL = 0x8009002Bu;
inline constexpr std::uint32_t NTE_PERM = 0x80090010u;

inline constexpr std::uint32_t ERROR_INVALID_PARAMETER = 87;
inline constexpr std::uint32_t ERROR_LOCKED = 212;
inline constexpr std::uint32_t ERROR_NO_MORE_ITEMS = 259;
inline constexpr std::uint32_t ERROR_ENUM_FAILED = 648;  // a list or search failed
inline constexpr std::uint32_t ERROR_DEVINFO_UNREADABLE = 1107;
inline constexpr std::uint32_t ERROR_DEVICE_NOT_AVAILABLE = 4319;
// HRESULT of ERROR_CANCELLED: a signature refused on the token's button.
inline constexpr std::uint32_t CSP_SIGN_REFUSED = 0x800704C7u;
// What the SKF library answers when the holder refuses on the button.
inline constexpr std::uint32_t SKF_RESULT_BUTTON_REFUSED = 0x8000FF06u;
// A raw RSA public operation whose input is not one whole block.
inline constexpr std::uint32_t CSP_RSA_BLOCK_LEN = 0x10000004u;

// ALG_IDs.
inline constexpr std::uint32_t CALG_RSA_SIGN = 0x2400;
inline constexpr std::uint32_t CALG_RSA_KEYX = 0xA400;
inline constexpr std::uint32_t CALG_SM2_SIGN = 0x3E00;
inline constexpr std::uint32_t CALG_SM2_KEYX = 0xBE00;
inline constexpr std::uint32_t CALG_DES = 0x6601;
inline constexpr std::uint32_t CALG_3DES = 0x6603;
inline constexpr std::uint32_t CALG_3DES_112 = 0x6609;
inline constexpr std::uint32_t CALG_AES_128 = 0x660E;
inline constexpr std::uint32_t CALG_AES_192 = 0x660F;
inline constexpr std::uint32_t CALG_AES_256 = 0x6610;
inline constexpr std::uint32_t CALG_AES = 0x6611;
inline constexpr std::uint32_t CALG_SM1 = 0x6666;
inline constexpr std::uint32_t CALG_RC4 = 0x6801;
inline constexpr std::uint32_t CALG_MD5 = 0x8003;
inline constexpr std::uint32_t CALG_SHA1 = 0x8004;
inline constexpr std::uint32_t CALG_SSL3_SHAMD5 = 0x8008;
inline constexpr std::uint32_t CALG_SHA_256 = 0x800C;
inline constexpr std::uint32_t CALG_SM3 = 0x800F;

inline constexpr std::uint32_t CRYPT_MODE_CBC = 1;
inline constexpr std::uint32_t CRYPT_MODE_ECB = 2;
