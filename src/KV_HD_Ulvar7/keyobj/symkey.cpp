// Symmetric key objects: SM4, AES, DES and triple DES in software, SM1 and
// SSF33 on the token (cipher command B0 9B). The stream is cut into blocks
// by the object's padding object.
#include <cstring>
#include <cstdint>
#include <memory>
#include <new>

#include "KV_HD_Ulvar7/link/internal.h"
#include "KV_HD_Ulvar7/keyobj/keyobj_internal.h"
#include "KV_HD_Ulvar7/trace.h"
#include "common/crypto/randgen.h"
#include "common/crypto/soft_error.h"

using namespace uklr;
using namespace ukkeys;

// The whole key array is wiped when the object goes, whatever keyLen holds.
CSymKeyObj::~CSymKeyObj() { soft_wipe(key, sizeof key); }

// The base GenKey makes no key: it reports zero bytes and success. The software ciphers and SM1
// replace it with FillRandomKey, and SSF33 with a refusal.
uint32_t CSymKeyObj::GenKey(uint8_t*, uint32_t* len) {
    *len = 0;
    return 0;
}

// Each Init builds a new padding object and drops the old one with anything it held. Padding 1
// gives no padding, 2 gives PKCS #5, and any other value leaves pad empty.
uint32_t CSymKeyObj::ResetPad(uint32_t padding) {
    pad = MakePadObj(padding);
    // While pad is empty, Update and Final also return kNoPadObject.
    if (!pad) return kNoPadObject;
    // Reset reads direction and blockSize from the object, so every Init sets direction before it
    // calls here. Any block size other than 8 becomes 16.
    pad->Reset(direction, blockSize);
    return 0;
}

namespace {

// A work buffer for the whole blocks of one Update; wiped when it goes.
struct Work {
    // size is kept so that the destructor wipes exactly the bytes that were allocated, even when
    // Cut returns early.
    std::unique_ptr<uint8_t[]> b;
    size_t size = 0;
    ~Work() {
        if (b) soft_wipe(b.get(), size);
    }
    // Passes the input through the padding object: the whole blocks land
    // here, *got their length. A length the room cannot be counted for, or
    // memory that cannot be had, is refused (no exception leaves the library);
    // so is a key without its padding object.
    uint32_t Cut(CPadObj* pad, const uint8_t* in, uint32_t n, uint32_t* got) {
        if (!pad) return kNoPadObject;
        // The padding object wants output room of at least n plus one block (8 or 16 bytes), which
        // the 20 extra bytes cover. This check keeps n + 20 inside 32 bits.
        if (n > UINT32_MAX - 20) return kPadError;
        size = size_t{n} + 20;
        b.reset(new (std::nothrow) uint8_t[size]);
        if (!b) {
            size = 0;
            return UKLR_HOST_MEMORY;
        }
        *got = n + 20;
        return pad->Update(in, n, b.get(), got);
    }
    uint8_t* data() { return b.get(); }
};

// Only kDirDecrypt decrypts; any other direction value encrypts.
int CipherDir(uint32_t direction) {
    return direction == kDirDecrypt ? CIPHER_DECRYPT : CIPHER_ENCRYPT;
}

// Draws n random bytes, which become the key both in the object and in out. The local buffer holds
// 32 bytes, and the callers pass 8, 16 or 24.
uint32_t FillRandomKey(CSymKeyObj* o, uint32_t n, uint8_t* out, uint32_t* len) {
    // If out has too little room, nothing is drawn and the old key stays.
    if (*len < n) return kPadError;
    uint8_t k[32];
    if (RandGen_GetBytes(k, n) != 0) return SOFT_ERR_NO_RANDOM;
    std::memcpy(o->key, k, n);
    o->keyLen = n;
    std::memcpy(out, k, n);
    *len = n;
    // The local copy is wiped on success; the key remains in the object and in out.
    soft_wipe(k, sizeof k);
    return 0;
}

// The software ciphers share Update and Final; Crypt runs whole blocks.
struct SoftSym : CSymKeyObj {
    virtual uint32_t Crypt(const uint8_t* in, uint32_t n, uint8_t* out) = 0;

