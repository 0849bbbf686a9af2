// A stand-in SKF library for the provider's tests: tokens, applications and
// containers in memory, keys and signatures computed with the suite's own
// software cryptography. Only what the provider's device layer calls is
// modelled; everything else answers SAR_NOTSUPPORTYETERR.
// Built twice: once complete, once without SKF_ECCSignRawData
// (FAKE_SKF_NO_ECC_RAW) for the binding tests.
#include "fake_skf.h"

#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "common/crypto/aes.h"
#include "common/crypto/des.h"
#include "common/crypto/randgen.h"
#include "common/crypto/sha1.h"
#include "common/crypto/sha256.h"
#include "common/crypto/sm3.h"
#include "common/crypto/sm4.h"
#include "common/pk/der.h"
#include "common/pk/rsa.h"
#include "common/pk/sm2.h"
#include "common/suite_settings.h"

// Marks each export with C linkage and default visibility, so its symbol keeps its plain name. The
// provider's binding and FakeControl's dlsym of the FakeSkf_ names both resolve functions by that
// unmangled name.
#define EXPORT extern "C" __attribute__((visibility("default")))

namespace {

using Bytes = std::vector<std::uint8_t>;

// One key slot of a container. An empty slot has present false. When rsa is true the key is in
// rsaKey; otherwise it is in the SM2 pair, and the unused members keep their value-initialised
// zeros.
struct KeyPair {
    bool present = false;
    bool rsa = false;
    // Held in this model's layout, with each value right-aligned in its fixed field; the blob
    // builders copy the last 4 bytes of the 256-byte exponent field for that reason.
    RsaPrivateKey rsaKey{};
    Sm2PrivateKey sm2Pri{};
    Sm2PublicKey sm2Pub{};
};

// Keys and certificates share one index rule: 0 for exchange, 1 for signature. The control
// functions map their sign flag the same way (sign ? 1 : 0).
struct Container {
    std::string name;
    KeyPair keys[2];  // 0 exchange, 1 signature
    Bytes certs[2];
};

// Each application has a single PIN with a tries counter. SKF_VerifyPIN lowers tries on a wrong
// PIN and restores maxTries on a right one.
struct App {
    std::string name;
    std::vector<Container> conts;
    // The PIN a new application gets from FakeSkf_AddContainer; FakeSkf_SetPin or
    // SKF_CreateApplication replaces it.
    std::string pin = "123456";
    // Six tries by default. FakeSkf_SetPin changes tries but not maxTries, so the next correct PIN
    // restores six.
    ULONG maxTries = 6, tries = 6;
};

// A token found by serial. Duplicate serials are not refused, but every lookup returns the first
// one added.
struct Token {
    std::string serial;
    // Kind 2 shows up as firmware major version 1 in SKF_GetDevInfo; any other kind shows 0.
    int kind = 2;
    std::vector<App> apps;
    // The device authentication key. FakeSkf_AddToken copies it from the suite's factory key, and
    // FakeSkf_SetDevAuthKey can replace it.
    std::uint8_t authKey[16];
    // Last 8-byte random value handed out by SKF_GenRandom; SKF_DevAuth checks the host's answer
    // against it.
    std::uint8_t challenge[8] = {};
};

// Each handle carries one kind. Get refuses a handle of any other kind, so passing a container
// handle to SKF_DisConnectDev returns SAR_INVALIDHANDLEERR.
enum class Kind { Dev, App, Cont, Key, Hash };

// One record serves every handle kind. It names its token, application and container by string and
// looks them up on each call. A pointer into the vectors would dangle once push_back reallocates
// them; with names, a deleted container simply stops being found.
struct Handle {
    Kind kind;
    // Filled only as far as the kind needs: a device handle sets serial, an application handle
    // adds app, a container handle adds cont.
    std::string serial, app, cont;
    // Set by SKF_ImportSignKeyPairOn. While it is set, the next import goes to slot 1 instead of
    // slot 0; ImportEnds clears it again.
    bool signPairNext = false;  // container: ImportSignKeyPairOn
    // The wrapping key asked for with SKFEX_GenImportWrapKey while the
    // signature slot is empty: it wraps the next import only and the slot
    // stays empty.
    KeyPair wrapping;
    // session keys
    ULONG alg = 0;
    // The session key bytes. Their length comes from SymKeyLen for SKF_SetSymmKey, and is 16 for
    // exported or unwrapped keys.
    Bytes key;
    // IV and padding flag from the last Init call. A non-zero PaddingType adds pad bytes on
    // encryption and strips them on decryption, each pad byte holding the pad count.
    BLOCKCIPHERPARAM param{};
    // Direction chosen by the last Init call. SKF_Encrypt and its Update and Final refuse a handle
    // set to decrypt, and the decrypt calls refuse one set to encrypt.
    bool encrypt = true;
    // digests
    ULONG hashAlg = 0;
    // SKF_DigestUpdate only appends here. The digest is computed over all of it at
    // SKF_DigestFinal.
    Bytes hashData;
    // streaming ciphers (EncryptUpdate / DecryptUpdate)
    Bytes remain;
    // CBC chaining value for streaming. Init sets it to the IV and RunStream advances it block by
    // block. It is 16 bytes to fit SM4 and AES; DES modes use the first 8.
    std::uint8_t chain[16] = {};
};

// All of the model in one value, so FakeSkf_Reset can replace it in a single assignment.
struct State {
    std::vector<Token> tokens;
    std::set<Handle*> live;
    // fail maps an export name to the code it returns at entry; a code of 0 means no failure.
    // calls counts every entry into an export, including entries the fail map then refuses.
    std::map<std::string, ULONG> fail, calls;
    // button is the code a raw-sign call with display flag 1 reports instead of signing. lastMode
    // and lastSel record the flag and hash selector of the last raw-sign call, and lastSymm
    // records the algorithm of the last accepted SKF_SetSymmKey.
    ULONG button = 0, lastMode = 0, lastSel = 0, lastSymm = 0;
    std::uint8_t lastExp[4] = {};
    // Input of the last SKF_ExtRSAPubKeyOperation, recorded even when its length is then refused.
    Bytes lastPubInput;
    std::string lastAdminPin;
    // The rights value starts with all bits set, so a reading taken before any
    // SKF_CreateApplication differs from a call that passed 0.
    ULONG lastAdminTries = 0, lastUserTries = 0, lastRights = 0xFFFFFFFF;
};

// A single lock over the whole model. Every export takes it through ENTER, and every control
// function takes it except Hold and Held; those two use atomics so that a parked call can be
// released without the lock.
std::recursive_mutex g_mutex;
// The state lives in a function-local static, built on the first call and kept for the rest of the
// process.
State& S() {
    static State s;
    return s;
}

// Linear search; the first token with that serial wins. The pointer stays valid only until the
// next push_back on the token vector.
Token* FindToken(const std::string& serial) {
    for (auto& t : S().tokens)
        if (t.serial == serial) return &t;
    return nullptr;
}
// The application inside the token found by serial, or null when either is missing.
App* FindApp(const std::string& serial, const std::string& app) {
    Token* t = FindToken(serial);
    if (!t) return nullptr;
    for (auto& a : t->apps)
        if (a.name == app) return &a;
    return nullptr;
}
// A null from any level of the lookup gives null, so callers check only the final pointer.
Container* FindCont(const std::string& serial, const std::string& app, const std::string& cont) {
    App* a = FindApp(serial, app);
    if (!a) return nullptr;
    for (auto& c : a->conts)
        if (c.name == cont) return &c;
    return nullptr;
}

// Membership in live is checked before kind is read, so a closed handle or a foreign pointer
// returns null and is never dereferenced.
Handle* Get(void* h, Kind kind) {
    auto* p = static_cast<Handle*>(h);
    if (!p || !S().live.count(p) || p->kind != kind) return nullptr;
    return p;
}
// Null both for a bad handle and for a container deleted after the handle was opened.
Container* ContOf(void* h) {
    Handle* p = Get(h, Kind::Cont);
    return p ? FindCont(p->serial, p->app, p->cont) : nullptr;
}
// Every handle allocated here is entered in live. The close exports erase and delete it, and
// FakeSkf_Reset deletes whatever remains; FakeSkf_OpenHandles counts this set.
Handle* NewHandle(Kind kind) {
    auto* h = new Handle{};
    h->kind = kind;
    S().live.insert(h);
    return h;
}

// The hold on one export (FakeSkf_Hold): its calls wait, sleeping and
// before they take the model's lock, while the hold is on.
char g_holdName[64];
// Read without the model lock, so a parked call can see the hold lift while other threads hold the
// lock.
std::atomic<bool> g_holding{false};
// The number of calls parked right now; FakeSkf_Held returns it so a test can wait until a call is
// inside.
std::atomic<int> g_held{0};
// Returns at once when no hold is on or the export's name differs. Otherwise it polls every
// millisecond until the hold is lifted. It runs before ENTER takes the lock, so other exports keep
// working while one call is parked.
void WaitWhileHeld(const char* name) {
    if (!g_holding.load() || std::strcmp(name, g_holdName) != 0) return;
    ++g_held;
    while (g_holding.load()) ::usleep(1000);
    --g_held;
}

// Counts the call and answers the failure set for this export, if any.
#define ENTER(name)                                       \
    WaitWhileHeld(#name);                                 \
    std::lock_guard<std::recursive_mutex> lock_(g_mutex); \
    S().calls[#name]++;                                   \
    if (auto it_ = S().fail.find(#name); it_ != S().fail.end() && it_->second) return it_->second

// Builds a multi-string in which every name ends in NUL and one more NUL ends the list. For
// example, "A" and "BC" give "A\0BC\0\0", size 6; an empty list gives a single NUL of size 1.
ULONG PutList(const std::vector<std::string>& names, LPSTR out, ULONG* size) {
    std::string all;
    for (const auto& n : names) {
        all += n;
        all.push_back('\0');
    }
    all.push_back('\0');
    // The size pointer is checked only after the list is built; without it no size can be
    // returned.
    if (!size) return SAR_INVALIDPARAMERR;
    // The size query of the two-call convention: a null buffer gets the needed size and SAR_OK.
    if (!out) {
        *size = ULONG(all.size());
        return SAR_OK;
    }
    // A short buffer gets the needed size together with SAR_BUFFER_TOO_SMALL, and nothing is
    // copied.
    if (*size < all.size()) {
        *size = ULONG(all.size());
        return SAR_BUFFER_TOO_SMALL;
    }
    std::memcpy(out, all.data(), all.size());
    *size = ULONG(all.size());
    return SAR_OK;
}

// The same two-call convention as PutList, applied to raw bytes.
ULONG PutBytes(const Bytes& b, BYTE* out, ULONG* len) {
    if (!len) return SAR_INVALIDPARAMERR;
    if (!out) {
        *len = ULONG(b.size());
        return SAR_OK;
    }
    if (*len < b.size()) {
        *len = ULONG(b.size());
        return SAR_BUFFER_TOO_SMALL;
    }
    std::memcpy(out, b.data(), b.size());
    *len = ULONG(b.size());
    return SAR_OK;
}

// Modulus length in bytes; 1024 bits gives 128 and 2048 gives 256.
std::uint32_t RsaLen(const RsaPrivateKey& k) { return k.bits / 8; }

// Turns a caller's public blob into the software key. The modulus is copied whole, 256 bytes. The
// blob's 4 exponent bytes go to the end of the 256-byte exponent field, which is where the
// right-aligned layout keeps them.
RsaPublicKey PublicOf(const RSAPUBLICKEYBLOB* blob) {
    RsaPublicKey p{};
    p.bits = blob->BitLen;
    std::memcpy(p.modulus, blob->Modulus, 256);
    std::memcpy(p.exponent + 252, blob->PublicExponent, 4);
    return p;
}

// The reverse of PublicOf. The blob is zeroed first, so unused bytes are zero.
void RsaPublicBlob(const RsaPrivateKey& k, RSAPUBLICKEYBLOB* blob) {
    std::memset(blob, 0, sizeof *blob);
    blob->AlgID = SGD_RSA;
    blob->BitLen = k.bits;
    std::memcpy(blob->Modulus, k.modulus, 256);
    std::memcpy(blob->PublicExponent, k.publicExponent + 252, 4);
}

// Each 32-byte coordinate goes into the low half of a 64-byte field, leaving the high half zero.
void EccPublicBlob(const Sm2PublicKey& k, ECCPUBLICKEYBLOB* blob) {
    std::memset(blob, 0, sizeof *blob);
    blob->BitLen = 256;
    std::memcpy(blob->XCoordinate + 32, k.x, 32);
    std::memcpy(blob->YCoordinate + 32, k.y, 32);
}

// Reads the low 32 bytes of each coordinate field, mirroring EccPublicBlob.
Sm2PublicKey Sm2Of(const ECCPUBLICKEYBLOB* blob) {
    Sm2PublicKey p{};
    p.bits = 256;
    std::memcpy(p.x, blob->XCoordinate + 32, 32);
    std::memcpy(p.y, blob->YCoordinate + 32, 32);
    return p;
}

// PKCS #1 v1.5 type-1 block of k bytes around data, then the private
// operation.
ULONG RsaSignBlock(const RsaPrivateKey& k, const std::uint8_t* data, std::uint32_t len, BYTE* sig,
                   ULONG* sigLen) {
    // The signature length always equals the modulus length.
    const std::uint32_t n = RsaLen(k);
    // Type-1 padding needs 11 bytes: 00 01, at least eight FF bytes and 00. A 1024-bit key, with n
    // = 128, therefore signs at most 117 bytes. The length is checked before the size query, so
    // oversized data fails even when only the size is asked.
    if (len + 11 > n) return SAR_INDATALENERR;
    if (!sigLen) return SAR_INVALIDPARAMERR;
    if (!sig) {
        *sigLen = n;
        return SAR_OK;
    }
    if (*sigLen < n) {
        *sigLen = n;
        return SAR_BUFFER_TOO_SMALL;
    }
    // For n = 128 and len = 35 the block is: byte 0 is 0, byte 1 is 1, bytes 2 to 91 are FF, byte
    // 92 is 0, and the data fills bytes 93 to 127.
    Bytes block(n, 0xFF);
    block[0] = 0;
    block[1] = 1;
    block[n - len - 1] = 0;
    std::memcpy(block.data() + n - len, data, len);
    std::uint32_t outLen = 0;
    // The raw private-key operation turns the padded block into the signature.
    if (soft_RSA_PrivateDecrypt(sig, &outLen, block.data(), n, &k) != 0) return SAR_FAIL;
    *sigLen = outLen;
    return SAR_OK;
}

// PKCS #1 v1.5 type-2 encryption of data under pub.
bool RsaEncryptType2(const RsaPublicKey& pub, const std::uint8_t* data, std::uint32_t len,
                     Bytes* out) {
    // Output is always the modulus length; data longer than n minus 11 is refused, as in
    // RsaSignBlock.
    const std::uint32_t n = pub.bits / 8;
    if (len + 11 > n) return false;
    Bytes block(n);
    block[0] = 0;
    block[1] = 2;
    // Every padding byte must be non-zero, so a zero draw is redrawn; otherwise the decoder would
    // mistake it for the separator.
    for (std::uint32_t i = 2; i < n - len - 1; ++i) do {
            (void)RandGen_GetBytes(&block[i], 1);
        } while (block[i] == 0);
    block[n - len - 1] = 0;
    std::memcpy(block.data() + n - len, data, len);
    out->assign(n, 0);
    std::uint32_t outLen = 0;
    return soft_RSA_PublicEncrypt(out->data(), &outLen, block.data(), n, &pub) == 0;
}

// The reverse of RsaEncryptType2. The input must be exactly the modulus length before the
// private-key operation runs.
bool RsaDecryptType2(const RsaPrivateKey& k, const std::uint8_t* in, std::uint32_t len,
                     Bytes* out) {
    Bytes block(RsaLen(k));
    std::uint32_t outLen = 0;
    if (len != RsaLen(k) || soft_RSA_PrivateDecrypt(block.data(), &outLen, in, len, &k) != 0)
        return false;
    // A decrypted block must start 00 02.
    if (block[0] != 0 || block[1] != 2) return false;
    std::size_t i = 2;
    while (i < block.size() && block[i] != 0) ++i;
    // The separator is the first zero byte from index 2 on. An index below 10 means fewer than
    // eight padding bytes, and none at all means no separator; both are refused. With the
    // separator at index 10 the payload starts at byte 11.
    if (i < 10 || i >= block.size()) return false;
    out->assign(block.begin() + i + 1, block.end());
    return true;
}

// SM2 cipher blob <-> C1 || C2 || C3.
Bytes CipherOfBlob(const ECCCIPHERBLOB* blob) {
    // The 0x04 marks an uncompressed point, giving 1 + 32 + 32 bytes of C1; then comes the
    // ciphertext, then the 32-byte hash. That makes 97 bytes of overhead on top of the plaintext.
    Bytes c{0x04};
    c.insert(c.end(), blob->XCoordinate + 32, blob->XCoordinate + 64);
    c.insert(c.end(), blob->YCoordinate + 32, blob->YCoordinate + 64);
    c.insert(c.end(), blob->Cipher, blob->Cipher + blob->CipherLen);
    c.insert(c.end(), blob->HASH, blob->HASH + 32);
    return c;
}

// The reverse of CipherOfBlob. A 16-byte key encrypts to 113 bytes, so cl = 113 - 97 = 16.
void BlobOfCipher(const Bytes& c, ECCCIPHERBLOB* blob) {
    const std::size_t cl = c.size() - 97;
    std::memset(blob->XCoordinate, 0, 64);
    std::memset(blob->YCoordinate, 0, 64);
    std::memcpy(blob->XCoordinate + 32, c.data() + 1, 32);
    std::memcpy(blob->YCoordinate + 32, c.data() + 33, 32);
    std::memcpy(blob->Cipher, c.data() + 65, cl);
    std::memcpy(blob->HASH, c.data() + 65 + cl, 32);
    blob->CipherLen = ULONG(cl);
}

// The output buffer is sized to plaintext plus the 97 bytes of overhead, which is the cap passed
// to SM2_Enc.
bool Sm2Encrypt(const Sm2PublicKey& pub, const std::uint8_t* data, std::uint32_t len, Bytes* c) {
    c->assign(len + 97, 0);
    std::uint32_t outLen = 0;
    return SM2_Enc(&pub, data, len, c->data(), &outLen, len + 97) == 0;
}

// Anything shorter than the fixed overhead cannot hold a ciphertext and is refused before
// decryption.
bool Sm2Decrypt(const Sm2PrivateKey& pri, const Bytes& c, Bytes* plain) {
    if (c.size() < 97) return false;
    plain->assign(c.size() - 97, 0);
    std::uint32_t outLen = 0;
    return SM2_Dec(&pri, c.data(), std::uint32_t(c.size()), plain->data(), &outLen,
                   std::uint32_t(c.size() - 97)) == 0;
}

// The ECB identifier of an ECB or CBC identifier (CBC = ECB + 1).
ULONG EcbOf(ULONG alg) { return (alg & 1u) ? alg : alg - 1; }

// Looked up by the ECB identifier, so a CBC identifier gets the same length. A result of 0 marks
// the algorithm unsupported, and SKF_SetSymmKey then returns SAR_NOTSUPPORTYETERR.
std::size_t SymKeyLen(ULONG alg) {
    switch (EcbOf(alg)) {
        case SGD_SM4_ECB:
        case SGD_SM1_ECB:
        case SGD_DES3_ECB:
        case SGD_AES128_ECB:
            return 16;
        case SGD_DES_ECB:
            return 8;
        case SGD_DES3_3KEY_ECB:
        case SGD_AES192_ECB:
            return 24;
        case SGD_AES256_ECB:
            return 32;
        default:
            return 0;
    }
}

// Whole-block cipher of the key handle (SM4 and triple DES; ECB or CBC).
bool BlockCipher(Handle* k, bool enc, const Bytes& in, Bytes* out) {
    const ULONG base = EcbOf(k->alg);
    const bool cbc = base != k->alg;
    const int mode = cbc ? CIPHER_MODE_CBC : CIPHER_MODE_ECB;
    out->assign(in.size(), 0);
    if (base == SGD_SM4_ECB) {
        // SM4 takes whole 16-byte blocks only.
        if (in.size() % 16) return false;
        Sm4Ctx c{};
        sm4_key_schedule(c.rk, k->key.data(), enc ? 0 : 1);
        c.mode = mode;
        c.direction = enc ? 0 : 1;
        std::memcpy(c.iv, k->param.IV, 16);
        return (enc ? sm4_enc(&c, in.data(), in.size(), out->data())
                    : sm4_dec(&c, in.data(), in.size(), out->data())) == 0;
    }
    if (base == SGD_DES3_3KEY_ECB || base == SGD_DES3_ECB) {
        // Triple DES takes whole 8-byte blocks only.
        if (in.size() % 8) return false;
        Des3Ctx c{};
        // SGD_DES3_ECB takes the 16-byte key through des3key, and the three-key variant takes 24
        // bytes through des3key3.
        const std::uint32_t rv = base == SGD_DES3_ECB
                                     ? des3key(&c, enc ? 0 : 1, k->key.data(), mode, k->param.IV)
                                     : des3key3(&c, enc ? 0 : 1, k->key.data(), mode, k->param.IV);
        if (rv != 0) return false;
        return (enc ? des3_enc(&c, in.data(), in.size(), out->data())
                    : des3_dec(&c, in.data(), in.size(), out->data())) == 0;
    }
    return false;
}

// The padding block for one-shot ciphers: 16 bytes for SM4, 8 for everything else.
std::size_t BlockSize(ULONG alg) { return EcbOf(alg) == SGD_SM4_ECB ? 16 : 8; }

// Serves SKF_Encrypt and SKF_Decrypt, plus the unwrapping in the imports, which use a Handle on
// the stack.
ULONG DoCipher(Handle* k, const BYTE* in, ULONG len, BYTE* out, ULONG* outLen) {
    if (!outLen) return SAR_INVALIDPARAMERR;
    Bytes data(in, in + len);
    const std::size_t bs = BlockSize(k->alg);
    if (k->encrypt && k->param.PaddingType) {
        // Encryption always adds 1 to bs pad bytes. For SM4, 20 bytes get 12 bytes of value 12 and
        // become 32; 16 bytes get a full 16-byte block.
        const std::size_t pad = bs - data.size() % bs;
        data.insert(data.end(), pad, std::uint8_t(pad));
    }
    Bytes result;
    // Any cipher failure, whether a partial block or an unsupported algorithm, is reported as
    // SAR_INDATALENERR.
    if (!BlockCipher(k, k->encrypt, data, &result)) return SAR_INDATALENERR;
    if (!k->encrypt && k->param.PaddingType) {
        // The pad count is read from the last plaintext byte. It must be between 1 and bs, or the
        // call returns SAR_FAIL.
        if (result.empty() || result.back() == 0 || result.back() > bs) return SAR_FAIL;
        result.resize(result.size() - result.back());
    }
    return PutBytes(result, out, outLen);
}

// One block of the key handle's algorithm (SM1 runs SM4 as its stand-in).
bool OneBlock(const Handle* k, bool enc, const std::uint8_t* in, std::uint8_t* out) {
    const ULONG base = EcbOf(k->alg);
    if (base == SGD_SM4_ECB || base == SGD_SM1_ECB) {
        std::uint32_t rk[32];
        sm4_key_schedule(rk, k->key.data(), enc ? 0 : 1);
        sm4_crypt_block(in, out, rk);
        return true;
    }
    if (base == SGD_AES128_ECB || base == SGD_AES192_ECB || base == SGD_AES256_ECB) {
        AesCtx c{};
        // The AES key size follows the stored key length: 16, 24 or 32 bytes give 128, 192 or 256
        // bits.
        const std::uint32_t bits = std::uint32_t(k->key.size() * 8);
        if ((enc ? aeskey(k->key.data(), bits, &c) : aeskey_dec(k->key.data(), bits, &c)) != 0)
            return false;
        if (enc)
            aes_enc_block(in, out, &c);
        else
            aes_dec_block(in, out, &c);
        return true;
    }
    if (base == SGD_DES_ECB) {
        std::uint32_t sk[32];
        des_key_schedule(sk, k->key.data(), enc ? 0 : 1);
        // Packs the 8 bytes into two big-endian 32-bit words for des_crypt_block; the loop below
        // unpacks them the same way.
        std::uint32_t w[2] = {std::uint32_t(in[0]) << 24 | std::uint32_t(in[1]) << 16 |
                                  std::uint32_t(in[2]) << 8 | in[3],
                              std::uint32_t(in[4]) << 24 | std::uint32_t(in[5]) << 16 |
                                  std::uint32_t(in[6]) << 8 | in[7]};
        des_crypt_block(w, sk);
        for (int i = 0; i < 4; ++i) {
            out[i] = std::uint8_t(w[0] >> (24 - 8 * i));
            out[4 + i] = std::uint8_t(w[1] >> (24 - 8 * i));
        }
        return true;
    }
    if (base == SGD_DES3_ECB || base == SGD_DES3_3KEY_ECB) {
        Des3Ctx c{};
        const std::uint32_t rv =
            base == SGD_DES3_ECB
                ? des3key(&c, enc ? 0 : 1, k->key.data(), CIPHER_MODE_ECB, nullptr)
                : des3key3(&c, enc ? 0 : 1, k->key.data(), CIPHER_MODE_ECB, nullptr);
        if (rv != 0) return false;
        return (enc ? des3_enc(&c, in, 8, out) : des3_dec(&c, in, 8, out)) == 0;
    }
    return false;
}

// Streaming block size: 8 for the DES family, 16 for SM4, SM1 and AES.
std::size_t StreamBlock(ULONG alg) {
    const ULONG base = EcbOf(alg);
    return base == SGD_DES_ECB || base == SGD_DES3_ECB || base == SGD_DES3_3KEY_ECB ? 8 : 16;
}

// Whole blocks of data through the handle, chaining in CBC mode.
bool RunStream(Handle* k, bool enc, const std::uint8_t* in, std::size_t len, std::uint8_t* out) {
    const std::size_t bs = StreamBlock(k->alg);
    const bool cbc = EcbOf(k->alg) != k->alg;
    for (std::size_t off = 0; off < len; off += bs) {
        std::uint8_t x[16], y[16];
        std::memcpy(x, in + off, bs);
        if (enc) {
            if (cbc)
                for (std::size_t i = 0; i < bs; ++i) x[i] ^= k->chain[i];
            if (!OneBlock(k, true, x, y)) return false;
            if (cbc) std::memcpy(k->chain, y, bs);
        } else {
            if (!OneBlock(k, false, x, y)) return false;
            if (cbc) {
                // CBC decryption XORs the chaining value after the block cipher. The input
                // ciphertext block, not the output, becomes the next chaining value.
                for (std::size_t i = 0; i < bs; ++i) y[i] ^= k->chain[i];
                std::memcpy(k->chain, in + off, bs);
            }
        }
        std::memcpy(out + off, y, bs);
    }
    return true;
}

// Prepends the fixed prefix chosen by selector to the digest of the data. Selector 0 is SHA-1 (15
// + 20 = 35 bytes), 1 is SM3 (18 + 32 = 50) and 2 or 4 is SHA-256 (19 + 32 = 51). Any other
// selector clears ok, and the caller answers SAR_INVALIDPARAMERR.
Bytes DigestInfoHash(std::uint8_t selector, const std::uint8_t* data, std::uint32_t len, bool* ok) {
    static const std::uint8_t sha1p[] = {0x30, 0x21, 0x30, 0x09, 0x06, 0x05, 0x2B, 0x0E,
                                         0x03, 0x02, 0x1A, 0x05, 0x00, 0x04, 0x14};
    static const std::uint8_t sm3p[] = {0x30, 0x30, 0x30, 0x0C, 0x06, 0x08, 0x2A, 0x81, 0x1C,
                                        0xCF, 0x55, 0x01, 0x83, 0x11, 0x05, 0x00, 0x04, 0x20};
    static const std::uint8_t sha256p[] = {0x30, 0x31, 0x30, 0x0D, 0x06, 0x09, 0x60,
                                           0x86, 0x48, 0x01, 0x65, 0x03, 0x04, 0x02,
                                           0x01, 0x05, 0x00, 0x04, 0x20};
    Bytes out;
    *ok = true;
    if (selector == 0) {
        out.assign(sha1p, sha1p + sizeof sha1p);
        std::uint8_t h[20];
        Sha1Ctx c;
        sha1_init(&c);
        sha1_update(&c, data, len);
        sha1_final(h, &c);
        out.insert(out.end(), h, h + 20);
    } else if (selector == 1) {
        out.assign(sm3p, sm3p + sizeof sm3p);
        std::uint8_t h[32];
        sm3_digest(data, len, h);
        out.insert(out.end(), h, h + 32);
    } else if (selector == 2 || selector == 4) {
        out.assign(sha256p, sha256p + sizeof sha256p);
        std::uint8_t h[32];
        Sha256Ctx c;
        sha256_init(&c);
        sha256_update(&c, data, len);
        sha256_final(h, &c);
        out.insert(out.end(), h, h + 32);
    } else {
        *ok = false;
    }
    return out;
}

// Signs a digest value e that is already computed, with no SM3 step here. r and s go into the low
// 32 bytes of their 64-byte fields.
ULONG EccSignE(const KeyPair& kp, const std::uint8_t e[32], ECCSIGNATUREBLOB* sig) {
    std::uint8_t rs[64];
    std::uint32_t len = 0;
    if (SM2_Sign(&kp.sm2Pri, e, rs, &len) != 0) return SAR_FAIL;
    std::memset(sig, 0, sizeof *sig);
    std::memcpy(sig->r + 32, rs, 32);
    std::memcpy(sig->s + 32, rs + 32, 32);
    return SAR_OK;
}

// The foundation's DER reader keeps values at the start of their length;
// the record of this model keeps them right-aligned in the whole field.
void RightAlign(RsaPrivateKey* k) {
    auto move = [](std::uint8_t* f, std::size_t width, std::size_t len) {
        std::memmove(f + width - len, f, len);
        std::memset(f, 0, width - len);
    };
    const std::size_t n = k->bits / 8, h = n / 2;
    move(k->modulus, 256, n);
    // The exponent fields are moved as n bytes wide, the same as the modulus.
    move(k->publicExponent, 256, n);
    move(k->privateExponent, 256, n);
    move(k->prime1, 128, h);
    move(k->prime2, 128, h);
    move(k->prime1Exponent, 128, h);
    move(k->prime2Exponent, 128, h);
    move(k->coefficient, 128, h);
}

}  // namespace

// ---- control ----------------------------------------------------------------

EXPORT void FakeSkf_Reset(void) {
    // The hold is cleared before the lock is taken, so a call parked in WaitWhileHeld resumes. It
    // then waits on the lock and runs against the fresh state.
    g_holding = false;
    std::lock_guard<std::recursive_mutex> lock(g_mutex);
    // Handles are deleted before the state is replaced. With live empty afterwards, Get refuses
    // any handle from before the reset.
    for (Handle* h : S().live) delete h;
    S() = State();
}

// Duplicate serials are not refused; the lookups then find only the first of them.
EXPORT int FakeSkf_AddToken(const char* serial, int kind) {
    std::lock_guard<std::recursive_mutex> lock(g_mutex);
    Token t;
    t.serial = serial;
    t.kind = kind;
    const auto& k = SuiteSettings_Get().factoryDevAuthKey;
    // The first 16 bytes of the suite's factory device key become this token's authentication key.
    std::memcpy(t.authKey, k.data(), 16);
    S().tokens.push_back(t);
    return 0;
}

// Returns -1 when the token or application is missing. Only tries changes, so the next correct PIN
// restores maxTries.
EXPORT int FakeSkf_SetPin(const char* serial, const char* app, const char* pin, ULONG tries) {
    std::lock_guard<std::recursive_mutex> lock(g_mutex);
    App* a = FindApp(serial, app);
    if (!a) return -1;
    a->pin = pin;
    a->tries = tries;
    return 0;
}

EXPORT void FakeSkf_LastCreateApp(char* adminPin, ULONG cap, ULONG* adminTries, ULONG* userTries,
                                  ULONG* rights) {
    std::lock_guard<std::recursive_mutex> lock(g_mutex);
    // snprintf cuts the PIN to fit cap, ending in NUL.
    std::snprintf(adminPin, cap, "%s", S().lastAdminPin.c_str());
    *adminTries = S().lastAdminTries;
    *userTries = S().lastUserTries;
    *rights = S().lastRights;
}

// Creates the application if it is missing. A null or empty container name adds only the
// application. Duplicate container names are not refused.
EXPORT int FakeSkf_AddContainer(const char* serial, const char* app, const char* cont) {
    std::lock_guard<std::recursive_mutex> lock(g_mutex);
    Token* t = FindToken(serial);
    if (!t) return -1;
    App* a = FindApp(serial, app);
    if (!a) {
        t->apps.push_back(App{app, {}});
        a = &t->apps.back();
    }
    // A new container starts with both key slots and both certificate slots empty.
    if (cont && *cont) a->conts.push_back(Container{cont, {}, {}});
    return 0;
}

EXPORT int FakeSkf_HasContainer(const char* serial, const char* app, const char* cont) {
    std::lock_guard<std::recursive_mutex> lock(g_mutex);
    return FindCont(serial, app, cont) != nullptr;
}

EXPORT int FakeSkf_SetCert(const char* serial, const char* app, const char* cont, int sign,
                           const BYTE* der, ULONG len) {
    std::lock_guard<std::recursive_mutex> lock(g_mutex);
    Container* c = FindCont(serial, app, cont);
    if (!c) return -1;
    // Writes the certificate straight into the slot, with no size cap. SKF_ImportCertificate, by
    // contrast, refuses more than 2048 bytes.
    c->certs[sign ? 1 : 0].assign(der, der + len);
    return 0;
}

EXPORT int FakeSkf_GetCert(const char* serial, const char* app, const char* cont, int sign,
                           BYTE* der, ULONG* len) {
    std::lock_guard<std::recursive_mutex> lock(g_mutex);
    Container* c = FindCont(serial, app, cont);
    if (!c || c->certs[sign ? 1 : 0].empty()) return -1;
    // Follows PutBytes' two-call convention, but reports only 0 or -1.
    return PutBytes(c->certs[sign ? 1 : 0], der, len) == SAR_OK ? 0 : -1;
}

// Gives a test the stored private key. len must already fit the whole blob, since there is no size
// query, and isRsa reports which blob layout was written.
EXPORT int FakeSkf_GetPrivate(const char* serial, const char* app, const char* cont, int sign,
                              BYTE* blob, ULONG* len, int* isRsa) {
    std::lock_guard<std::recursive_mutex> lock(g_mutex);
    Container* c = FindCont(serial, app, cont);
    if (!c || !c->keys[sign ? 1 : 0].present) return -1;
    const KeyPair& kp = c->keys[sign ? 1 : 0];
    *isRsa = kp.rsa;
    if (kp.rsa) {
        if (*len < sizeof(RSAPRIVATEKEYBLOB)) return -1;
        auto* b = reinterpret_cast<RSAPRIVATEKEYBLOB*>(blob);
        std::memset(b, 0, sizeof *b);
        b->AlgID = SGD_RSA;
        b->BitLen = kp.rsaKey.bits;
        std::memcpy(b->Modulus, kp.rsaKey.modulus, 256);
        std::memcpy(b->PublicExponent, kp.rsaKey.publicExponent + 252, 4);
        std::memcpy(b->PrivateExponent, kp.rsaKey.privateExponent, 256);
        std::memcpy(b->Prime1, kp.rsaKey.prime1, 128);
        std::memcpy(b->Prime2, kp.rsaKey.prime2, 128);
        std::memcpy(b->Prime1Exponent, kp.rsaKey.prime1Exponent, 128);
        std::memcpy(b->Prime2Exponent, kp.rsaKey.prime2Exponent, 128);
        std::memcpy(b->Coefficient, kp.rsaKey.coefficient, 128);
        *len = sizeof *b;
    } else {
        if (*len < sizeof(ECCPRIVATEKEYBLOB)) return -1;
        auto* b = reinterpret_cast<ECCPRIVATEKEYBLOB*>(blob);
        std::memset(b, 0, sizeof *b);
        b->BitLen = 256;
        std::memcpy(b->PrivateKey + 32, kp.sm2Pri.d, 32);
        *len = sizeof *b;
    }
    return 0;
}

// A code of 0 switches the failure off again, because ENTER fails only on a non-zero code.
EXPORT void FakeSkf_Fail(const char* exportName, ULONG code) {
    std::lock_guard<std::recursive_mutex> lock(g_mutex);
    S().fail[exportName] = code;
}

// The flag goes false before the name is rewritten, so a parked call is released at once. A null
// name only releases; one name is held at a time.
EXPORT void FakeSkf_Hold(const char* exportName) {
    g_holding = false;
    if (exportName == nullptr) return;
    std::snprintf(g_holdName, sizeof g_holdName, "%s", exportName);
    g_holding = true;
}

EXPORT int FakeSkf_Held(void) { return g_held.load(); }

// Counts include calls refused by FakeSkf_Fail. A name never called reads 0.
EXPORT ULONG FakeSkf_Calls(const char* exportName) {
    std::lock_guard<std::recursive_mutex> lock(g_mutex);
    return S().calls[exportName];
}

// Counts only session-key and digest handles, the ones SKF_CloseHandle releases.
EXPORT long FakeSkf_OpenKeyHandles(void) {
    std::lock_guard<std::recursive_mutex> lock(g_mutex);
    long n = 0;
    for (Handle* h : S().live) n += h->kind == Kind::Key || h->kind == Kind::Hash;
    return n;
}

EXPORT long FakeSkf_OpenHandles(void) {
    std::lock_guard<std::recursive_mutex> lock(g_mutex);
    return long(S().live.size());
}

EXPORT void FakeSkf_SetButton(ULONG code) {
    std::lock_guard<std::recursive_mutex> lock(g_mutex);
    S().button = code;
}

EXPORT void FakeSkf_LastRaw(ULONG* mode, ULONG* selector) {
    std::lock_guard<std::recursive_mutex> lock(g_mutex);
    *mode = S().lastMode;
    *selector = S().lastSel;
}

EXPORT ULONG FakeSkf_LastSymmAlg(void) {
    std::lock_guard<std::recursive_mutex> lock(g_mutex);
    return S().lastSymm;
}

EXPORT void FakeSkf_LastExponent(BYTE out[4]) {
    std::lock_guard<std::recursive_mutex> lock(g_mutex);
    std::memcpy(out, S().lastExp, 4);
}

// Copies only when the recorded input fits in cap, and returns its full size either way so the
// caller can retry with room.
EXPORT ULONG FakeSkf_LastPublicInput(BYTE* out, ULONG cap) {
    std::lock_guard<std::recursive_mutex> lock(g_mutex);
    const Bytes& b = S().lastPubInput;
    if (b.size() <= cap) std::memcpy(out, b.data(), b.size());
    return ULONG(b.size());
}

// An unknown serial is ignored without an error.
EXPORT void FakeSkf_SetDevAuthKey(const char* serial, const BYTE key[16]) {
    std::lock_guard<std::recursive_mutex> lock(g_mutex);
    if (Token* t = FindToken(serial)) std::memcpy(t->authKey, key, 16);
}

// ---- devices ------------------------------------------------------------------

EXPORT ULONG SKF_EnumDev(BOOL, LPSTR szNameList, ULONG* pulSize) {
    // The BOOL argument is ignored. Every token added is listed, in the order it was added.
    ENTER(SKF_EnumDev);
    std::vector<std::string> names;
    for (const auto& t : S().tokens) names.push_back(t.serial);
    return PutList(names, szNameList, pulSize);
}

EXPORT ULONG SKF_ConnectDev(LPSTR szName, DEVHANDLE* phDev) {
    ENTER(SKF_ConnectDev);
    // An unknown serial gives SAR_FAIL. Each connect makes a new handle, so the same token may be
    // open more than once.
    if (!szName || !phDev || !FindToken(szName)) return SAR_FAIL;
    Handle* h = NewHandle(Kind::Dev);
    h->serial = szName;
    *phDev = h;
    return SAR_OK;
}

// Only the device handle is freed. Application and container handles opened through it stay live,
// since they hold names and not the device handle.
EXPORT ULONG SKF_DisConnectDev(DEVHANDLE hDev) {
    ENTER(SKF_DisConnectDev);
    Handle* h = Get(hDev, Kind::Dev);
    if (!h) return SAR_INVALIDHANDLEERR;
    S().live.erase(h);
    delete h;
    return SAR_OK;
}

EXPORT ULONG SKF_GetDevInfo(DEVHANDLE hDev, DEVINFO* pDevInfo) {
    ENTER(SKF_GetDevInfo);
    Handle* h = Get(hDev, Kind::Dev);
    if (!h) return SAR_INVALIDHANDLEERR;
    Token* t = FindToken(h->serial);
    std::memset(pDevInfo, 0, sizeof *pDevInfo);
    // The label is "label-" plus the serial, cut to the 32-byte field. A name of exactly 32 bytes
    // is left without a terminating NUL.
    std::string label = "label-" + t->serial;
    std::memcpy(pDevInfo->Label, label.data(), std::min<std::size_t>(32, label.size()));
    std::memcpy(pDevInfo->SerialNumber, t->serial.data(),
                std::min<std::size_t>(32, t->serial.size()));
    pDevInfo->FirmwareVersion.major = t->kind == 2 ? 1 : 0;
    // Announced as SM4-ECB, matching the computation SKF_DevAuth checks against.
    pDevInfo->DevAuthAlgId = SGD_SM4_ECB;
    return SAR_OK;
}

EXPORT ULONG SKF_GenRandom(DEVHANDLE hDev, BYTE* pbRandom, ULONG ulRandomLen) {
    ENTER(SKF_GenRandom);
    Handle* h = Get(hDev, Kind::Dev);
    if (!h) return SAR_INVALIDHANDLEERR;
    if (RandGen_GetBytes(pbRandom, ulRandomLen) != 0) return SAR_GENRANDERR;
    // Only an 8-byte request becomes the challenge. Any other length leaves the previous challenge
    // in place.
    if (ulRandomLen == 8) std::memcpy(FindToken(h->serial)->challenge, pbRandom, 8);
    return SAR_OK;
}

// Expects the 8-byte challenge, zero-padded to 16, encrypted in SM4-ECB under the token's key. The
// challenge is not cleared afterwards, so the same answer passes again until the next 8-byte
// random request.
EXPORT ULONG SKF_DevAuth(DEVHANDLE hDev, BYTE* pbAuthData, ULONG ulLen) {
    ENTER(SKF_DevAuth);
    Handle* h = Get(hDev, Kind::Dev);
    if (!h) return SAR_INVALIDHANDLEERR;
    Token* t = FindToken(h->serial);
    std::uint8_t block[16] = {}, expect[16];
    std::memcpy(block, t->challenge, 8);
    std::uint32_t rk[32];
    sm4_key_schedule(rk, t->authKey, 0);
    sm4_crypt_block(block, expect, rk);
    return ulLen == 16 && std::memcmp(expect, pbAuthData, 16) == 0 ? SAR_OK : SAR_FAIL;
}

// The timeout is ignored and no lock is modelled: any device handle gets SAR_OK.
EXPORT ULONG SKF_LockDev(DEVHANDLE hDev, ULONG) {
    ENTER(SKF_LockDev);
    return Get(hDev, Kind::Dev) ? SAR_OK : SAR_INVALIDHANDLEERR;
}

EXPORT ULONG SKF_UnlockDev(DEVHANDLE hDev) {
    ENTER(SKF_UnlockDev);
    return Get(hDev, Kind::Dev) ? SAR_OK : SAR_INVALIDHANDLEERR;
}

// ---- applications, PINs and containers ----------------------------------------

EXPORT ULONG SKF_EnumApplication(DEVHANDLE hDev, LPSTR szAppName, ULONG* pulSize) {
    ENTER(SKF_EnumApplication);
    Handle* h = Get(hDev, Kind::Dev);
    if (!h) return SAR_INVALIDHANDLEERR;
    std::vector<std::string> names;
    for (const auto& a : FindToken(h->serial)->apps) names.push_back(a.name);
    return PutList(names, szAppName, pulSize);
}

// Every open makes a separate handle for the same application.
EXPORT ULONG SKF_OpenApplication(DEVHANDLE hDev, LPSTR szAppName, HAPPLICATION* phApplication) {
    ENTER(SKF_OpenApplication);
    Handle* h = Get(hDev, Kind::Dev);
    if (!h) return SAR_INVALIDHANDLEERR;
    if (!FindApp(h->serial, szAppName)) return SAR_APPLICATION_NOT_EXISTS;
    Handle* a = NewHandle(Kind::App);
    a->serial = h->serial;
    a->app = szAppName;
    *phApplication = a;
    return SAR_OK;
}

EXPORT ULONG SKF_CloseApplication(HAPPLICATION hApplication) {
    ENTER(SKF_CloseApplication);
    Handle* h = Get(hApplication, Kind::App);
    if (!h) return SAR_INVALIDHANDLEERR;
    S().live.erase(h);
    delete h;
    return SAR_OK;
}

// The PIN type is ignored; there is only the user PIN.
EXPORT ULONG SKF_VerifyPIN(HAPPLICATION hApplication, ULONG, LPSTR szPIN, ULONG* pulRetryCount) {
    ENTER(SKF_VerifyPIN);
    Handle* h = Get(hApplication, Kind::App);
    if (!h) return SAR_INVALIDHANDLEERR;
    App* a = FindApp(h->serial, h->app);
    // A locked application refuses even the correct PIN, and reports 0 tries left.
    if (a->tries == 0) {
        *pulRetryCount = 0;
        return SAR_PIN_LOCKED;
    }
    // On success the retry count is not written.
    if (a->pin == szPIN) {
        a->tries = a->maxTries;
        return SAR_OK;
    }
    *pulRetryCount = --a->tries;
    return SAR_PIN_INCORRECT;
}

EXPORT ULONG SKF_GetPINInfo(HAPPLICATION hApplication, ULONG, ULONG* pulMax, ULONG* pulRemain,
                            BOOL* pbDefault) {
    ENTER(SKF_GetPINInfo);
    Handle* h = Get(hApplication, Kind::App);
    if (!h) return SAR_INVALIDHANDLEERR;
    App* a = FindApp(h->serial, h->app);
    *pulMax = a->maxTries;
    *pulRemain = a->tries;
    *pbDefault = FALSE;
    return SAR_OK;
}

// The admin PIN and counts are only recorded for FakeSkf_LastCreateApp; no call checks the admin
// PIN.
EXPORT ULONG SKF_CreateApplication(DEVHANDLE hDev, LPSTR szAppName, LPSTR szAdminPin,
                                   DWORD dwAdminPinRetryCount, LPSTR szUserPin,
                                   DWORD dwUserPinRetryCount, DWORD dwCreateFileRights,
                                   HAPPLICATION* phApplication) {
    ENTER(SKF_CreateApplication);
    Handle* h = Get(hDev, Kind::Dev);
    if (!h) return SAR_INVALIDHANDLEERR;
    if (FindApp(h->serial, szAppName)) return SAR_APPLICATION_EXISTS;
    App a;
    a.name = szAppName;
    a.pin = szUserPin;
    a.maxTries = a.tries = dwUserPinRetryCount;
    FindToken(h->serial)->apps.push_back(a);
    // Recorded only after the application has been created; a name already taken returns early and
    // leaves the previous record.
    S().lastAdminPin = szAdminPin;
    S().lastAdminTries = dwAdminPinRetryCount;
    S().lastUserTries = dwUserPinRetryCount;
    S().lastRights = dwCreateFileRights;
    Handle* ah = NewHandle(Kind::App);
    ah->serial = h->serial;
    ah->app = szAppName;
    *phApplication = ah;
    return SAR_OK;
}

EXPORT ULONG SKF_CreateContainer(HAPPLICATION hApplication, LPSTR szContainerName,
                                 HCONTAINER* phContainer) {
    ENTER(SKF_CreateContainer);
    Handle* h = Get(hApplication, Kind::App);
    if (!h) return SAR_INVALIDHANDLEERR;
    App* a = FindApp(h->serial, h->app);
    // A name already in use gives SAR_FAIL, and no container is added.
    if (FindCont(h->serial, h->app, szContainerName)) return SAR_FAIL;
    a->conts.push_back(Container{szContainerName, {}, {}});
    Handle* c = NewHandle(Kind::Cont);
    c->serial = h->serial;
    c->app = h->app;
    c->cont = szContainerName;
    *phContainer = c;
    return SAR_OK;
}

// Reports 0 for no key, 1 for RSA and 2 for SM2. The slots are read in order, so when both hold
// keys the signature slot decides.
EXPORT ULONG SKF_GetContainerType(HCONTAINER hContainer, ULONG* pulType) {
    ENTER(SKF_GetContainerType);
    Container* c = ContOf(hContainer);
    if (!c) return SAR_INVALIDHANDLEERR;
    *pulType = 0;
    for (const KeyPair& k : c->keys)
        if (k.present) *pulType = k.rsa ? 1 : 2;
    return SAR_OK;
}

EXPORT ULONG SKF_EnumContainer(HAPPLICATION hApplication, LPSTR szContainerName, ULONG* pulSize) {
    ENTER(SKF_EnumContainer);
    Handle* h = Get(hApplication, Kind::App);
    if (!h) return SAR_INVALIDHANDLEERR;
    std::vector<std::string> names;
    for (const auto& c : FindApp(h->serial, h->app)->conts) names.push_back(c.name);
    return PutList(names, szContainerName, pulSize);
}

EXPORT ULONG SKF_OpenContainer(HAPPLICATION hApplication, LPSTR szContainerName,
                               HCONTAINER* phContainer) {
    ENTER(SKF_OpenContainer);
    Handle* h = Get(hApplication, Kind::App);
    if (!h) return SAR_INVALIDHANDLEERR;
    if (!FindCont(h->serial, h->app, szContainerName)) return SAR_FAIL;
    Handle* c = NewHandle(Kind::Cont);
    c->serial = h->serial;
    c->app = h->app;
    c->cont = szContainerName;
    *phContainer = c;
    return SAR_OK;
}

EXPORT ULONG SKF_CloseContainer(HCONTAINER hContainer) {
    ENTER(SKF_CloseContainer);
    Handle* h = Get(hContainer, Kind::Cont);
    if (!h) return SAR_INVALIDHANDLEERR;
    S().live.erase(h);
    delete h;
    return SAR_OK;
}

// Handles already opened on the container stay live, but ContOf no longer finds it, so calls
// through them return SAR_INVALIDHANDLEERR.
EXPORT ULONG SKF_DeleteContainer(HAPPLICATION hApplication, LPSTR szContainerName) {
    ENTER(SKF_DeleteContainer);
    Handle* h = Get(hApplication, Kind::App);
    if (!h) return SAR_INVALIDHANDLEERR;
    App* a = FindApp(h->serial, h->app);
    for (auto it = a->conts.begin(); it != a->conts.end(); ++it)
        if (it->name == szContainerName) {
            a->conts.erase(it);
            return SAR_OK;
        }
    return SAR_FAIL;
}

EXPORT ULONG SKF_ImportCertificate(HCONTAINER hContainer, BOOL bSignFlag, BYTE* pbCert,
                                   ULONG ulCertLen) {
    ENTER(SKF_ImportCertificate);
    Container* c = ContOf(hContainer);
    if (!c) return SAR_INVALIDHANDLEERR;
    // A certificate longer than 2048 bytes is refused. A zero-length import empties the slot.
    if (ulCertLen > 2048) return SAR_INDATALENERR;
    c->certs[bSignFlag ? 1 : 0].assign(pbCert, pbCert + ulCertLen);
    return SAR_OK;
}

EXPORT ULONG SKF_ExportCertificate(HCONTAINER hContainer, BOOL bSignFlag, BYTE* pbCert,
                                   ULONG* pulCertLen) {
    ENTER(SKF_ExportCertificate);
    Container* c = ContOf(hContainer);
    if (!c) return SAR_INVALIDHANDLEERR;
    // A missing signature certificate: the exchange certificate serves, as
    // in the SKF library.
    const Bytes& cert =
        c->certs[bSignFlag ? 1 : 0].empty() ? c->certs[0] : c->certs[bSignFlag ? 1 : 0];
    // Both slots empty, or an empty exchange slot asked for directly, gives SAR_CERTNOTFOUNTERR.
    if (cert.empty()) return SAR_CERTNOTFOUNTERR;
    return PutBytes(cert, pbCert, pulCertLen);
}

// ---- keys -----------------------------------------------------------------------

EXPORT ULONG SKF_ExportPublicKey(HCONTAINER hContainer, BOOL bSignFlag, BYTE* pbBlob,
                                 ULONG* pulBlobLen) {
    ENTER(SKF_ExportPublicKey);
    Container* c = ContOf(hContainer);
    if (!c) return SAR_INVALIDHANDLEERR;
    const KeyPair& kp = c->keys[bSignFlag ? 1 : 0];
    if (!kp.present) return SAR_KEYNOTFOUNTERR;
    // The whole blob struct is returned through PutBytes, so the caller can ask for its size
    // first.
    Bytes out;
    if (kp.rsa) {
        RSAPUBLICKEYBLOB b;
        RsaPublicBlob(kp.rsaKey, &b);
        out.assign(reinterpret_cast<BYTE*>(&b), reinterpret_cast<BYTE*>(&b) + sizeof b);
    } else {
        ECCPUBLICKEYBLOB b;
        EccPublicBlob(kp.sm2Pub, &b);
        out.assign(reinterpret_cast<BYTE*>(&b), reinterpret_cast<BYTE*>(&b) + sizeof b);
    }
    return PutBytes(out, pbBlob, pulBlobLen);
}

EXPORT ULONG SKF_GenRSAKeyPair(HCONTAINER hContainer, ULONG ulBitsLen, RSAPUBLICKEYBLOB* pBlob) {
    ENTER(SKF_GenRSAKeyPair);
    Container* c = ContOf(hContainer);
    if (!c) return SAR_INVALIDHANDLEERR;
    // The flag bit sends the pair to the exchange slot; without it the pair goes to the signature
    // slot.
    const bool exchange = ulBitsLen & SKF_RSA_EXCHANGE_PAIR_FLAG;
    const ULONG bits = ulBitsLen & ~SKF_RSA_EXCHANGE_PAIR_FLAG;
    // Only 1024 and 2048 bits are accepted, checked after the flag bit is masked off.
    if (bits != 1024 && bits != 2048) return SAR_INVALIDPARAMERR;
    KeyPair kp;
    RsaPublicKey pub;
    if (RSA_GenerateKey(bits, &pub, &kp.rsaKey) != 0) return SAR_GENRSAKEYERR;
    kp.present = kp.rsa = true;
    RsaPublicBlob(kp.rsaKey, pBlob);
    // A new pair in the container drops any wrapping key from SKFEX_GenImportWrapKey.
    Get(hContainer, Kind::Cont)->wrapping = KeyPair{};
    c->keys[exchange ? 0 : 1] = kp;
    return SAR_OK;
}

EXPORT ULONG SKF_GenECCKeyPair(HCONTAINER hContainer, ULONG ulAlgId, ECCPUBLICKEYBLOB* pBlob) {
    ENTER(SKF_GenECCKeyPair);
    Container* c = ContOf(hContainer);
    if (!c) return SAR_INVALIDHANDLEERR;
    if (ulAlgId != SGD_SM2_1 && ulAlgId != SGD_SM2_3) return SAR_INVALIDPARAMERR;
    KeyPair kp;
    if (SM2_GenKey(&kp.sm2Pri, &kp.sm2Pub) != 0) return SAR_FAIL;
    kp.present = true;
    EccPublicBlob(kp.sm2Pub, pBlob);
    Get(hContainer, Kind::Cont)->wrapping = KeyPair{};
    // SGD_SM2_1 fills the signature slot and SGD_SM2_3 fills the exchange slot.
    c->keys[ulAlgId == SGD_SM2_1 ? 1 : 0] = kp;
    return SAR_OK;
}

EXPORT ULONG SKFEX_GenImportWrapKey(HCONTAINER hContainer, ULONG ulAlgId, ULONG ulBitsLen,
                                    BYTE* pbBlob, ULONG* pulBlobLen) {
    ENTER(SKFEX_GenImportWrapKey);
    Container* c = ContOf(hContainer);
    if (!c) return SAR_INVALIDHANDLEERR;
    Handle* hc = Get(hContainer, Kind::Cont);
    // Any earlier wrapping key is dropped first, so an ulAlgId of 0 simply withdraws it.
    hc->wrapping = KeyPair{};
    if (ulAlgId == 0) return SAR_OK;
    if (!pbBlob || !pulBlobLen) return SAR_INVALIDPARAMERR;
    // With a signature pair present, imports unwrap under that pair, and no wrapping key is made.
    if (c->keys[1].present) return SAR_FAIL;
    KeyPair kp;
    Bytes out;
    if (ulAlgId == SGD_RSA && (ulBitsLen == 1024 || ulBitsLen == 2048)) {
        RsaPublicKey pub;
        if (RSA_GenerateKey(ulBitsLen, &pub, &kp.rsaKey) != 0) return SAR_GENRSAKEYERR;
        kp.rsa = true;
        RSAPUBLICKEYBLOB b;
        RsaPublicBlob(kp.rsaKey, &b);
        out.assign(reinterpret_cast<BYTE*>(&b), reinterpret_cast<BYTE*>(&b) + sizeof b);
    } else if (ulAlgId == SGD_SM2_1 && ulBitsLen == 256) {
        if (SM2_GenKey(&kp.sm2Pri, &kp.sm2Pub) != 0) return SAR_FAIL;
        ECCPUBLICKEYBLOB b;
        EccPublicBlob(kp.sm2Pub, &b);
        out.assign(reinterpret_cast<BYTE*>(&b), reinterpret_cast<BYTE*>(&b) + sizeof b);
    } else {
        return SAR_INVALIDPARAMERR;
    }
    // There is no size query, since a null blob was refused above. A short buffer returns
    // SAR_BUFFER_TOO_SMALL, and the generated pair is dropped.
    const ULONG rv = PutBytes(out, pbBlob, pulBlobLen);
    if (rv != SAR_OK) return rv;
    // The wrapping key is kept only once its public blob has reached the caller.
    kp.present = true;
    hc->wrapping = kp;
    return SAR_OK;
}

// The pair is returned to the caller and not stored in any container. Its fields are copied in the
// model's layout, the same way FakeSkf_GetPrivate copies them.
EXPORT ULONG SKF_GenExtRSAKey(DEVHANDLE hDev, ULONG ulBitsLen, RSAPRIVATEKEYBLOB* pBlob) {
    ENTER(SKF_GenExtRSAKey);
    if (!Get(hDev, Kind::Dev)) return SAR_INVALIDHANDLEERR;
    if (ulBitsLen != 1024 && ulBitsLen != 2048) return SAR_NOTSUPPORTYETERR;
    RsaPublicKey pub;
    RsaPrivateKey k;
    if (RSA_GenerateKey(ulBitsLen, &pub, &k) != 0) return SAR_GENRSAKEYERR;
    std::memset(pBlob, 0, sizeof *pBlob);
    pBlob->AlgID = SGD_RSA;
    pBlob->BitLen = ulBitsLen;
    std::memcpy(pBlob->Modulus, k.modulus, 256);
    std::memcpy(pBlob->PublicExponent, k.publicExponent + 252, 4);
    std::memcpy(pBlob->PrivateExponent, k.privateExponent, 256);
    std::memcpy(pBlob->Prime1, k.prime1, 128);
    std::memcpy(pBlob->Prime2, k.prime2, 128);
    std::memcpy(pBlob->Prime1Exponent, k.prime1Exponent, 128);
    std::memcpy(pBlob->Prime2Exponent, k.prime2Exponent, 128);
    std::memcpy(pBlob->Coefficient, k.coefficient, 128);
    return SAR_OK;
}

// The key is neither stored nor tied to a container; d goes into the low 32 bytes of the 64-byte
// field.
EXPORT ULONG SKF_GenExtECCKey(DEVHANDLE hDev, ECCPUBLICKEYBLOB* pPub, ECCPRIVATEKEYBLOB* pPri) {
    ENTER(SKF_GenExtECCKey);
    if (!Get(hDev, Kind::Dev)) return SAR_INVALIDHANDLEERR;
    Sm2PrivateKey d;
    Sm2PublicKey p;
    if (SM2_GenKey(&d, &p) != 0) return SAR_FAIL;
    EccPublicBlob(p, pPub);
    std::memset(pPri, 0, sizeof *pPri);
    pPri->BitLen = 256;
    std::memcpy(pPri->PrivateKey + 32, d.d, 32);
    return SAR_OK;
}

// Only sets the flag; the following import reads it and ImportEnds clears it.
EXPORT ULONG SKF_ImportSignKeyPairOn(HCONTAINER hContainer) {
    ENTER(SKF_ImportSignKeyPairOn);
    Handle* h = Get(hContainer, Kind::Cont);
    if (!h) return SAR_INVALIDHANDLEERR;
    h->signPairNext = true;
    return SAR_OK;
}

EXPORT ULONG SKF_RSAExportSessionKey(HCONTAINER hContainer, ULONG ulAlgId,
                                     RSAPUBLICKEYBLOB* pPubKey, BYTE* pbData, ULONG* pulDataLen,
                                     HANDLE* phSessionKey) {
    ENTER(SKF_RSAExportSessionKey);
    Handle* hc = Get(hContainer, Kind::Cont);
    if (!hc) return SAR_INVALIDHANDLEERR;
    // Each export draws a fresh random 16-byte key and wraps it with type-2 padding under the
    // caller's public blob.
    Bytes key(16), wrapped;
    (void)RandGen_GetBytes(key.data(), key.size());
    if (!RsaEncryptType2(PublicOf(pPubKey), key.data(), 16, &wrapped)) return SAR_FAIL;
    const ULONG rv = PutBytes(wrapped, pbData, pulDataLen);
    // The key handle is created only once PutBytes returns SAR_OK; a short buffer leaves no handle
    // behind.
    if (rv != SAR_OK) return rv;
    Handle* k = NewHandle(Kind::Key);
    k->serial = hc->serial;
    // The algorithm is stored as given and is not checked against the 16-byte key.
    k->alg = ulAlgId;
    k->key = key;
    *phSessionKey = k;
    return SAR_OK;
}

EXPORT ULONG SKF_ECCExportSessionKey(HCONTAINER hContainer, ULONG ulAlgId,
                                     ECCPUBLICKEYBLOB* pPubKey, ECCCIPHERBLOB* pData,
                                     HANDLE* phSessionKey) {
    ENTER(SKF_ECCExportSessionKey);
    Handle* hc = Get(hContainer, Kind::Cont);
    if (!hc) return SAR_INVALIDHANDLEERR;
    Bytes key(16), c;
    (void)RandGen_GetBytes(key.data(), key.size());
    // There is no size negotiation: the caller's blob must hold the 16 ciphertext bytes that
    // BlobOfCipher writes.
    if (!Sm2Encrypt(Sm2Of(pPubKey), key.data(), 16, &c)) return SAR_FAIL;
    BlobOfCipher(c, pData);
    Handle* k = NewHandle(Kind::Key);
    k->serial = hc->serial;
    k->alg = ulAlgId;
    k->key = key;
    *phSessionKey = k;
    return SAR_OK;
}

// The pair that unwraps an import: the wrapping key asked for, when the
// import goes to the empty signature slot, or the signature pair.
KeyPair UnwrappingPair(Handle* hc, const Container& c) {
    return hc->signPairNext && !c.keys[1].present && hc->wrapping.present ? hc->wrapping
                                                                          : c.keys[1];
}

// An import ends the switch and the wrapping key, whatever its result.
struct ImportEnds {
    Handle* hc;
    ~ImportEnds() {
        if (hc == nullptr) return;
        hc->signPairNext = false;
        hc->wrapping = KeyPair{};
    }
};

EXPORT ULONG SKF_ImportRSAKeyPair(HCONTAINER hContainer, ULONG ulSymAlgId, BYTE* pbWrappedKey,
                                  ULONG ulWrappedKeyLen, BYTE* pbEncryptedData,
                                  ULONG ulEncryptedDataLen) {
    ENTER(SKF_ImportRSAKeyPair);
    Handle* hc = Get(hContainer, Kind::Cont);
    Container* c = ContOf(hContainer);
    if (!c) return SAR_INVALIDHANDLEERR;
    // From here on, the switch and the wrapping key are cleared however the import ends.
    const ImportEnds ends{hc};
    const KeyPair signPair = UnwrappingPair(hc, *c);
    if (!signPair.present || !signPair.rsa) return SAR_KEYNOTFOUNTERR;
    Bytes key;
    // The wrapped symmetric key must unwrap to exactly 16 bytes.
    if (!RsaDecryptType2(signPair.rsaKey, pbWrappedKey, ulWrappedKeyLen, &key) || key.size() != 16)
        return SAR_FAIL;
    Handle k{};
    k.alg = ulSymAlgId;
    k.key = key;
    k.encrypt = false;
    // The encrypted private key always carries padding, which DoCipher strips.
    k.param.PaddingType = 1;
    // Decryption never lengthens the data, so a buffer the size of the input is enough.
    Bytes der(ulEncryptedDataLen);
    ULONG derLen = ULONG(der.size());
    if (DoCipher(&k, pbEncryptedData, ulEncryptedDataLen, der.data(), &derLen) != SAR_OK)
        return SAR_FAIL;
    KeyPair kp;
    // The DER reader leaves the values at the start of their fields; RightAlign moves them into
    // this model's layout.
    if (DerDecodeRSAKey(der.data(), derLen, &kp.rsaKey) != 0) return SAR_FAIL;
    RightAlign(&kp.rsaKey);
    kp.present = kp.rsa = true;
    // signPairNext is still set when read here, because ImportEnds clears it only as the function
    // returns.
    c->keys[hc->signPairNext ? 1 : 0] = kp;
    return SAR_OK;
}

EXPORT ULONG SKF_ImportECCKeyPair(HCONTAINER hContainer, ENVELOPEDKEYBLOB* pEnvelopedKeyBlob) {
    ENTER(SKF_ImportECCKeyPair);
    Handle* hc = Get(hContainer, Kind::Cont);
    Container* c = ContOf(hContainer);
    if (!c) return SAR_INVALIDHANDLEERR;
    const ImportEnds ends{hc};
    const KeyPair signPair = UnwrappingPair(hc, *c);
    if (!signPair.present || signPair.rsa) return SAR_KEYNOTFOUNTERR;
    Bytes key;
    if (!Sm2Decrypt(signPair.sm2Pri, CipherOfBlob(&pEnvelopedKeyBlob->ECCCipherBlob), &key) ||
        key.size() != 16)
        return SAR_FAIL;
    Handle k{};
    // The ECC envelope always uses SM4-ECB without padding, whatever the envelope names.
    k.alg = SGD_SM4_ECB;
    k.key = key;
    k.encrypt = false;
    Bytes d(64);
    ULONG dLen = 64;
    // The 64-byte encrypted field decrypts to a 64-byte value whose last 32 bytes are d.
    if (DoCipher(&k, pEnvelopedKeyBlob->cbEncryptedPriKey, 64, d.data(), &dLen) != SAR_OK)
        return SAR_FAIL;
    KeyPair kp;
    kp.present = true;
    kp.sm2Pri.bits = 256;
    std::memcpy(kp.sm2Pri.d, d.data() + 32, 32);
    // The public key is taken as given in the envelope.
    kp.sm2Pub = Sm2Of(&pEnvelopedKeyBlob->PubKey);
    c->keys[hc->signPairNext ? 1 : 0] = kp;
    return SAR_OK;
}

// ---- signatures and asymmetric operations ---------------------------------------

EXPORT ULONG SKF_RSASignData(HCONTAINER hContainer, BYTE* pbData, ULONG ulDataLen,
                             BYTE* pbSignature, ULONG* pulSignLen) {
    // The data is signed exactly as passed, inside type-1 padding, so the caller supplies any
    // DigestInfo itself. Only the signature slot signs.
    ENTER(SKF_RSASignData);
    Container* c = ContOf(hContainer);
    if (!c) return SAR_INVALIDHANDLEERR;
    if (!c->keys[1].present || !c->keys[1].rsa) return SAR_KEYNOTFOUNTERR;
    return RsaSignBlock(c->keys[1].rsaKey, pbData, ulDataLen, pbSignature, pulSignLen);
}

EXPORT ULONG SKF_RSASignRawData(HCONTAINER hContainer, ULONG ulDisplayFlag, ULONG ulHashAlgId,
                                BYTE* pbRawData, ULONG ulRawDataLen, BYTE* pbSignature,
                                ULONG* pulSignLen) {
    ENTER(SKF_RSASignRawData);
    Container* c = ContOf(hContainer);
    if (!c) return SAR_INVALIDHANDLEERR;
    // Mode and selector are recorded before any refusal, so FakeSkf_LastRaw also reports calls
    // that failed.
    S().lastMode = ulDisplayFlag;
    S().lastSel = ulHashAlgId;
    // Only a message shown for confirmation (flag 1) waits for the button.
    if (S().button && ulDisplayFlag == 1) return S().button;
    if (!c->keys[1].present || !c->keys[1].rsa) return SAR_KEYNOTFOUNTERR;
    bool ok = false;
    // Only the low byte of the hash identifier is used as the selector; values above 255 wrap
    // modulo 256.
    const Bytes di = DigestInfoHash(std::uint8_t(ulHashAlgId), pbRawData, ulRawDataLen, &ok);
    if (!ok) return SAR_INVALIDPARAMERR;
    return RsaSignBlock(c->keys[1].rsaKey, di.data(), std::uint32_t(di.size()), pbSignature,
                        pulSignLen);
}

EXPORT ULONG SKF_ECCSignData(HCONTAINER hContainer, BYTE* pbData, ULONG ulDataLen,
                             ECCSIGNATUREBLOB* pSignature) {
    ENTER(SKF_ECCSignData);
    Container* c = ContOf(hContainer);
    if (!c) return SAR_INVALIDHANDLEERR;
    // The input is the 32-byte digest value e. No Z value is mixed in, unlike the raw variant.
    if (ulDataLen != 32) return SAR_INDATALENERR;
    if (!c->keys[1].present || c->keys[1].rsa) return SAR_KEYNOTFOUNTERR;
    return EccSignE(c->keys[1], pbData, pSignature);
}

#ifndef FAKE_SKF_NO_ECC_RAW
// Hashes the message itself: e = SM3(Z || M), where Z comes from the signature public key and the
// fixed 16-byte identifier below. ulHashAlgId is only recorded; the hash is always SM3.
EXPORT ULONG SKF_ECCSignRawData(HCONTAINER hContainer, ULONG ulDisplayFlag, ULONG ulHashAlgId,
                                BYTE* pbRawData, ULONG ulRawDataLen, ECCSIGNATUREBLOB* pSignature) {
    ENTER(SKF_ECCSignRawData);
    Container* c = ContOf(hContainer);
    if (!c) return SAR_INVALIDHANDLEERR;
    S().lastMode = ulDisplayFlag;
    S().lastSel = ulHashAlgId;
    // A refusal on the button reaches the caller as a plain failure.
    if (S().button && ulDisplayFlag == 1) return SAR_FAIL;
    if (!c->keys[1].present || c->keys[1].rsa) return SAR_KEYNOTFOUNTERR;
    std::uint8_t z[32], e[32];
    static const std::uint8_t id[16] = {'1', '2', '3', '4', '5', '6', '7', '8',
                                        '1', '2', '3', '4', '5', '6', '7', '8'};
    SM2_GetZ(&c->keys[1].sm2Pub, id, 16, z);
    Sm3Ctx ctx;
    sm3_init(&ctx);
    sm3_update(&ctx, z, 32);
    sm3_update(&ctx, pbRawData, ulRawDataLen);
    sm3_final(&ctx, e);
    return EccSignE(c->keys[1], e, pSignature);
}
#endif

EXPORT ULONG SKF_ExtRSAPubKeyOperation(DEVHANDLE hDev, RSAPUBLICKEYBLOB* pRSAPubKeyBlob,
                                       BYTE* pbInput, ULONG ulInputLen, BYTE* pbOutput,
                                       ULONG* pulOutputLen) {
    ENTER(SKF_ExtRSAPubKeyOperation);
    if (!Get(hDev, Kind::Dev)) return SAR_INVALIDHANDLEERR;
    // Exponent and input are recorded before the length check, so a test also sees refused input.
    std::memcpy(S().lastExp, pRSAPubKeyBlob->PublicExponent, 4);
    S().lastPubInput.assign(pbInput, pbInput + ulInputLen);
    const RsaPublicKey pub = PublicOf(pRSAPubKeyBlob);
    // A raw public-key operation with no padding: the input must be exactly the modulus length.
    if (ulInputLen != pub.bits / 8) return SAR_INDATALENERR;
    Bytes out(pub.bits / 8);
    std::uint32_t outLen = 0;
    if (soft_RSA_PublicEncrypt(out.data(), &outLen, pbInput, ulInputLen, &pub) != 0)
        return SAR_FAIL;
    return PutBytes(out, pbOutput, pulOutputLen);
}

// pbData is the 32-byte digest value e; r and s come from the low halves of their 64-byte fields.
EXPORT ULONG SKF_ECCVerify(DEVHANDLE hDev, ECCPUBLICKEYBLOB* pECCPubKeyBlob, BYTE* pbData,
                           ULONG ulDataLen, ECCSIGNATUREBLOB* pSignature) {
    ENTER(SKF_ECCVerify);
    if (!Get(hDev, Kind::Dev)) return SAR_INVALIDHANDLEERR;
    if (ulDataLen != 32) return SAR_INDATALENERR;
    const Sm2PublicKey pub = Sm2Of(pECCPubKeyBlob);
    std::uint8_t rs[64];
    std::memcpy(rs, pSignature->r + 32, 32);
    std::memcpy(rs + 32, pSignature->s + 32, 32);
    return SM2_Verify(&pub, pbData, rs) == 0 ? SAR_OK : SAR_FAIL;
}

EXPORT ULONG SKF_RSADecrypt(HCONTAINER hContainer, BYTE* pbIn, ULONG ulInLen, BYTE* pbOut,
                            ULONG* pulOutLen) {
    ENTER(SKF_RSADecrypt);
    Container* c = ContOf(hContainer);
    if (!c) return SAR_INVALIDHANDLEERR;
    // Decryption uses the exchange slot, the same as SKF_ECCDecrypt.
    if (!c->keys[0].present || !c->keys[0].rsa) return SAR_KEYNOTFOUNTERR;
    Bytes plain;
    if (!RsaDecryptType2(c->keys[0].rsaKey, pbIn, ulInLen, &plain)) return SAR_FAIL;
    return PutBytes(plain, pbOut, pulOutLen);
}

EXPORT ULONG SKF_ECCDecrypt(HCONTAINER hContainer, ECCCIPHERBLOB* pCipherText, BYTE* pbPlainText,
                            ULONG* pulPlainTextLen) {
    ENTER(SKF_ECCDecrypt);
    Container* c = ContOf(hContainer);
    if (!c) return SAR_INVALIDHANDLEERR;
    if (!c->keys[0].present || c->keys[0].rsa) return SAR_KEYNOTFOUNTERR;
    Bytes plain;
    if (!Sm2Decrypt(c->keys[0].sm2Pri, CipherOfBlob(pCipherText), &plain)) return SAR_FAIL;
    return PutBytes(plain, pbPlainText, pulPlainTextLen);
}

// There is no size negotiation: the blob's cipher field must already hold the full plaintext
// length.
EXPORT ULONG SKF_ExtECCEncrypt(DEVHANDLE hDev, ECCPUBLICKEYBLOB* pECCPubKeyBlob, BYTE* pbPlainText,
                               ULONG ulPlainTextLen, ECCCIPHERBLOB* pCipherText) {
    ENTER(SKF_ExtECCEncrypt);
    if (!Get(hDev, Kind::Dev)) return SAR_INVALIDHANDLEERR;
    Bytes c;
    if (!Sm2Encrypt(Sm2Of(pECCPubKeyBlob), pbPlainText, ulPlainTextLen, &c)) return SAR_FAIL;
    BlobOfCipher(c, pCipherText);
    return SAR_OK;
}

EXPORT ULONG SKF_ExtECCDecrypt(DEVHANDLE hDev, ECCPRIVATEKEYBLOB* pECCPriKeyBlob,
                               ECCCIPHERBLOB* pCipherText, BYTE* pbPlainText,
                               ULONG* pulPlainTextLen) {
    ENTER(SKF_ExtECCDecrypt);
    if (!Get(hDev, Kind::Dev)) return SAR_INVALIDHANDLEERR;
    Sm2PrivateKey d{};
    d.bits = 256;
    std::memcpy(d.d, pECCPriKeyBlob->PrivateKey + 32, 32);
    Bytes plain;
    if (!Sm2Decrypt(d, CipherOfBlob(pCipherText), &plain)) return SAR_FAIL;
    return PutBytes(plain, pbPlainText, pulPlainTextLen);
}

// ---- session keys, ciphers and digests ---------------------------------------------

EXPORT ULONG SKF_SetSymmKey(DEVHANDLE hDev, BYTE* pbKey, ULONG ulAlgID, HANDLE* phKey) {
    ENTER(SKF_SetSymmKey);
    Handle* d = Get(hDev, Kind::Dev);
    if (!d) return SAR_INVALIDHANDLEERR;
    // The key length comes from the algorithm, so pbKey must hold at least that many bytes.
    const std::size_t len = SymKeyLen(ulAlgID);
    if (!len) return SAR_NOTSUPPORTYETERR;
    // Recorded only for a supported algorithm; an unsupported one returns above.
    S().lastSymm = ulAlgID;
    Handle* k = NewHandle(Kind::Key);
    k->serial = d->serial;
    k->alg = ulAlgID;
    k->key.assign(pbKey, pbKey + len);
    *phKey = k;
    return SAR_OK;
}

EXPORT ULONG SKF_EncryptInit(HANDLE hKey, BLOCKCIPHERPARAM EncryptParam) {
    ENTER(SKF_EncryptInit);
    Handle* k = Get(hKey, Kind::Key);
    if (!k) return SAR_INVALIDHANDLEERR;
    // Also sets the IV and padding that one-shot SKF_Encrypt uses. Any partly buffered stream data
    // is dropped and the chain restarts from the IV.
    k->param = EncryptParam;
    k->encrypt = true;
    k->remain.clear();
    std::memcpy(k->chain, EncryptParam.IV, 16);
    return SAR_OK;
}

EXPORT ULONG SKF_DecryptInit(HANDLE hKey, BLOCKCIPHERPARAM DecryptParam) {
    ENTER(SKF_DecryptInit);
    Handle* k = Get(hKey, Kind::Key);
    if (!k) return SAR_INVALIDHANDLEERR;
    k->param = DecryptParam;
    k->encrypt = false;
    k->remain.clear();
    std::memcpy(k->chain, DecryptParam.IV, 16);
    return SAR_OK;
}

EXPORT ULONG SKF_Encrypt(HANDLE hKey, BYTE* pbData, ULONG ulDataLen, BYTE* pbEncryptedData,
                         ULONG* pulEncryptedLen) {
    ENTER(SKF_Encrypt);
    Handle* k = Get(hKey, Kind::Key);
    // A one-shot call leaves remain and chain untouched. A handle last set to decrypt is refused
    // as an invalid handle.
    if (!k || !k->encrypt) return SAR_INVALIDHANDLEERR;
    return DoCipher(k, pbData, ulDataLen, pbEncryptedData, pulEncryptedLen);
}

EXPORT ULONG SKF_Decrypt(HANDLE hKey, BYTE* pbEncryptedData, ULONG ulEncryptedLen, BYTE* pbData,
                         ULONG* pulDataLen) {
    ENTER(SKF_Decrypt);
    Handle* k = Get(hKey, Kind::Key);
    if (!k || k->encrypt) return SAR_INVALIDHANDLEERR;
    return DoCipher(k, pbEncryptedData, ulEncryptedLen, pbData, pulDataLen);
}

// Streaming as the SKF library does it: updates give whole blocks; with
// padding a decryption holds its last whole block back for the final step.
EXPORT ULONG SKF_EncryptUpdate(HANDLE hKey, BYTE* pbData, ULONG ulDataLen, BYTE* pbEncryptedData,
                               ULONG* pulEncryptedLen) {
    ENTER(SKF_EncryptUpdate);
    Handle* k = Get(hKey, Kind::Key);
    if (!k || !k->encrypt || !pulEncryptedLen) return SAR_INVALIDHANDLEERR;
    const std::size_t bs = StreamBlock(k->alg);
    Bytes data = k->remain;
    data.insert(data.end(), pbData, pbData + ulDataLen);
    // Only whole blocks go out now; the tail waits for the next call. With SM4, 5 held bytes plus
    // 20 new make 25: 16 bytes are encrypted and 9 are kept.
    const std::size_t out = data.size() - data.size() % bs;
    // The size query reports the whole-block count but leaves remain alone.
    if (!pbEncryptedData) return *pulEncryptedLen = ULONG(out), SAR_OK;
    if (*pulEncryptedLen < out) return *pulEncryptedLen = ULONG(out), SAR_BUFFER_TOO_SMALL;
    if (!RunStream(k, true, data.data(), out, pbEncryptedData)) return SAR_FAIL;
    k->remain.assign(data.begin() + out, data.end());
    *pulEncryptedLen = ULONG(out);
    return SAR_OK;
}

EXPORT ULONG SKF_EncryptFinal(HANDLE hKey, BYTE* pbEncryptedData, ULONG* pulEncryptedDataLen) {
    ENTER(SKF_EncryptFinal);
    Handle* k = Get(hKey, Kind::Key);
    if (!k || !k->encrypt || !pulEncryptedDataLen) return SAR_INVALIDHANDLEERR;
    const std::size_t bs = StreamBlock(k->alg);
    Bytes data = k->remain;
    // What remains is always shorter than a block, so padding adds 1 to bs bytes. With SM4, 9 held
    // bytes get 7 bytes of value 7 and become 16; nothing held gives a full block of 16.
    if (k->param.PaddingType)
        data.insert(data.end(), bs - data.size(), std::uint8_t(bs - data.size()));
    else if (!data.empty())
        return SAR_INDATALENERR;
    if (!pbEncryptedData) return *pulEncryptedDataLen = ULONG(data.size()), SAR_OK;
    if (*pulEncryptedDataLen < data.size())
        return *pulEncryptedDataLen = ULONG(data.size()), SAR_BUFFER_TOO_SMALL;
    if (!RunStream(k, true, data.data(), data.size(), pbEncryptedData)) return SAR_FAIL;
    k->remain.clear();
    *pulEncryptedDataLen = ULONG(data.size());
    return SAR_OK;
}

EXPORT ULONG SKF_DecryptUpdate(HANDLE hKey, BYTE* pbEncryptedData, ULONG ulEncryptedLen,
                               BYTE* pbData, ULONG* pulDataLen) {
    ENTER(SKF_DecryptUpdate);
    Handle* k = Get(hKey, Kind::Key);
    if (!k || k->encrypt || !pulDataLen) return SAR_INVALIDHANDLEERR;
    const std::size_t bs = StreamBlock(k->alg);
    Bytes data = k->remain;
    data.insert(data.end(), pbEncryptedData, pbEncryptedData + ulEncryptedLen);
    std::size_t out = data.size() - data.size() % bs;
    // With padding, the last whole block is held back for the final call to strip. For example, 32
    // bytes in give 16 out and 16 kept; 20 bytes give 16 out and 4 kept, which the final call then
    // refuses.
    if (k->param.PaddingType && data.size() % bs == 0 && out >= bs) out -= bs;
    if (!pbData) return *pulDataLen = ULONG(out), SAR_OK;
    if (*pulDataLen < out) return *pulDataLen = ULONG(out), SAR_BUFFER_TOO_SMALL;
    if (!RunStream(k, false, data.data(), out, pbData)) return SAR_FAIL;
    k->remain.assign(data.begin() + out, data.end());
    *pulDataLen = ULONG(out);
    return SAR_OK;
}

EXPORT ULONG SKF_DecryptFinal(HANDLE hKey, BYTE* pbDecryptedData, ULONG* pulDecryptedDataLen) {
    ENTER(SKF_DecryptFinal);
    Handle* k = Get(hKey, Kind::Key);
    if (!k || k->encrypt || !pulDecryptedDataLen) return SAR_INVALIDHANDLEERR;
    const std::size_t bs = StreamBlock(k->alg);
    const std::size_t r = k->remain.size();
    // The size query returns the held length, which can exceed the length after padding is
    // stripped.
    if (!pbDecryptedData) return *pulDecryptedDataLen = ULONG(r), SAR_OK;
    if (*pulDecryptedDataLen < r) return *pulDecryptedDataLen = ULONG(r), SAR_BUFFER_TOO_SMALL;
    // Held data must be whole blocks, and with padding at least one block.
    if (r % bs != 0 || (k->param.PaddingType && r == 0)) return SAR_INDATALENERR;
    // With padding the held data is one block, and without padding an empty tail passes the check
    // above, so 16 bytes cover every block size.
    std::uint8_t plain[16] = {};
    if (r && !RunStream(k, false, k->remain.data(), r, plain)) return SAR_FAIL;
    // Cleared before the pad check, so a bad pad leaves nothing held for a retry.
    k->remain.clear();
    std::size_t len = r;
    if (k->param.PaddingType) {
        // Example: 16 held bytes whose last plaintext byte is 4 give 12 bytes out.
        const std::size_t n = plain[r - 1];
        if (n == 0 || n > bs) return SAR_INDATAERR;
        len = r - n;
    }
    std::memcpy(pbDecryptedData, plain, len);
    *pulDecryptedDataLen = ULONG(len);
    return SAR_OK;
}

EXPORT ULONG SKF_CloseHandle(HANDLE hHandle) {
    ENTER(SKF_CloseHandle);
    auto* h = static_cast<Handle*>(hHandle);
    // Only session-key and digest handles close here; devices, applications and containers each
    // have their own close export.
    if (!h || !S().live.count(h) || (h->kind != Kind::Key && h->kind != Kind::Hash))
        return SAR_INVALIDHANDLEERR;
    S().live.erase(h);
    delete h;
    return SAR_OK;
}

// The public key and identifier arguments are ignored, so SM3 here is plain SM3 with no Z value.
EXPORT ULONG SKF_DigestInit(DEVHANDLE hDev, ULONG ulAlgID, ECCPUBLICKEYBLOB*, BYTE*, ULONG,
                            HANDLE* phHash) {
    ENTER(SKF_DigestInit);
    if (!Get(hDev, Kind::Dev)) return SAR_INVALIDHANDLEERR;
    // SM3, SHA-1 and SHA-256 only.
    if (ulAlgID != SGD_SM3 && ulAlgID != SGD_SHA1 && ulAlgID != SGD_SHA256)
        return SAR_NOTSUPPORTYETERR;
    Handle* h = NewHandle(Kind::Hash);
    h->hashAlg = ulAlgID;
    *phHash = h;
    return SAR_OK;
}

EXPORT ULONG SKF_DigestUpdate(HANDLE hHash, BYTE* pbData, ULONG ulDataLen) {
    ENTER(SKF_DigestUpdate);
    Handle* h = Get(hHash, Kind::Hash);
    if (!h) return SAR_INVALIDHANDLEERR;
    // Data accumulates until SKF_DigestFinal, which hashes all of it at once.
    h->hashData.insert(h->hashData.end(), pbData, pbData + ulDataLen);
    return SAR_OK;
}

EXPORT ULONG SKF_DigestFinal(HANDLE hHash, BYTE* pHashData, ULONG* pulHashLen) {
    ENTER(SKF_DigestFinal);
    Handle* h = Get(hHash, Kind::Hash);
    if (!h) return SAR_INVALIDHANDLEERR;
    Bytes out;
    // Any algorithm other than SHA-1 or SHA-256 is hashed as SM3; SKF_DigestInit lets no other
    // through.
    if (h->hashAlg == SGD_SHA1) {
        out.resize(20);
        Sha1Ctx c;
        sha1_init(&c);
        sha1_update(&c, h->hashData.data(), h->hashData.size());
        sha1_final(out.data(), &c);
    } else if (h->hashAlg == SGD_SHA256) {
        out.resize(32);
        Sha256Ctx c;
        sha256_init(&c);
        sha256_update(&c, h->hashData.data(), h->hashData.size());
        sha256_final(out.data(), &c);
    } else {
        out.resize(32);
        sm3_digest(h->hashData.data(), h->hashData.size(), out.data());
    }
    // hashData is kept, so a size query or a second final call hashes the same data again and
    // returns the same digest.
    return PutBytes(out, pHashData, pulHashLen);
}
