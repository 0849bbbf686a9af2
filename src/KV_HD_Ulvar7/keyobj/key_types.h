// Parameter records of the key and hash objects.
//
// The objects themselves (CSymKeyObj, CASymKeyObject, CHashObject) stay
// opaque to callers: a handle is only ever passed back to the library, which
// checks it against its table of live objects before reading it.
#pragma once

#include "KV_HD_Ulvar7/face/base_types.h"

// Algorithm identifiers of the key and hash objects.
inline constexpr BYTE kUkAlgDes = 2;
inline constexpr BYTE kUkAlg3Des = 4;
inline constexpr BYTE kUkAlgAes = 5;
inline constexpr BYTE kUkAlgSsf33 = 6;
inline constexpr BYTE kUkAlgSm1 = 7;
inline constexpr BYTE kUkAlgMd5 = 8;
inline constexpr BYTE kUkAlgSha1 = 9;
inline constexpr BYTE kUkAlgSha256 = 10;
inline constexpr BYTE kUkAlgSm3 = 15;
inline constexpr BYTE kUkAlgSm4 = 17;

// Cipher modes (low four bits of UkSymKeyParam::mode) and paddings.
inline constexpr BYTE kUkModeEcb = 1;
inline constexpr BYTE kUkModeCbc = 2;
inline constexpr BYTE kUkPadNone = 1;
inline constexpr BYTE kUkPadPkcs = 2;  // PKCS #5 (symmetric) or PKCS #1 v1.5 (RSA)

// Uses of an asymmetric key object (low four bits of UkAsymKeyParam::useKind).
inline constexpr BYTE kUkUseEncrypt = 1;
inline constexpr BYTE kUkUseDecrypt = 2;
inline constexpr BYTE kUkUseSign = 4;
inline constexpr BYTE kUkUseVerify = 8;
// High four bits of useKind for a key held in the host (a key blob); any
// other value names a key on the token.
inline constexpr BYTE kUkKindSoftware = 0x40;

// Longest key UkSymKeyParam may carry.
inline constexpr DWORD kUkMaxSymKeyLen = 64;

// The argument of SymKeyEncInit and SymKeyDecInit.
struct UkSymKeyParam {
    BYTE algId;    // kUkAlgSm4, kUkAlgAes, kUkAlgDes, kUkAlg3Des, kUkAlgSm1, kUkAlgSsf33
    BYTE mode;     // low four bits: kUkModeEcb or kUkModeCbc
    BYTE padding;  // kUkPadNone or kUkPadPkcs
    const BYTE* key;
    DWORD keyLen;    // at most kUkMaxSymKeyLen
    const BYTE* iv;  // required for CBC (one block)
};

// The argument of AsymKeyInit.
struct UkAsymKeyParam {
    BYTE algId;    // kUkAlgRsa or kUkAlgSm2
    BYTE useKind;  // use | kind (see above)
    BYTE padding;  // kUkPadNone (raw) or kUkPadPkcs (PKCS #1 v1.5)
    // Software key: a UkPubKeyBlob (encrypt, verify) or UkPriKeyBlob (decrypt,
    // sign). Key on the token: a UkFid naming the key's file (only its index
    // byte is used).
    const void* key;
    DWORD keySize;  // on-token RSA key: 128 or 256 bytes
};
