// Block encryption and decryption with a session key: initialisation with a
// BLOCKCIPHERPARAM, streaming (update and final with held-back bytes and
// padding) and the one-call forms. DES, triple DES and AES run here with the
// software ciphers; SM1, SSF33 and SM4 run on the token, which keeps one
// cipher set-up for the whole device (command family B0 9B). Another
// handle, thread or process may replace that set-up at any time between two
// commands, so each call on a token key holds the token's DeviceMutex from
// its set-up to its last piece and sends the key's set-up again first (key,
// mode and chaining value): what others did in between changes nothing.
#include <cstring>
#include <new>
#include <optional>

#include "cipher/devfunc_cipher.h"
#include "common/crypto/soft_error.h"
#include "core/device.h"
#include "core/devlib.h"
#include "core/frame.h"
#include "platform/waits.h"

namespace skf {
namespace {

#define CLOG(level, fmt, ...) SKF_MODLOG_F(::skf::kFileDevFunc, level, fmt, ##__VA_ARGS__)

constexpr ULONG kPiece = 128;  // largest piece of one token command

enum class HostKind { None, Des, Des3Two, Des3Three, Aes };

struct HostAlg {
    HostKind kind;
    bool cbc;
    ULONG keyBits;  // AES only
};

HostAlg HostAlgOf(ULONG algId) {
    switch (algId) {
        case SGD_DES_ECB_ALT:
        case SGD_DES_ECB:
            return {HostKind::Des, false, 0};
        case SGD_DES_CBC:
        case SGD_DES_MAC:
            return {HostKind::Des, true, 0};
        case SGD_DES3_ECB:
            return {HostKind::Des3Two, false, 0};
        case SGD_DES3_CBC:
        case SGD_DES3_MAC:
            return {HostKind::Des3Two, true, 0};
        case SGD_DES3_3KEY_ECB:
            return {HostKind::Des3Three, false, 0};
        case SGD_DES3_3KEY_CBC:
        case SGD_DES3_3KEY_MAC:
            return {HostKind::Des3Three, true, 0};
        case SGD_AES128_ECB:
            return {HostKind::Aes, false, 128};
        case SGD_AES128_CBC:
        case SGD_AES128_MAC:
            return {HostKind::Aes, true, 128};
        case SGD_AES192_ECB:
            return {HostKind::Aes, false, 192};
        case SGD_AES192_CBC:
        case SGD_AES192_MAC:
            return {HostKind::Aes, true, 192};
        case SGD_AES256_ECB:
            return {HostKind::Aes, false, 256};
        case SGD_AES256_CBC:
        case SGD_AES256_MAC:
            return {HostKind::Aes, true, 256};
        default:
            return {HostKind::None, false, 0};
    }
}

// The token CBC identifiers after whose pieces the token is set up again
// with the last cipher block (the MAC identifiers chain on the token).
bool IsTokenCbc(ULONG algId) {
    return algId == SGD_SM1_CBC || algId == SGD_SSF33_CBC || algId == SGD_SM4_CBC;
}

bool TokenUsesIv(ULONG algId) {
    switch (algId) {
        case SGD_SM1_CBC:
        case SGD_SM1_MAC:
        case SGD_SSF33_CBC:
        case SGD_SSF33_MAC:
        case SGD_SM4_CBC:
        case SGD_SM4_MAC:
            return true;
        default:
            return false;
    }
}

// Heap bytes wiped before they are freed; no exceptions.
class WorkBuf {
public:
    explicit WorkBuf(std::size_t n) : p_(new (std::nothrow) BYTE[n ? n : 1]), n_(n ? n : 1) {}
    ~WorkBuf() {
        if (p_) {
            soft_wipe(p_, n_);
            delete[] p_;
        }
    }
    WorkBuf(const WorkBuf&) = delete;
    WorkBuf& operator=(const WorkBuf&) = delete;
    BYTE* get() const { return p_; }
    explicit operator bool() const { return p_ != nullptr; }

private:
    BYTE* p_;
    std::size_t n_;
};

void DropRemain(KeyCtx* key) {
    soft_wipe(key->abRemain, sizeof key->abRemain);
    key->ulRemainLen = 0;
}

void DropSoftCipher(KeyCtx* key) {
    if (key->pCipherCtx) {
        soft_wipe(key->pCipherCtx, sizeof *key->pCipherCtx);
        delete key->pCipherCtx;
        key->pCipherCtx = nullptr;
    }
}

// Holds the token's DeviceMutex for one call on a token key (the mutex is
// recursive: the device library takes it again for each command).
class TokenHold {
public:
    explicit TokenHold(DevCtx* dev) : dev_(dev) {
        held_ = DF_WaitMutex(dev, kv::plat::WaitMs(kv::plat::kDeviceMutexWaitMs)) == 0;
        if (!held_) CLOG(LOG_ERROR, "token cipher: the token's mutex was not taken");
    }
    ~TokenHold() {
        if (held_) DF_ReleaseMutex(dev_);
    }
    TokenHold(const TokenHold&) = delete;
    TokenHold& operator=(const TokenHold&) = delete;
    bool held() const { return held_; }

private:
    DevCtx* dev_;
    bool held_;
};

// Sends the key's token set-up: B0 9B 00 mode 10 key, or B0 9B 00 mode 20
// key chaining-value for the CBC and MAC identifiers. The caller holds the
// token.
ULONG SendSetUp(KeyCtx* key) {
    BYTE apdu[5 + 32] = {0xB0, 0x9B, 0x00, static_cast<BYTE>(key->ulTokenMode), 0x10};
    std::memcpy(apdu + 5, key->abKey, 16);
    ULONG len = 5 + 16;
    if (TokenUsesIv(key->AlgID)) {
        apdu[4] = 0x20;
        std::memcpy(apdu + 21, key->abChain, 16);
        len += 16;
    }
    CLOG(LOG_DEBUG, "token cipher set-up: mode[%#x], key length[%d]",
         static_cast<unsigned>(key->ulTokenMode), 16);
    BYTE answer[64];
    ULONG dataLen = 0;
    const ULONG rv = CipherApdu(key->pDevCtx, apdu, len, answer, sizeof answer, &dataLen);
    soft_wipe(apdu, sizeof apdu);
    soft_wipe(answer, sizeof answer);
    if (rv != 0) {
        CLOG(LOG_ERROR, "---->_FuncList[0]->SendAPDUCmd ERR:[%#x]......\n", rv);
        return SAR_FAIL;
    }
    return SAR_OK;
}

// The initialisation of a token key: its mode code for the token's chip
// operating system, its first chaining value (the IV), and the set-up sent
// once under the token's mutex, so that a set-up the token refuses fails
// here.
ULONG TokenSetUp(KeyCtx* key, const BYTE* iv, ULONG ivLen, CipherDir dir) {
    const ULONG cos = IsNewCos(key->pDevCtx);
    if (cos != 0 && cos != 1) return StatusToSar(cos);
    const int mode = TokenModeCode(key->AlgID, cos == 1, dir);
    if (mode < 0) {
        if (dir == CipherDir::Encrypt) CLOG(LOG_ERROR, "pDev->AlgID ERR:[%#x]......\n", key->AlgID);
        return SAR_NOTSUPPORTYETERR;
    }
    key->ulTokenMode = static_cast<ULONG>(mode);
    std::memset(key->abChain, 0, sizeof key->abChain);
    if (TokenUsesIv(key->AlgID)) {
        const ULONG n = ivLen < 16 ? ivLen : 16;
        if (n) std::memcpy(key->abChain, iv, n);
    }
    TokenHold hold(key->pDevCtx);
    if (!hold.held()) return SAR_FAIL;
    return SendSetUp(key);
}

// One piece through the token: B0 9B 01 00 Lc piece, then the fetch
// B0 9B 02 00 (update steps) or B0 9B 02 00 Le (final steps). The answer
// must carry exactly the piece's length. Device-library code, or
// SAR_FAIL when the answer has another length.
ULONG TokenPiece(DevCtx* dev, const BYTE* in, ULONG len, BYTE* out, bool final, ULONG* stage) {
    BYTE apdu[5 + kPiece] = {0xB0, 0x9B, 0x01, 0x00, static_cast<BYTE>(len)};
    if (len) std::memcpy(apdu + 5, in, len);
    BYTE answer[4 + 256 + 16];
    ULONG dataLen = 0;
    *stage = 0;
    ULONG rv = CipherApdu(dev, apdu, 5 + len, answer, sizeof answer, &dataLen);
    soft_wipe(apdu, sizeof apdu);
    if (rv != 0) return rv;
    *stage = 1;
    const BYTE fetch[5] = {0xB0, 0x9B, 0x02, 0x00, static_cast<BYTE>(len)};
    rv = CipherApdu(dev, fetch, final ? 5 : 4, answer, sizeof answer, &dataLen);
    if (rv == 0 && dataLen != len) {
        CLOG(LOG_ERROR, "token cipher answer length[%d] for a piece of [%d]",
             static_cast<int>(dataLen), static_cast<int>(len));
        rv = SAR_FAIL;
    }
    if (rv == 0 && len) std::memcpy(out, answer + 2, len);
    soft_wipe(answer, sizeof answer);
    return rv;
}

ULONG HostRun(KeyCtx* key, CipherDir dir, const BYTE* in, ULONG len, BYTE* out) {
    SoftCipher* c = key->pCipherCtx;
    if (c == nullptr) return SOFT_ERR_PARAM;
    const bool enc = dir == CipherDir::Encrypt;
    switch (c->kind) {
        case SoftCipher::Kind::Des:
            return enc ? soft_des_enc(&c->des, in, len, out) : soft_des_dec(&c->des, in, len, out);
        case SoftCipher::Kind::Des3:
            return enc ? des3_enc(&c->des3, in, len, out) : des3_dec(&c->des3, in, len, out);
        case SoftCipher::Kind::Aes:
            return enc ? aes_enc(&c->aes, in, len, out) : aes_dec(&c->aes, in, len, out);
    }
    return SOFT_ERR_PARAM;
}

void LogHostError(const KeyCtx* key, CipherDir dir, ULONG rv) {
    const bool enc = dir == CipherDir::Encrypt;
    const SoftCipher* c = key->pCipherCtx;
    if (c == nullptr || c->kind == SoftCipher::Kind::Aes)
        CLOG(LOG_ERROR, enc ? "---->aes_enc Err[%#x]..." : "---->aes_dec Err[%#x]...", rv);
    else if (c->kind == SoftCipher::Kind::Des)
        CLOG(LOG_ERROR, enc ? "---->soft_des_enc Err[%#x]..." : "---->soft_des_dec Err[%#x]...",
             rv);
    else
        CLOG(LOG_ERROR, enc ? "---->des3_enc Err[%#x]..." : "---->des3_dec Err[%#x]...", rv);
}

// A key may stream only in the direction of its latest initialisation:
// otherwise a token key would run another handle's set-up, or the other
// direction, on its data.
bool ReadyFor(const KeyCtx* key, CipherDir dir) {
    if (key->dir != dir) {
        CLOG(LOG_ERROR, "key not initialised for this direction, AlgID[%#x]", key->AlgID);
        return false;
    }
    return true;
}

ULONG InitCommon(KeyCtx* key, const BLOCKCIPHERPARAM* param, CipherDir dir) {
    DropRemain(key);
    DropSoftCipher(key);
    key->dir = CipherDir::None;
    key->ulPadding = param->PaddingType;
    const bool enc = dir == CipherDir::Encrypt;
    const int direction = enc ? CIPHER_ENCRYPT : CIPHER_DECRYPT;
    const HostAlg h = HostAlgOf(key->AlgID);
    if (h.kind == HostKind::None) {
        if (!IsTokenCipher(key->AlgID)) {
            if (enc) CLOG(LOG_ERROR, "pDev->AlgID ERR:[%#x]......\n", key->AlgID);
            return SAR_NOTSUPPORTYETERR;
        }
        key->ulBlockSize = 16;
        const ULONG rv = TokenSetUp(key, param->IV, param->IVLen, dir);
        if (rv != SAR_OK) return rv;
        key->dir = dir;
        return SAR_OK;
    }
    const std::int32_t mode = h.cbc ? CIPHER_MODE_CBC : CIPHER_MODE_ECB;
    SoftCipher* c = new (std::nothrow) SoftCipher;
    if (c == nullptr) {
        if (h.kind == HostKind::Aes) {
            CLOG(LOG_ERROR, "---->aeskey Err[%#x]...", SAR_MEMORYERR);
            return SAR_FAIL;
        }
        return SAR_MEMORYERR;
    }
    std::memset(c, 0, sizeof *c);
    ULONG rv = 0;
    switch (h.kind) {
        case HostKind::Des:
            c->kind = SoftCipher::Kind::Des;
            rv = soft_deskey(&c->des, direction, key->abKey, mode, h.cbc ? param->IV : nullptr);
            if (rv) CLOG(LOG_ERROR, "---->soft_deskey Err[%#x]...", rv);
            key->ulBlockSize = 8;
            break;
        case HostKind::Des3Two:
        case HostKind::Des3Three:
            c->kind = SoftCipher::Kind::Des3;
            rv = h.kind == HostKind::Des3Two
                     ? des3key(&c->des3, direction, key->abKey, mode, h.cbc ? param->IV : nullptr)
                     : des3key3(&c->des3, direction, key->abKey, mode, h.cbc ? param->IV : nullptr);
            if (rv) CLOG(LOG_ERROR, "---->des3key Err[%#x]...", rv);
            key->ulBlockSize = 8;
            break;
        case HostKind::Aes:
            c->kind = SoftCipher::Kind::Aes;
            rv = enc ? aeskey(key->abKey, h.keyBits, &c->aes)
                     : aeskey_dec(key->abKey, h.keyBits, &c->aes);
            if (rv == 0) {
                c->aes.mode = mode;
                c->aes.direction = direction;
                if (h.cbc) std::memcpy(c->aes.iv, param->IV, 16);
            } else {
                CLOG(LOG_ERROR, "---->aeskey Err[%#x]...", rv);
            }
            key->ulBlockSize = 16;
            break;
        case HostKind::None:
            break;
    }
    if (rv != 0) {
        soft_wipe(c, sizeof *c);
        delete c;
        return SAR_FAIL;
    }
    key->pCipherCtx = c;
    key->dir = dir;
    return SAR_OK;
}

// Runs out bytes of work (whole blocks) through the key: host ciphers in one
// call, token ciphers in pieces of 128 bytes under the token's mutex, after
// the key's own set-up, with a fresh set-up after each piece under a token
// CBC identifier (the chaining value being the piece's last cipher block).
// The key keeps the last chaining value for its next call. Output goes to
// dst at the same offsets.
ULONG RunBlocks(KeyCtx* key, CipherDir dir, const BYTE* work, ULONG out, BYTE* dst) {
    const bool enc = dir == CipherDir::Encrypt;
    if (!IsTokenCipher(key->AlgID)) {
        if (out == 0) return SAR_OK;
        const ULONG rv = HostRun(key, dir, work, out, dst);
        if (rv != 0) {
            LogHostError(key, dir, rv);
            return SAR_FAIL;
        }
        return SAR_OK;
    }
    if (out == 0) return SAR_OK;
    TokenHold hold(key->pDevCtx);
    if (!hold.held()) return SAR_FAIL;
    ULONG rv = SendSetUp(key);
    if (rv != SAR_OK) {
        CLOG(LOG_ERROR, enc ? "---->DF_EncryptInit Err[%#x]..." : "---->DF_DecryptInit Err[%#x]...",
             rv);
        return rv;
    }
    ULONG done = 0;
    int pieceNo = 0;
    while (done < out) {
        const ULONG n = out - done < kPiece ? out - done : kPiece;
        ULONG stage = 0;
        rv = TokenPiece(key->pDevCtx, work + done, n, dst + done, false, &stage);
        if (rv != 0) {
            if (enc)
                CLOG(LOG_ERROR,
                     stage == 0 ? "---->EncryptUpdate in Err[%#x]..."
                                : "---->EncryptUpdate out Err[%#x]...",
                     rv);
            else
                CLOG(LOG_ERROR,
                     stage == 0 ? "---->DecryptUpdate in Err[%#x]..."
                                : "---->DecryptUpdate out Err[%#x]...",
                     rv);
            return rv == SAR_FAIL ? SAR_FAIL : StatusToSar(rv);
        }
        // The next chaining value: the last cipher block of this piece
        // (output when encrypting, input when decrypting).
        if (TokenUsesIv(key->AlgID))
            std::memcpy(key->abChain, (enc ? dst : work) + done + n - 16, 16);
        done += n;
        if (IsTokenCbc(key->AlgID) && done < out) {
            if (!enc) CLOG(LOG_DEBUG, "i = %d", pieceNo);
            rv = SendSetUp(key);
            if (rv != SAR_OK) {
                CLOG(LOG_ERROR,
                     enc ? "---->DF_EncryptInit Err[%#x]..." : "---->DF_DecryptInit Err[%#x]...",
                     rv);
                return rv;
            }
        }
        ++pieceNo;
    }
    return SAR_OK;
}

// The update step of both directions: the held-back bytes and the new
// input, whole blocks of them through the key, the rest held back again
// (fewer than a block; decrypting with padding, up to a whole block).
ULONG UpdateCommon(KeyCtx* key, CipherDir dir, const BYTE* in, ULONG inLen, BYTE* out,
                   ULONG* outLen) {
    const ULONG bs = key->ulBlockSize;
    const uint64_t total = uint64_t(key->ulRemainLen) + inLen;
    uint64_t out64 = total - total % bs;
    // Decrypting with padding, the last whole block waits for the final step.
    if (dir == CipherDir::Decrypt && key->ulPadding != 0 && total % bs == 0 && out64 >= bs)
        out64 -= bs;
    if (out64 > 0xFFFFFFFFu) return SAR_INDATALENERR;
    const ULONG n = static_cast<ULONG>(out64);
    if (out == nullptr) {
        *outLen = n;
        return SAR_OK;
    }
    if (*outLen < n) {
        CLOG(LOG_ERROR, "---->pbData too small...pulDataLen:%d, ulSize:%d",
             static_cast<int>(*outLen), static_cast<int>(n));
        *outLen = n;
        return SAR_BUFFER_TOO_SMALL;
    }
    if (!ReadyFor(key, dir)) {
        DropRemain(key);
        return SAR_FAIL;
    }
    WorkBuf work(static_cast<std::size_t>(total));
    if (!work) {
        DropRemain(key);
        return SAR_MEMORYERR;
    }
    std::memcpy(work.get(), key->abRemain, key->ulRemainLen);
    std::memcpy(work.get() + key->ulRemainLen, in, inLen);
    DropRemain(key);
    const ULONG rv = RunBlocks(key, dir, work.get(), n, out);
    if (rv != SAR_OK) return rv;
    *outLen = n;
    key->ulRemainLen = static_cast<ULONG>(total - n);
    std::memcpy(key->abRemain, work.get() + n, key->ulRemainLen);
    return SAR_OK;
}

// The final step of both directions. Encrypting, the held-back bytes and
// their padding (one block) go through the key; without padding nothing
// may be held back. Decrypting, the held-back bytes do, and the padding is
// taken off the plain text. The caller's room is counted before the
// padding is taken off.
ULONG FinalCommon(KeyCtx* key, CipherDir dir, BYTE* out, ULONG* outLen) {
    const bool enc = dir == CipherDir::Encrypt;
    const bool padded = key->ulPadding != 0;
    const ULONG r = key->ulRemainLen;
    const ULONG bs = key->ulBlockSize;
    ULONG n = r;
    if (enc && padded) {
        n = bs;
    } else if (enc && r != 0) {
        CLOG(LOG_ERROR, "In Data Length Err length[%d]...", static_cast<int>(r));
        return SAR_INDATALENERR;
    }
    if (out == nullptr) {
        *outLen = n;
        return SAR_OK;
    }
    if (*outLen < n) {
        *outLen = n;
        return SAR_BUFFER_TOO_SMALL;
    }
    if (!ReadyFor(key, dir)) return SAR_FAIL;
    // Padded data always ends in a held-back block that carries the padding.
    if (!enc && padded && r == 0) {
        CLOG(LOG_ERROR, "padding mode decrypt err: nothing held back");
        return SAR_INDATALENERR;
    }
    BYTE in[kMaxBlock];
    BYTE res[kMaxBlock];
    std::memcpy(in, key->abRemain, r);
    if (n > r) std::memset(in + r, static_cast<int>(n - r), n - r);
    // An encryption ends here, whatever follows; a decryption keeps its
    // held-back bytes until they have been deciphered.
    if (enc) DropRemain(key);
    ULONG rv = SAR_OK;
    if (IsTokenCipher(key->AlgID)) {
        // The key's own set-up, then its last piece, with the token held.
        TokenHold hold(key->pDevCtx);
        ULONG stage = 0;
        ULONG t = hold.held() ? SendSetUp(key) : SAR_FAIL;
        if (t == SAR_OK) t = TokenPiece(key->pDevCtx, in, n, res, true, &stage);
        if (t != 0) {
            if (enc)
                CLOG(LOG_ERROR, "---->EncryptFinal Err[%#x]...", t);
            else
                CLOG(LOG_ERROR, "---->DecryptFinal in Err[%#x]...", t);
            rv = t == SAR_FAIL ? SAR_FAIL : StatusToSar(t);
        }
    } else if (n != 0) {
        const ULONG h = HostRun(key, dir, in, n, res);
        if (h != 0) {
            LogHostError(key, dir, h);
            rv = SAR_FAIL;
        }
    }
    soft_wipe(in, sizeof in);
    ULONG len = n;
    if (rv == SAR_OK && !enc) {
        DropRemain(key);
        if (padded) {
            const ULONG pad = res[r - 1];
            if (pad == 0 || pad > bs || pad > r) {
                CLOG(LOG_ERROR, "padding mode decrypt err ulSize[%d] DecryptedDataLen[%d] %d...",
                     static_cast<int>(r), static_cast<int>(*outLen), static_cast<int>(pad));
                rv = SAR_INDATAERR;
            } else {
                len = r - pad;
            }
        }
    }
    if (rv == SAR_OK) {
        if (len) std::memcpy(out, res, len);
        *outLen = len;
        if (enc) CLOG(LOG_DEBUG, "EncryptFinal length[%d]", static_cast<int>(n));
    }
    soft_wipe(res, sizeof res);
    return rv;
}

// The one-call form of both directions: update and final into a work
// buffer, then the whole output. Any failure of either step is one code
// (SAR_FAIL encrypting, SAR_INDATALENERR decrypting), and a caller's
// buffer too small for the output ends the operation all the same.
ULONG OneCall(KeyCtx* key, CipherDir dir, const BYTE* in, ULONG inLen, BYTE* out, ULONG* outLen) {
    const bool enc = dir == CipherDir::Encrypt;
    if (out == nullptr) {
        // Encrypting with padding the input grows to the next whole block
        // (bytes held back by an earlier update are not counted).
        const ULONG bs = key->ulBlockSize;
        const uint64_t need =
            enc && key->ulPadding != 0 ? uint64_t(bs) * (inLen / bs + 1) : uint64_t(inLen);
        if (need > 0xFFFFFFFFu) return SAR_INDATALENERR;
        *outLen = static_cast<ULONG>(need);
        if (enc) CLOG(LOG_DEBUG, "%s length end[%d]...", "DF_Encrypt", static_cast<int>(need));
        return SAR_OK;
    }
    // The output is at least the input and the held-back bytes less two
    // blocks (what padding and a partial block can take off): a caller's
    // buffer smaller than that ends the operation before anything is
    // allocated or read by the input's length.
    const uint64_t held = uint64_t(key->ulRemainLen) + inLen;
    const uint64_t least = held > 2u * kMaxBlock ? held - 2u * kMaxBlock : 0;
    if (least > *outLen) {
        CLOG(LOG_ERROR, "---->pbData too small...[%d] for [%d] bytes", static_cast<int>(*outLen),
             static_cast<int>(inLen));
        DropRemain(key);
        return SAR_BUFFER_TOO_SMALL;
    }
    // A token key keeps the token from its first set-up to its last piece.
    std::optional<TokenHold> hold;
    if (IsTokenCipher(key->AlgID)) {
        hold.emplace(key->pDevCtx);
        if (!hold->held()) return enc ? SAR_FAIL : SAR_INDATALENERR;
    }
    // Room for the input, for bytes an earlier update held back and for the padding.
    const std::size_t room = std::size_t(inLen) + (enc ? 64 : 2 * kMaxBlock);
    WorkBuf work(room);
    if (!work) return SAR_MEMORYERR;
    const ULONG failure = enc ? SAR_FAIL : SAR_INDATALENERR;
    ULONG upd = static_cast<ULONG>(room);
    ULONG rv = UpdateCommon(key, dir, in, inLen, work.get(), &upd);
    if (rv != SAR_OK) {
        if (enc)
            CLOG(LOG_ERROR, "---->DF_EncryptUpdate ERR:[%#x]......\n", rv);
        else
            CLOG(LOG_ERROR, "---->DecryptUpdate Err[%#x]...", rv);
        return failure;
    }
    ULONG fin = static_cast<ULONG>(room - upd);
    rv = FinalCommon(key, dir, work.get() + upd, &fin);
    if (rv != SAR_OK) {
        if (enc)
            CLOG(LOG_ERROR, "---->DF_EncryptFinal ERR:[%#x]......\n", rv);
        else
            CLOG(LOG_ERROR, "---->DecryptFinal Err[%#x]...", rv);
        return failure;
    }
    const ULONG total = upd + fin;
    if (total > *outLen) {
        if (enc)
            CLOG(LOG_ERROR,
                 "---->pbData too small...pulEncryptedLen:%d, dwUpdateSize:%d, dwFinalSize:%d",
                 static_cast<int>(*outLen), static_cast<int>(upd), static_cast<int>(fin));
        else
            CLOG(LOG_ERROR, "---->pbData too small...");
        return SAR_BUFFER_TOO_SMALL;
    }
    std::memcpy(out, work.get(), total);
    *outLen = total;
    if (!enc) CLOG(LOG_DEBUG, "decrypted length[%d]", static_cast<int>(total));
    return SAR_OK;
}

}  // namespace

ULONG DF_EncryptInit(KeyCtx* key, const BLOCKCIPHERPARAM* param) {
    return InitCommon(key, param, CipherDir::Encrypt);
}

ULONG DF_DecryptInit(KeyCtx* key, const BLOCKCIPHERPARAM* param) {
    return InitCommon(key, param, CipherDir::Decrypt);
}

ULONG DF_EncryptUpdate(KeyCtx* key, const BYTE* pbData, ULONG ulDataLen, BYTE* pbEncryptedData,
                       ULONG* pulEncryptedLen) {
    return UpdateCommon(key, CipherDir::Encrypt, pbData, ulDataLen, pbEncryptedData,
                        pulEncryptedLen);
}

ULONG DF_DecryptUpdate(KeyCtx* key, const BYTE* pbEncryptedData, ULONG ulEncryptedLen, BYTE* pbData,
                       ULONG* pulDataLen) {
    return UpdateCommon(key, CipherDir::Decrypt, pbEncryptedData, ulEncryptedLen, pbData,
                        pulDataLen);
}

ULONG DF_EncryptFinal(KeyCtx* key, BYTE* pbEncryptedData, ULONG* pulEncryptedDataLen) {
    return FinalCommon(key, CipherDir::Encrypt, pbEncryptedData, pulEncryptedDataLen);
}

ULONG DF_DecryptFinal(KeyCtx* key, BYTE* pbDecryptedData, ULONG* pulDecryptedDataLen) {
    return FinalCommon(key, CipherDir::Decrypt, pbDecryptedData, pulDecryptedDataLen);
}

ULONG DF_Encrypt(KeyCtx* key, const BYTE* pbData, ULONG ulDataLen, BYTE* pbEncryptedData,
                 ULONG* pulEncryptedLen) {
    return OneCall(key, CipherDir::Encrypt, pbData, ulDataLen, pbEncryptedData, pulEncryptedLen);
}

ULONG DF_Decrypt(KeyCtx* key, const BYTE* pbEncryptedData, ULONG ulEncryptedLen, BYTE* pbData,
                 ULONG* pulDataLen) {
    return OneCall(key, CipherDir::Decrypt, pbEncryptedData, ulEncryptedLen, pbData, pulDataLen);
}

ULONG CopySoftCipher(const KeyCtx* src, KeyCtx* dst) {
    dst->pCipherCtx = nullptr;
    if (src->pCipherCtx == nullptr) return SAR_OK;
    SoftCipher* c = new (std::nothrow) SoftCipher;
    if (c == nullptr) return SAR_MEMORYERR;
    std::memcpy(c, src->pCipherCtx, sizeof *c);
    dst->pCipherCtx = c;
    return SAR_OK;
}

void FreeKeyCtx(KeyCtx* key) {
    if (key == nullptr) return;
    DropSoftCipher(key);
    soft_wipe(key, sizeof *key);
    delete key;
}

void FreeMacCtx(MacCtx* mac) {
    if (mac == nullptr) return;
    DropSoftCipher(&mac->key);
    soft_wipe(mac, sizeof *mac);
    delete mac;
}

}  // namespace skf