    // The input first goes through the padding object, so Crypt sees only whole blocks and the
    // rest waits there for the next call or Final. out needs room for the bytes GetOutLen reports.
    uint32_t Update(const uint8_t* in, uint32_t n, uint8_t* out, uint32_t* outLen) override {
        Work w;
        uint32_t got = 0;
        uint32_t rc = w.Cut(pad.get(), in, n, &got);
        if (rc != 0) return rc;
        // When the input only added to the held part, no block is run and outLen becomes 0.
        if (got != 0) {
            rc = Crypt(w.data(), got, out);
            if (rc != 0) return rc;
        }
        *outLen = got;
        return 0;
    }

    uint32_t Final(uint8_t* out, uint32_t* outLen) override {
        if (!pad) return kNoPadObject;
        // tail takes what the padding object's Final hands over. plain takes the decrypted last
        // block before unpadding.
        uint8_t tail[32], plain[32];
        uint32_t got = sizeof tail;
        // After Final the padding object holds nothing, so a second Final gives zero bytes.
        uint32_t rc = pad->Final(tail, &got);
        if (rc == 0 && got == 0) *outLen = 0;
        if (rc == 0 && got != 0) {
            // When encrypting, the tail is already the padded last block and is run as it is. With
            // PKCS #5, data that ends on a block boundary gets a whole block of padding.
            if (direction == kDirEncrypt) {
                rc = Crypt(tail, got, out);
                if (rc == 0) *outLen = got;
            } else {
                // When decrypting, the tail is the last ciphertext block the padding object held
                // back. It is decrypted, then Unpad checks and strips the padding in place.
                // Example: a plain block ending 04 04 04 04 gives 12 bytes in out.
                rc = Crypt(tail, got, plain);
                uint32_t n = 0;
                if (rc == 0) rc = pad->Unpad(plain, got, plain, &n);
                if (rc == 0) {
                    std::memcpy(out, plain, n);
                    *outLen = n;
                }
            }
        }
        // Both buffers are wiped on every path, errors included. outLen is written only on
        // success.
        soft_wipe(tail, sizeof tail);
        soft_wipe(plain, sizeof plain);
        return rc;
    }
};

// Stores a key of an accepted length.
uint32_t StoreKey(CSymKeyObj* o, const uint8_t* k, uint32_t n, bool lengthOk) {
    // Each cipher's SetKey decides lengthOk: 16 for SM4, SM1 and SSF33, 16, 24 or 32 for AES, 8
    // for DES, and 16 or 24 for triple DES. A refused key leaves the old key and keyLen in place.
    if (!lengthOk) return UKLR_KEY_LENGTH;
    std::memcpy(o->key, k, n);
    o->keyLen = n;
    return 0;
}

// One software cipher: its context (wiped with the object), block size,
// generated key length and block functions.
template <class Ctx, uint32_t Alg, uint32_t Block, uint32_t GenLen,
          uint32_t (*Enc)(Ctx*, const uint8_t*, size_t, uint8_t*),
          uint32_t (*Dec)(Ctx*, const uint8_t*, size_t, uint8_t*)>
struct SoftCipher : SoftSym {
    // The context is zeroed at construction and wiped in the destructor. Init fills it with the
    // key schedule, mode and IV.
    Ctx ctx{};
    // blockSize is set here so that ResetPad, called from Init, cuts the stream at this cipher's
    // block size.
    SoftCipher() { blockSize = Block; }
    ~SoftCipher() override { soft_wipe(&ctx, sizeof ctx); }
    uint32_t GetAlgID() const override { return Alg; }
    uint32_t GenKey(uint8_t* out, uint32_t* len) override {
        return FillRandomKey(this, GenLen, out, len);
    }
    uint32_t Crypt(const uint8_t* in, uint32_t n, uint8_t* out) override {
        // The direction stored at Init picks the block function; the context already holds the
        // schedule built for that direction.
        return direction == kDirEncrypt ? Enc(&ctx, in, n, out) : Dec(&ctx, in, n, out);
    }
};

struct CSM4Obj final : SoftCipher<Sm4Ctx, kUkAlgSm4, 16, 16, sm4_enc, sm4_dec> {
    uint32_t SetKey(const uint8_t* k, uint32_t n) override { return StoreKey(this, k, n, n == 16); }
    uint32_t Init(uint32_t dir, uint32_t padding, uint32_t mode, const uint8_t* iv) override {
        // direction is stored before the checks, so it changes even when Init fails.
        direction = dir;
        if (mode == CIPHER_MODE_CBC && iv == nullptr) return SOFT_ERR_NO_IV;
        if (mode != CIPHER_MODE_ECB && mode != CIPHER_MODE_CBC) return SOFT_ERR_MODE;
        // The schedule is built from the stored key; the flag is 1 when decrypting.
        sm4_key_schedule(ctx.rk, key, dir == kDirDecrypt ? 1 : 0);
        ctx.mode = static_cast<int32_t>(mode);
        ctx.direction = CipherDir(dir);
        // Only CBC requires the 16-byte IV; in ECB, an IV that is given is still copied.
        if (iv) std::memcpy(ctx.iv, iv, 16);
        return ResetPad(padding);
    }
};

struct CAESObj final : SoftCipher<AesCtx, kUkAlgAes, 16, 16, aes_enc, aes_dec> {
    uint32_t SetKey(const uint8_t* k, uint32_t n) override {
        return StoreKey(this, k, n, n == 16 || n == 24 || n == 32);
    }
    uint32_t Init(uint32_t dir, uint32_t padding, uint32_t mode, const uint8_t* iv) override {
        direction = dir;
        // The key length comes from a successful SetKey, and bytes times 8 give the bits: 24 bytes
        // give 192.
        if (keyLen != 16 && keyLen != 24 && keyLen != 32) return SOFT_ERR_KEY_LEN;
        if (mode == CIPHER_MODE_CBC && iv == nullptr) return SOFT_ERR_NO_IV;
        if (mode != CIPHER_MODE_ECB && mode != CIPHER_MODE_CBC) return SOFT_ERR_MODE;
        uint32_t rc =
            dir == kDirDecrypt ? aeskey_dec(key, keyLen * 8, &ctx) : aeskey(key, keyLen * 8, &ctx);
        if (rc != 0) return rc;
        ctx.mode = static_cast<int32_t>(mode);
        ctx.direction = CipherDir(dir);
        if (iv) std::memcpy(ctx.iv, iv, 16);
        return ResetPad(padding);
    }
};

struct CDESObj final : SoftCipher<DesCtx, kUkAlgDes, 8, 8, soft_des_enc, soft_des_dec> {
    uint32_t SetKey(const uint8_t* k, uint32_t n) override { return StoreKey(this, k, n, n == 8); }
    uint32_t Init(uint32_t dir, uint32_t padding, uint32_t mode, const uint8_t* iv) override {
        direction = dir;
        // Mode and IV go to soft_deskey unchecked here. A non-zero result from it stops Init
        // before the padding object is made.
        uint32_t rc = soft_deskey(&ctx, CipherDir(dir), key, static_cast<int32_t>(mode), iv);
        if (rc != 0) return rc;
        return ResetPad(padding);
    }
};

struct C3DESObj final : SoftCipher<Des3Ctx, kUkAlg3Des, 8, 24, des3_enc, des3_dec> {
    uint32_t SetKey(const uint8_t* k, uint32_t n) override {
        return StoreKey(this, k, n, n == 16 || n == 24);
    }
    uint32_t Init(uint32_t dir, uint32_t padding, uint32_t mode, const uint8_t* iv) override {
        direction = dir;
        const int32_t m = static_cast<int32_t>(mode);
        // A 16-byte key goes to des3key and a 24-byte key to des3key3; SetKey accepts only these
        // two lengths.
        uint32_t rc = keyLen == 16 ? des3key(&ctx, CipherDir(dir), key, m, iv)
                                   : des3key3(&ctx, CipherDir(dir), key, m, iv);
        if (rc != 0) return rc;
        return ResetPad(padding);
    }
};

// SM1 and SSF33: the token keeps one cipher set-up for the whole device, so
// another key object, thread or process may have changed it since our last
// call. Every call therefore holds the token's DeviceMutex from the set-up
// to its last piece and sends this key's set-up (key, mode, chaining value)
// first.
struct TokenSym : CSymKeyObj {
    // base is the low part of P2 in every set-up command, and it picks the token's algorithm.
    uint8_t base = 0;  // 0x00 SM1, 0x04 SSF33
    // mode and chain carry this key's CBC state between calls. chain is the IV after Init and,
    // later, the last ciphertext block.
    uint32_t mode = CIPHER_MODE_ECB;
    uint8_t chain[16] = {};
    TokenSym() { blockSize = 16; }
    ~TokenSym() override { soft_wipe(chain, sizeof chain); }

