// The provider's records that the device layer fills and reads: the
// container information of a provider context, key objects and hash
// objects. Their sizes are no interface.
#pragma once

#include <cstdint>

#include "skf_api.h"

inline constexpr std::uint32_t CSP_PROV_MAGIC = 0x87345612u;
inline constexpr std::uint32_t CSP_KEY_MAGIC = 0xabcd1234u;
inline constexpr std::uint32_t CSP_HASH_MAGIC = 0xbced5698u;

// Token kinds: kind 2 tokens sign hashed raw data themselves.
inline constexpr std::uint32_t CSP_TOKEN_KIND_PLAIN = 1;
inline constexpr std::uint32_t CSP_TOKEN_KIND_RAWSIGN = 2;

struct CspContainerInfo {
    char deviceName[260];     // serial number (or path) the token was connected by
    char pin[32];             // current user PIN, NUL-terminated
    std::uint32_t pinLen;     // 0: none
    std::uint32_t tokenKind;  // CSP_TOKEN_KIND_*
    std::uint32_t reserved0;
    std::uint32_t opWord;   // copied into key and hash objects, not read
    std::uint32_t pinTime;  // tick of the PIN in the PIN cache
    char appName[33];
    DEVHANDLE hDev;
    HAPPLICATION hApp;
    HCONTAINER hCon;
    std::uint32_t tokenCount;
    // Key parts kept until both halves of an enveloped pair can be written:
    // public (an ECCPUBLICKEYBLOB) and private (an RSAPRIVATEKEYBLOB or an
    // ECCPRIVATEKEYBLOB).
    std::uint8_t pendingPub[512];
    std::uint32_t pendingPubLen;
    std::uint8_t pendingPri[4096];
    std::uint32_t pendingPriLen;
    // Client settings read at acquisition.
    int pincache, timecontroller, timems, certoverwrite, certdnoverwrite, openurl;
    std::uint32_t appCount;
    // The use mark this context holds on its container (1 + its handle;
    // 0: none), so that another process's clean-up leaves the container be.
    std::int32_t useMark;
};

// Wipes the PIN and the pending key parts (before the record is freed).
void CspContainerInfo_Wipe(CspContainerInfo* info);
// Wipes and drops the pending key parts.
void CspContainerInfo_DropPending(CspContainerInfo* info);

struct CspKeyObj {
    std::uint32_t magic;
    std::uint32_t state;  // 0x1000 unused; 0x2001 SKF cipher running; 0x3001 finished
    std::uint32_t algId;
    std::uint32_t permissions;
    // 1: the provider holds the key (session keys, and public keys whose
    // value is in `key`); 0: a key pair in the container.
    std::uint32_t sessionFlag;
    std::uint32_t mode;     // CRYPT_MODE_CBC 1, CRYPT_MODE_ECB 2
    std::uint32_t padding;  // 1: PKCS #1 v1.5 (RSA), PKCS #5 (block ciphers)
    std::uint32_t saltFlag;
    std::uint8_t iv[64];
    std::uint32_t blockLen;
    std::uint32_t keyLen;  // bytes
    // Session-key bytes; for a provider-held public key the RSA modulus or
    // the SM2 x then y, big-endian.
    std::uint8_t key[256];
    std::uint8_t rc4[256];
    HANDLE hKey;  // SKF session-key handle
    std::uint32_t opWord;
    // Public exponent of a provider-held RSA key, big-endian; all zero
    // stands for 65537.
    std::uint8_t rsaExponent[4];
};

// A zero-filled key object with the defaults of a new object.
void CspKeyObj_Init(CspKeyObj* key);
// Wipes the key material.
void CspKeyObj_Wipe(CspKeyObj* key);

inline bool CspIsRsaKeyPair(std::uint32_t algId) { return algId == 0x2400 || algId == 0xA400; }
inline bool CspIsSm2KeyPair(std::uint32_t algId) { return algId == 0x3E00 || algId == 0xBE00; }
inline bool CspIsSignatureKey(std::uint32_t algId) { return algId == 0x2400 || algId == 0x3E00; }

struct CspHashObj {
    std::uint32_t magic;
    std::uint32_t algId;
    std::uint32_t state;  // 0x1000 created, 0x2000 running, 0x3000 final
    HANDLE hHash;
    std::uint32_t opWord;
    std::uint32_t hashLen;
    std::uint8_t value[64];
    std::uint8_t* rawData;  // copy of hashed data for raw signing, or null
    std::uint32_t rawLen;
};
