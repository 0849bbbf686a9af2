// The records behind the cipher family's handles: session keys (KeyCtx),
// MACs (MacCtx), hashes (HashCtx) and the sponsor's side of an SM2 key
// agreement (AgreementCtx). Each is a heap record whose first field is its
// tag; it is entered in the table of live handles under its device when it
// is handed out, and closed by SKF_CloseHandle, or with its device by
// SKF_DisConnectDev, or when the library stops; it is wiped and freed when
// the last call using it has returned (core/handles.h).
#pragma once

#include <cstddef>
#include <cstdint>

#include "common/crypto/aes.h"
#include "common/crypto/des.h"
#include "common/crypto/md5.h"
#include "common/crypto/sha1.h"
#include "common/crypto/sha256.h"
#include "common/crypto/sha512.h"
#include "common/crypto/sm3.h"
#include "core/handles.h"
#include "skf_api.h"

struct DevCtx;
struct AppCtx;

namespace skf {

inline constexpr uint32_t kMaxBlock = 16;
inline constexpr uint32_t kKeyFieldLen = 256;

// Direction of the operation a key was last initialised for.
enum class CipherDir : uint32_t { None = 0, Encrypt = 1, Decrypt = 2 };

// The software cipher set-up of DES, triple DES and AES keys.
struct SoftCipher {
    enum class Kind : uint32_t { Des, Des3, Aes } kind;
    union {
        DesCtx des;
        Des3Ctx des3;
        AesCtx aes;
    };
};

}  // namespace skf

// A session key and the cipher operation in progress.
struct KeyCtx {
    uint32_t Tag;                   // skf::kTagKey
    BYTE abKey[skf::kKeyFieldLen];  // key value at the front, the rest zero
    ULONG AlgID;
    ULONG ulPadding;                // PaddingType of the latest initialisation
    DevCtx* pDevCtx;                // the token the key belongs to; not owned; freed with it
    ULONG ulBlockSize;              // 8 or 16
    ULONG ulRemainLen;              // bytes held back between updates
    BYTE abRemain[skf::kMaxBlock];  // the held-back bytes (at most one block)
    skf::SoftCipher* pCipherCtx;    // host ciphers' set-up; owned; none for token ciphers
    skf::CipherDir dir;             // None until an initialisation succeeded
    // Token ciphers (SM1, SSF33, SM4): the token keeps one set-up for the
    // whole device, which another handle, thread or process may replace
    // between two calls, so every call sends this one again: the mode code of
    // the latest initialisation, and for CBC and MAC identifiers the chaining
    // value (the IV, then the last cipher block of what went through).
    ULONG ulTokenMode;
    BYTE abChain[skf::kMaxBlock];
};

// A MAC: a copy of the session key set up for encryption, with its own
// held-back bytes and cipher set-up, and the tail of the ciphertext made.
struct MacCtx {
    KeyCtx key;             // key.Tag is skf::kTagMac
    BYTE abLast[16];        // the last 16 bytes of all ciphertext so far
    uint64_t ullCipherLen;  // ciphertext bytes produced so far
    bool bFinished;         // a MAC handle computes one MAC
};

// A hash: one state per algorithm, only the one named by AlgID is used.
struct HashCtx {
    uint32_t Tag;     // skf::kTagHash
    DevCtx* pDevCtx;  // not owned, not used after creation; freed with it
    ULONG AlgID;
    Sm3Ctx sm3;
    Sha1Ctx sha1;
    Sha256Ctx sha256;
    Sha512Ctx sha384;
    Sha512Ctx sha512;
    Md5Ctx md5;
};

// The sponsor's record between its two agreement calls. It keeps what the
// second call needs of the container (the token, the private-key file, the
// application whose PIN rules apply) rather than the container handle,
// which the caller may close in between.
struct AgreementCtx {
    uint32_t Tag;    // skf::kTagAgreement
    ULONG AlgID;     // algorithm of the agreed session key
    BYTE abID[256];  // the sponsor's own user ID
    ULONG ulIDLen;
    ECCPUBLICKEYBLOB OwnPubKey;
    ECCPUBLICKEYBLOB TempPubKey;
    ECCPRIVATEKEYBLOB TempPriKey;
    DevCtx* pDevCtx;     // the token; the agreement is freed with it
    skf::HandleRef app;  // the application whose PIN state is checked before use
    BYTE bPriKeyIndex;   // index of the SM2 private-key file (type 0x12)
};

namespace skf {

// Frees a record of one of the four kinds, wiping key material: one never
// entered in the table of live handles, or one whose entry has left it.
// Null is ignored.
void FreeKeyCtx(KeyCtx* key);
void FreeMacCtx(MacCtx* mac);
void FreeHashCtx(HashCtx* hash);
void FreeAgreementCtx(AgreementCtx* agr);

}  // namespace skf