    uint32_t SetKey(const uint8_t* k, uint32_t n) override { return StoreKey(this, k, n, n == 16); }

    // B0 9B 00 P2 Lc key [chaining value].
    uint32_t SendSetUp(const uint8_t* iv) {
        // The buffer holds 5 header bytes and up to 32 data bytes: the 16-byte key, then in CBC
        // the 16-byte chaining value.
        uint8_t cmd[5 + 32];
        // P2 is base plus 0x10 for CBC plus 0x80 for decryption. For example, SSF33 decrypting in
        // CBC gives 0x04 | 0x10 | 0x80 = 0x94, with Lc 0x20.
        const uint8_t p2 = static_cast<uint8_t>(base | (mode == CIPHER_MODE_CBC ? 0x10 : 0) |
                                                (direction == kDirDecrypt ? 0x80 : 0));
        const uint8_t lc = mode == CIPHER_MODE_CBC ? 0x20 : 0x10;
        cmd[0] = 0xB0, cmd[1] = 0x9B, cmd[2] = 0x00, cmd[3] = p2, cmd[4] = lc;
        std::memcpy(cmd + 5, key, 16);
        if (mode == CIPHER_MODE_CBC) std::memcpy(cmd + 21, iv, 16);
        UkAnswer ans;
        // Only 5 + Lc bytes are sent, so in ECB the unused last 16 bytes stay on the host.
        uint32_t rc = uk_Transmit(token, cmd, 5u + lc, &ans);
        soft_wipe(cmd, sizeof cmd);
        soft_wipe(ans.raw, sizeof ans.raw);
        if (rc != UKLR_OK) {
            uktrace::Write("----->uk_dev_SendAPDUCmd Err");
            uktrace::WriteCode(rc);
        }
        return rc;
    }

    // One piece through the token: B0 9B 01 00 m || piece, then B0 9B 02 00.
    uint32_t RunPiece(const uint8_t* in, uint32_t m, uint8_t* out, uint32_t* got) {
        uint8_t cmd[5 + 16];
        // A piece is at most one 16-byte block, and this check also bounds the copy into cmd.
        if (m > 16) return kPadError;
        cmd[0] = 0xB0, cmd[1] = 0x9B, cmd[2] = 0x01, cmd[3] = 0x00,
        cmd[4] = static_cast<uint8_t>(m);
        std::memcpy(cmd + 5, in, m);
        UkAnswer ans;
        uint32_t rc = uk_Transmit(token, cmd, 5 + m, &ans);
        soft_wipe(cmd, sizeof cmd);
        if (rc == UKLR_OK) {
            const uint8_t fetch[4] = {0xB0, 0x9B, 0x02, 0x00};
            // The result is fetched with a second command. An answer longer than 16 bytes is
            // refused before anything is copied to out.
            rc = uk_Transmit(token, fetch, sizeof fetch, &ans);
            if (rc == UKLR_OK && ans.dataLen() > 16) rc = UKLR_DEV_RECV;
            if (rc == UKLR_OK) {
                std::memcpy(out, ans.data(), ans.dataLen());
                *got = ans.dataLen();
            }
        }
        soft_wipe(ans.raw, sizeof ans.raw);
        if (rc != UKLR_OK) {
            uktrace::Write("----->uk_dev_SendAPDUCmd Err");
            uktrace::WriteCode(rc);
        }
        return rc;
    }

    // The token and its DeviceMutex, held from Lock to Unlock.
    UkTokenUse use;
    // Each token dialogue of this object runs between Lock and Unlock.
    uint32_t Lock() { return use.Hold(token); }
    void Unlock() { use.Release(); }

    uint32_t Init(uint32_t dir, uint32_t padding, uint32_t m, const uint8_t* iv) override {
        direction = dir;
        mode = m;
        // Both checks come after direction and mode are stored, so a failed Init still leaves them
        // changed.
        if (m == CIPHER_MODE_CBC && iv == nullptr) return SOFT_ERR_NO_IV;
        if (m != CIPHER_MODE_ECB && m != CIPHER_MODE_CBC) return SOFT_ERR_MODE;
        // The IV is copied into chain, and Update continues from there.
        if (iv) std::memcpy(chain, iv, 16);
        // The set-up is sent once under the lock, so a key or mode the token refuses fails here
        // rather than at the first Update.
        uint32_t rc = Lock();
        if (rc != UKLR_OK) return rc;
        rc = SendSetUp(chain);
        // The lock is released at once; Update and Final each send the set-up again.
        Unlock();
        if (rc != UKLR_OK) return rc;
        return ResetPad(padding);
    }

    uint32_t Update(const uint8_t* in, uint32_t n, uint8_t* out, uint32_t* outLen) override {
        Work w;
        uint32_t got = 0;
        uint32_t rc = w.Cut(pad.get(), in, n, &got);
        if (rc != 0) return rc;
        // With no whole block yet, nothing is sent and the token is not held.
        if (got == 0) {
            *outLen = 0;
            return 0;
        }
        rc = Lock();
        if (rc != UKLR_OK) return rc;
        // This key's set-up is sent again before the first block, since the device-wide set-up may
        // have changed since Init.
        rc = SendSetUp(chain);
        uint32_t done = 0;
        for (uint32_t off = 0; rc == UKLR_OK && off < got; off += 16) {
            uint32_t piece = 0;
            // Each 16-byte block goes as its own piece. Cut returns only multiples of the block
            // size, so off + 16 never passes got.
            rc = RunPiece(w.data() + off, 16, out + done, &piece);
            if (rc != UKLR_OK) break;
            // In CBC the chain moves on to this block's ciphertext: the output when encrypting,
            // the input when decrypting. The set-up is then resent with it, so the next block, in
            // this call or a later one, chains from it.
            if (mode == CIPHER_MODE_CBC) {
                std::memcpy(chain, direction == kDirEncrypt ? out + done : w.data() + off, 16);
                rc = SendSetUp(chain);
                // A failed resend ends the loop through its condition. done is still counted, but
                // outLen is written only on success.
                if (rc != UKLR_OK) uktrace::Write("----->Init Err");
            }
            done += piece;
        }
        // The lock is released on every path once Lock has succeeded.
        Unlock();
        if (rc == UKLR_OK) *outLen = done;
        return rc;
    }

    uint32_t Final(uint8_t* out, uint32_t* outLen) override {
        if (!pad) return kNoPadObject;
        uint8_t tail[32], res[32];
        uint32_t got = sizeof tail;
        uint32_t rc = pad->Final(tail, &got);
        // When nothing is left, as on a second Final, there is no token traffic.
        if (rc == 0 && got == 0) {
            *outLen = 0;
            return 0;
        }
        if (rc == 0) rc = Lock();
        if (rc == 0) {
            uint32_t n = 0;
            rc = SendSetUp(chain);
            // The tail goes as a single piece; with PKCS #5 it is one full block, and RunPiece
            // refuses more than 16 bytes.
            if (rc == 0) rc = RunPiece(tail, got, res, &n);
            Unlock();
            // Unpad runs on the host after the lock is released, and only when decrypting.
            if (rc == 0 && direction == kDirDecrypt) rc = pad->Unpad(res, n, res, &n);
            if (rc == 0) {
                std::memcpy(out, res, n);
                *outLen = n;
            }
        }
        // tail and res are wiped on every path; outLen is written only on success.
        soft_wipe(tail, sizeof tail);
        soft_wipe(res, sizeof res);
        return rc;
    }
};

struct CSM1Obj final : TokenSym {
    CSM1Obj() { base = 0x00; }
    uint32_t GetAlgID() const override { return kUkAlgSm1; }
    // An SM1 key is 16 random bytes, stored in the object and returned in out.
    uint32_t GenKey(uint8_t* out, uint32_t* len) override {
        return FillRandomKey(this, 16, out, len);
    }
};

struct CSSF33Obj final : TokenSym {
    // base 0x04 puts SSF33 into the set-up's P2.
    CSSF33Obj() { base = 0x04; }
    uint32_t GetAlgID() const override { return kUkAlgSsf33; }
    uint32_t GenKey(uint8_t*, uint32_t*) override { return UKLR_FUNCTION_SUPPORT; }
};

}  // namespace

namespace ukkeys {

// An unknown ID or a failed allocation gives nullptr; otherwise the caller owns the new object.
CSymKeyObj* MakeSymKeyObject(uint32_t algId) {
    switch (algId) {
        case kUkAlgDes:
            return new (std::nothrow) CDESObj;
        case kUkAlg3Des:
            return new (std::nothrow) C3DESObj;
        case kUkAlgAes:
            return new (std::nothrow) CAESObj;
        case kUkAlgSsf33:
            return new (std::nothrow) CSSF33Obj;
        case kUkAlgSm1:
            return new (std::nothrow) CSM1Obj;
        case kUkAlgSm4:
            return new (std::nothrow) CSM4Obj;
        default:
            return nullptr;
    }
}

}  // namespace ukkeys
