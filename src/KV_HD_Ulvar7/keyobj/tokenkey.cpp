// Asymmetric key objects whose private key lives on the token: every
// private-key operation is a short series of token commands; public-key
// operations fetch the public key from the token and compute in software.
#include <algorithm>
#include <cstring>
#include <new>
#include <vector>

#include "KV_HD_Ulvar7/link/internal.h"
#include "KV_HD_Ulvar7/keyobj/keyobj_internal.h"
#include "KV_HD_Ulvar7/keyobj/token_private.h"
#include "KV_HD_Ulvar7/trace.h"
#include "common/crypto/randgen.h"
#include "common/crypto/soft_error.h"
#include "platform/clock.h"
#include "platform/waits.h"

using namespace uklr;

namespace ukkeys {
namespace {

// The default user ID of GM/T 0009.
const uint8_t kDefaultUserId[16] = {'1', '2', '3', '4', '5', '6', '7', '8',
                                    '1', '2', '3', '4', '5', '6', '7', '8'};
// This is the largest piece SendPieces puts in one command, and also half of a 2048-bit RSA
// result.
constexpr uint32_t kPiece = 128;
// PriDecrypt accepts no longer C2 than this. C2 goes to the token in a single command, and its
// length is the one-byte Le of the fetch.
constexpr uint32_t kMaxSm2C2 = 252;

// A byte buffer wiped when it goes out of scope, used for padded blocks, cipher texts and results.
struct Secret {
    std::vector<uint8_t> b;
    explicit Secret(size_t n = 0) : b(n) {}
    ~Secret() { Wipe(); }
    void Wipe() {
        if (!b.empty()) soft_wipe(b.data(), b.size());
    }
    uint8_t* data() { return b.data(); }
    size_t size() const { return b.size(); }
};

// Sends a message in pieces of at most 128 bytes: B0 ins 01 00 n || piece.
uint32_t SendPieces(UkTokenContext* t, uint8_t ins, const uint8_t* m, uint32_t n) {
    // Example: 300 bytes go as 128, 128 and 44. n = 0 sends nothing and succeeds.
    for (uint32_t off = 0; off < n; off += kPiece) {
        const uint32_t piece = std::min(kPiece, n - off);
        uint32_t rc = SendCommand(t, {0xB0, ins, 0x01, 0x00}, m + off, piece);
        // The first failing piece ends the series, and its error is returned.
        if (rc != UKLR_OK) return rc;
    }
    return UKLR_OK;
}

// Every token-bound operation below holds the token and its DeviceMutex for
// its whole run with a UkTokenUse, the library's one holder of them.
//
// The process-wide lock that keeps the confirmation's worker and an abort
// apart is the hand-over below: an abort during a confirmation is sent by
// the worker itself between two polls.
struct TokenKey : CASymKeyObject {
    UkTokenContext* token = nullptr;
    UkFid fid{0, 0};
    // message is the raw text to confirm and sign, and display is its text for the screen. Both
    // are wiped when replaced, after a successful GetConfirmResult, and when the object goes.
    std::vector<uint8_t> message;
    std::u16string display;
    // Holds the result of the last ConfirmSign, read by GetConfirmResult; it is 0 before any
    // confirmation.
    uint32_t confirmResult = 0;
    // confirming is true only while ConfirmSign runs Dialogue. abortRequested carries an abort to
    // the worker or to its next start.
    std::atomic<bool> confirming{false};
    std::atomic<bool> abortRequested{false};

    TokenKey() { tag = kTagHard; }
    ~TokenKey() override { ForgetMessage(); }

    void ForgetMessage() {
        if (!message.empty()) soft_wipe(message.data(), message.size());
        message.clear();
        if (!display.empty()) soft_wipe(display.data(), display.size() * sizeof(char16_t));
        display.clear();
    }

    virtual uint8_t PrivateType() const = 0;
    virtual uint32_t SigLen() const = 0;
    virtual const uint8_t* SigBuf() const = 0;

    // Key pairs are not made through this object: the call does nothing and returns 0.
    uint32_t GenKeyPair(uint32_t, void*, void*) override { return 0; }

    // Combines this key's private file type with the index from SetKey and selects that file.
    uint32_t SelectKey() {
        fid.type = PrivateType();
        return SelectKeyFile(token, fid.type, fid.index);
    }

    uint32_t SetSignMessage(const uint8_t* m, uint32_t a) override {
        // A null message is refused before anything changes.
        if (m == nullptr) return UKLR_HOST_MEMORY;
        // The old message and any pending abort are dropped before the length check, so a refused
        // message leaves none behind.
        ForgetMessage();
        abortRequested.store(false);
        if (a > kMaxDisplayMessage) return UKLR_PARAM_VALUE;
        // The buffer holds one char16_t per input byte plus one more. uk_GetDisStr reports the
        // text's length in len, and any failure from it refuses the message.
        std::vector<char16_t> text(size_t{a} + 1);
        uint32_t len = 0;
        if (uk_GetDisStr(m, a, text.data(), a + 1, &len) != 0) return UKLR_PARAM_VALUE;
        message.assign(m, m + a);
        display.assign(text.data(), len);
        return UKLR_OK;
    }
    // The pointer stays valid only until the message is replaced or forgotten.
    const char16_t* GetDisplayText() const override { return display.c_str(); }

    // The GET CHALLENGE that makes the token end a confirmation it waits for.
    uint32_t SendAbort() {
        const uint8_t cmd[5] = {0xB0, 0x84, 0x00, 0x00, 0x08};
        UkAnswer ans;
        uint32_t rc = uk_Transmit(token, cmd, sizeof cmd, &ans);
        if (rc != UKLR_OK) uktrace::Debug("---->uk_dev_SendAPDUCmd ......\n");
        return rc;
    }

    uint32_t AbortConfirm() override {
        // The worker holds the token: it sends the command before its next poll.
        // Kept also when the worker has not started yet, so that its dialogue
        // ends at the first poll.
        abortRequested.store(true);
        // While a confirmation runs, this returns UKLR_OK before the command is actually sent.
        if (confirming.load()) return UKLR_OK;
        // With no confirmation running, the token is held here and the command is sent directly.
        UkTokenUse held;
        if (const uint32_t rc = held.Hold(token); rc != UKLR_OK) return rc;
        return SendAbort();
    }

    // The confirmation's token dialogue, on the worker thread.
    virtual uint32_t StartConfirm() = 0;
    virtual uint32_t FinishConfirm() = 0;
    virtual uint32_t Poll() = 0;
    virtual uint32_t CancelConfirm() = 0;
    virtual uint32_t FetchConfirmed() = 0;
    virtual bool RunsAppDfSetUpForPrivate() const { return true; }

    uint32_t ConfirmSign() override {
        // The confirming flag covers the whole dialogue, so an abort arriving meanwhile goes
        // through the flag. The result is stored for GetConfirmResult.
        confirming.store(true);
        uint32_t rc = Dialogue();
        confirming.store(false);
        confirmResult = rc;
        return rc;
    }

    uint32_t Dialogue() {
        UkTokenUse held;
        // The token is held for the whole dialogue, polls included, and released when held goes
        // out of scope.
        if (const uint32_t rc = held.Hold(token); rc != UKLR_OK) return rc;
        uk_SelectAPPDF(token);
        uint32_t rc = SelectKey();
        if (rc == UKLR_OK) rc = StartConfirm();
        if (rc == UKLR_OK) rc = FinishConfirm();
        if (rc != UKLR_OK) return rc;
        // last starts as the wait status, so a countdown already at zero counts as an expired wait
        // and is cancelled.
        uint32_t last = SW_CONFIRM_WAIT;
        // Polling goes on until the countdown reaches zero or Poll returns something other than
        // the wait status. Results from 0x8000FF11 to 0x8000FF13 restart the countdown at
        // kConfirmSeconds.
        while (ConfirmCountdownGet() != 0) {
            kv::plat::SleepMs(kv::plat::WaitMs(kConfirmPollMs));
            // exchange clears the flag, so each abort request is sent once, between two polls,
            // while the token is held.
            if (abortRequested.exchange(false)) SendAbort();
            last = Poll();
            if (last == SW_CONFIRM_WAIT) continue;
            if (last >= 0x8000FF11 && last <= 0x8000FF13) {
                ConfirmCountdownSet(kConfirmSeconds);
                continue;
            }
            break;
        }
        // A failed result before expiry is returned as it is. At expiry the dialogue is cancelled,
        // and SW_CONFIRM_TIMEOUT is returned unless the cancel itself fails.
        const bool expired = ConfirmCountdownGet() == 0;
        if (last != UKLR_OK && !expired) return last;
        if (last != UKLR_OK && expired) {
            rc = CancelConfirm();
            return rc != UKLR_OK ? rc : SW_CONFIRM_TIMEOUT;
        }
        // On success the signature is fetched into the subclass's sig buffer.
        return FetchConfirmed();
    }

    uint32_t GetConfirmResult(uint8_t* sig, uint32_t* len) override {
        // A failed confirmation returns its error and keeps the message.
        if (confirmResult != UKLR_OK) return confirmResult;
        // sig must hold SigLen bytes: 64 for SM2, k for RSA. The message is forgotten only after a
        // successful copy.
        std::memcpy(sig, SigBuf(), SigLen());
        *len = SigLen();
        ForgetMessage();
        return UKLR_OK;
    }
};

// ---- SM2 ----

struct CSM2DevObj final : TokenKey {
    // sig receives r || s from FetchConfirmed, for GetConfirmResult.
    uint8_t sig[64] = {};
    ~CSM2DevObj() override { soft_wipe(sig, sizeof sig); }
    uint8_t PrivateType() const override { return 0x12; }
    uint32_t SigLen() const override { return 64; }
    const uint8_t* SigBuf() const override { return sig; }

    uint32_t GetOutLen(uint32_t n) const override { return Sm2OutLen(use, n); }
    uint32_t GetAlgID() const override { return kUkAlgSm2; }
    // The key length and padding are ignored. ref must point to a UkFid, which is copied.
    uint32_t SetKey(UkTokenContext* t, uint32_t, uint32_t u, uint32_t, const void* ref) override {
        use = u;
        token = t;
        fid = *static_cast<const UkFid*>(ref);
        return UKLR_OK;
    }

    // The token is held only while the public key is read; the software operations that use it run
    // after the hold ends.
    uint32_t ExportPublic(Sm2PublicKey* pub) {
        UkTokenUse held;
        if (const uint32_t rc = held.Hold(token); rc != UKLR_OK) return rc;
        // The blob asks for a 256-bit key, and its x and y are written straight into pub.
        UkPubKeyBlob blob{256, pub->x, pub->y};
        uint32_t rc = uk_ExportPublicKey(token, kUkAlgSm2, &fid, &blob);
        if (rc != UKLR_OK) {
            uktrace::Write("---->uk_ExportPublicKey...\n");
            return rc;
        }
        pub->bits = 256;
        return UKLR_OK;
    }

    uint32_t PubEncrypt(const uint8_t* in, uint32_t n, uint8_t* out, uint32_t* outLen) override {
        Sm2PublicKey pub{};
        uint32_t rc = ExportPublic(&pub);
        if (rc != UKLR_OK) return rc;
        rc = SM2_Encrypt(&pub, in, n, out, outLen);
        if (rc != 0) {
            uktrace::Write("---->soft SM2 Enc Error .Code:");
            uktrace::WriteCode(rc);
            return UKLR_SOFT_CRYPT;
        }
        return UKLR_OK;
    }

    // Only a 32-byte digest is verified; s is the 64-byte signature, and the last parameter is not
    // used.
    uint32_t Verify(const uint8_t* data, uint32_t n, uint8_t* s, uint32_t*) override {
        if (n != 32) return UKLR_DATA_LENGTH;
        Sm2PublicKey pub{};
        uint32_t rc = ExportPublic(&pub);
        if (rc != UKLR_OK) return rc;
        rc = SM2_Verify(&pub, data, s);
        if (rc != 0) {
            uktrace::Write("---->soft SM2 Error .Code:");
            uktrace::WriteCode(rc);
            return UKLR_SOFT_CRYPT;
        }
        return UKLR_OK;
    }

    // 04 || x1 || y1 || C2 || C3 on the token.
    uint32_t TokenDecrypt(const uint8_t* c, uint32_t L, uint8_t* out, uint32_t* outLen) {
        // m is C2's length; PriDecrypt has checked that L exceeds the overhead and that m fits one
        // command.
        const uint32_t m = L - SM2_CIPHER_OVERHEAD;
        UkTokenUse held;
        if (const uint32_t rc = held.Hold(token); rc != UKLR_OK) return rc;
        uk_SelectAPPDF(token);
        uint32_t rc = SelectKey();
        // x1, y1, C2 and C3 go in four commands, P2 00 to 03, skipping the leading 04 byte; the
        // compute command follows.
        if (rc == UKLR_OK) rc = SendCommand(token, {0xB0, 0x55, 0x00, 0x00}, c + 1, 32);
        if (rc == UKLR_OK) rc = SendCommand(token, {0xB0, 0x55, 0x00, 0x01}, c + 33, 32);
        if (rc == UKLR_OK) rc = SendCommand(token, {0xB0, 0x55, 0x00, 0x02}, c + 65, m);
        if (rc == UKLR_OK) rc = SendCommand(token, {0xB0, 0x55, 0x00, 0x03}, c + 65 + m, 32);
        if (rc == UKLR_OK) rc = SendCommand(token, {0xB0, 0x55, 0x01, 0x00, 0x00});
        if (rc != UKLR_OK) return rc;
        // The fetch asks for m bytes. An answer longer than the room in outLen or than C2 is
        // refused before the copy.
        const uint8_t cmd[5] = {0xB0, 0x55, 0x02, 0x00, static_cast<uint8_t>(m)};
        UkAnswer ans;
        rc = uk_Transmit(token, cmd, sizeof cmd, &ans);
        if (rc == UKLR_OK && (ans.dataLen() > *outLen || ans.dataLen() > m)) rc = UKLR_DEV_RECV;
        if (rc == UKLR_OK) {
            std::memcpy(out, ans.data(), ans.dataLen());
            *outLen = ans.dataLen();
        }
        soft_wipe(ans.raw, sizeof ans.raw);
        if (rc != UKLR_OK) uktrace::Write("---->uk_dev_SendAPDUCmd ......\n");
        return rc;
    }

    uint32_t PriDecrypt(const uint8_t* in, uint32_t L, uint8_t* out, uint32_t* outLen) override {
        // C1 and C3 and at least one byte of C2, and a C2 that one command carries.
        if (L <= SM2_CIPHER_OVERHEAD || L - SM2_CIPHER_OVERHEAD > kMaxSm2C2 || in[0] != 0x04) {
            uktrace::Write("---->UKLR_DATA_LENGTH......\n");
            return UKLR_DATA_LENGTH;
        }
        const uint32_t m = L - SM2_CIPHER_OVERHEAD;
        // First read as C1 || C3 || C2: move C3 to the end.
        Secret c(L);
        std::memcpy(c.data(), in, 65);
        std::memcpy(c.data() + 65, in + 97, m);
        std::memcpy(c.data() + 65 + m, in + 65, 32);
        // room is reset before each try, since a failed try may have changed it; outLen is written
        // only on success.
        uint32_t room = *outLen;
        uint32_t rc = TokenDecrypt(c.data(), L, out, &room);
        if (rc == UKLR_OK) {
            *outLen = room;
            return rc;
        }
        room = *outLen;
        // If the reordered text fails, the input is tried as it stands, read as C1 || C2 || C3.
        rc = TokenDecrypt(in, L, out, &room);
        if (rc != UKLR_OK) {
            uktrace::Write("---->Decrypt err...\n");
            return rc;
        }
        *outLen = room;
        return UKLR_OK;
    }

    uint32_t Sign(uint32_t flag, const uint8_t* data, uint32_t n, uint8_t* s,
                  uint32_t* sigLen) override {
        // Flag 0 means data is already the 32-byte digest. Any other flag sends the message for
        // the token to hash with the default user ID.
        if (flag == 0 && n != 32) {
            uktrace::Write("---->UKLR_DATA_LENGTH......\n");
            return UKLR_DATA_LENGTH;
        }
        UkTokenUse held;
        if (const uint32_t rc = held.Hold(token); rc != UKLR_OK) return rc;
        uk_SelectAPPDF(token);
        uint32_t rc = UKLR_OK;
        if (flag == 0) {
            // Sm2SignOnToken selects the key file itself; fid.type is set to match what SelectKey
            // would set.
            fid.type = PrivateType();
            rc = Sm2SignOnToken(token, fid.index, data, s);
        } else {
            rc = SelectKey();
            if (rc == UKLR_OK)
                rc = SendCommand(token, {0xB0, 0x81, 0x00, 0x00}, kDefaultUserId, 16);
            if (rc == UKLR_OK) rc = SendPieces(token, 0x81, data, n);
            if (rc == UKLR_OK) rc = SendCommand(token, {0xB0, 0x81, 0x02, 0x00, 0x00});
            // r and s come in two 32-byte fetches, P2 00 and 01, which together form the 64-byte
            // signature.
            if (rc == UKLR_OK) rc = uk_FetchAnswer(token, 0x81, 0x03, 0x00, s, 32);
            if (rc == UKLR_OK) rc = uk_FetchAnswer(token, 0x81, 0x03, 0x01, s + 32, 32);
        }
        if (rc == UKLR_OK) *sigLen = 64;
        return rc;
    }

    uint32_t StartConfirm() override {
        // The confirmation sends the default user ID first, then FinishConfirm sends the message
        // in pieces and the command that starts the wait.
        return SendCommand(token, {0xB0, 0x59, 0x00, 0x00}, kDefaultUserId, 16);
    }
    uint32_t FinishConfirm() override {
        uint32_t rc =
            SendPieces(token, 0x59, message.data(), static_cast<uint32_t>(message.size()));
        if (rc == UKLR_OK) rc = SendCommand(token, {0xB0, 0x59, 0x02, 0x00, 0x00});
        return rc;
    }
    uint32_t Poll() override {
        // Each poll asks for 32 bytes. Only its result code is judged by Dialogue; the answer data
        // is not used.
        const uint8_t cmd[5] = {0xB0, 0x59, 0x03, 0x00, 0x20};
        UkAnswer ans;
        return uk_Transmit(token, cmd, sizeof cmd, &ans);
    }
    // Dialogue sends this only after the countdown has expired.
    uint32_t CancelConfirm() override { return SendCommand(token, {0xB0, 0x59, 0x04, 0x00}); }
    uint32_t FetchConfirmed() override {
        uint32_t rc = uk_FetchAnswer(token, 0x59, 0x03, 0x00, sig, 32);
        if (rc == UKLR_OK) rc = uk_FetchAnswer(token, 0x59, 0x03, 0x01, sig + 32, 32);
        return rc;
    }
};

// ---- RSA ----

struct CRSADevObj final : TokenKey {
    uint8_t sig[256] = {};
    // padding and k come from SetKey; k is the modulus length in bytes, 128 or 256.
    uint32_t padding = 0;
    uint32_t k = 0;
    ~CRSADevObj() override { soft_wipe(sig, sizeof sig); }
    uint8_t PrivateType() const override { return 0x03; }
    uint32_t SigLen() const override { return k; }
    const uint8_t* SigBuf() const override { return sig; }

    // Every RSA output is one k-byte block.
    uint32_t GetOutLen(uint32_t) const override { return k; }
    uint32_t GetAlgID() const override { return kUkAlgRsa; }
    uint32_t SetKey(UkTokenContext* t, uint32_t keyLen, uint32_t u, uint32_t pad,
                    const void* ref) override {
        // The command sequences know 1024- and 2048-bit keys only.
        if (keyLen != 128 && keyLen != 256) {
            uktrace::Write("---->UKLR_KEY_LENGTH......\n");
            return UKLR_KEY_LENGTH;
        }
        use = u;
        token = t;
        fid = *static_cast<const UkFid*>(ref);
        k = keyLen;
        padding = pad;
        return UKLR_OK;
    }

    // The raw private operation on a k-byte block.
    uint32_t PrivateRawLocked(const uint8_t* block, uint8_t* out) {
        UkTokenUse held;
        if (const uint32_t rc = held.Hold(token); rc != UKLR_OK) return rc;
        uk_SelectAPPDF(token);
        fid.type = PrivateType();
        return RsaPrivateOnToken(token, fid.index, k, block, out);
    }

    // The token's public key and the raw public operation in software.
    uint32_t PublicRaw(const uint8_t* in, uint8_t* out) {
        RsaPublicKey pub{};
        {
            UkTokenUse held;
            if (const uint32_t rc = held.Hold(token); rc != UKLR_OK) return rc;
            uk_SelectAPPDF(token);
            uint8_t modulus[256], exponent[256];
            UkPubKeyBlob blob{2048, modulus, exponent};
            uint32_t rc = uk_ExportPublicKey(token, kUkAlgRsa, &fid, &blob);
            if (rc != UKLR_OK) {
                uktrace::Write("---->uk_ExportPublicKey...\n");
                return rc;
            }
            // The token's key must have the length given to SetKey, or the public operation is
            // refused.
            if (blob.bits != 8 * k) return UKLR_SOFT_CRYPT;
            pub.bits = blob.bits;
            // Modulus and exponent are right-aligned in RSA_MAX_LEN-byte arrays; for k = 128 they
            // start at RSA_MAX_LEN - 128.
            std::memcpy(pub.modulus + RSA_MAX_LEN - k, modulus, k);
            std::memcpy(pub.exponent + RSA_MAX_LEN - k, exponent, k);
        }
        uint32_t got = 0;
        // The hold has ended before this software computation. A result other than exactly k bytes
        // counts as failure.
        uint32_t rc = soft_RSA_PublicEncrypt(out, &got, in, k, &pub);
        if (rc != 0 || got != k) {
            uktrace::Write("---->soft RSA Error .Code:");
            uktrace::WriteCode(rc);
            return UKLR_SOFT_CRYPT;
        }
        return UKLR_OK;
    }

    uint32_t PubEncrypt(const uint8_t* in, uint32_t n, uint8_t* out, uint32_t* outLen) override {
        Secret block(k);
        if (padding == kUkPadNone) {
            if (n != k) return UKLR_DATA_LENGTH;
            std::memcpy(block.data(), in, k);
        } else {
            // The PKCS #1 type 2 block 00 02 PS 00 M needs more than 11 bytes beyond M, so PS has
            // at least 9 bytes. Example with k = 128 and n = 100: ps = 25, the zero is at 27, and
            // M starts at 28.
            if (uint64_t{n} + 11 >= k) return UKLR_DATA_LENGTH;
            const uint32_t ps = k - n - 3;
            block.data()[0] = 0x00;
            block.data()[1] = 0x02;
            // PS is drawn at random, then every byte gets bit 0x02 set, so no PS byte is zero and
            // the separator stays the first zero after the header.
            if (RandGen_GetBytes(block.data() + 2, ps) != 0) return UKLR_SOFT_CRYPT;
            for (uint32_t i = 0; i < ps; ++i) block.data()[2 + i] |= 0x02;
            block.data()[2 + ps] = 0x00;
            std::memcpy(block.data() + 3 + ps, in, n);
        }
        uint32_t rc = PublicRaw(block.data(), out);
        if (rc == UKLR_OK) *outLen = k;
        return rc;
    }

    uint32_t PriDecrypt(const uint8_t* in, uint32_t n, uint8_t* out, uint32_t* outLen) override {
        if (n != k) return UKLR_DATA_LENGTH;
        Secret res(k);
        // The private operation runs on the token, and res is wiped when it goes.
        uint32_t rc = PrivateRawLocked(in, res.data());
        if (rc != UKLR_OK) return rc;
        uint32_t off = 0;
        // With padding, Pkcs1Content checks the block with type 02 and gives the offset where the
        // content starts. Without padding, the whole block is returned.
        if (padding != kUkPadNone && !Pkcs1Content(res.data(), k, 0x02, &off))
            return UKLR_SOFT_DECRYPT;
        // The room check follows the decryption because only then is the content length known.
        if (*outLen < k - off) return UKLR_BUFFER_TOO_SMALL;
        std::memcpy(out, res.data() + off, k - off);
        *outLen = k - off;
        return UKLR_OK;
    }

    uint32_t Sign(uint32_t flag, const uint8_t* data, uint32_t n, uint8_t* s,
                  uint32_t* sigLen) override {
        // A non-zero flag leaves hashing and padding to the token.
        if (flag != 0) return SignHashedOnToken(data, n, s, sigLen);
        Secret block(k);
        if (padding == kUkPadNone) {
            if (n != k) return UKLR_DATA_LENGTH;
            std::memcpy(block.data(), data, k);
        } else {
            // The type 1 block 00 01 FF..FF 00 D needs n + 11 ≤ k, so it has at least 8 FF bytes.
            // Example with k = 256 and n = 35: 218 FF bytes, the zero at 220, and D from 221.
            if (uint64_t{n} + 11 > k) return UKLR_DATA_LENGTH;
            block.data()[0] = 0x00;
            block.data()[1] = 0x01;
            std::memset(block.data() + 2, 0xFF, k - n - 3);
            block.data()[k - n - 1] = 0x00;
            std::memcpy(block.data() + k - n, data, n);
        }
        uint32_t rc = PrivateRawLocked(block.data(), s);
        if (rc == UKLR_OK) *sigLen = k;
        return rc;
    }

    uint32_t SignHashedOnToken(const uint8_t* data, uint32_t n, uint8_t* s, uint32_t* sigLen) {
        UkTokenUse held;
        if (const uint32_t rc = held.Hold(token); rc != UKLR_OK) return rc;
        uk_SelectAPPDF(token);
        uint32_t rc = SelectKey();
        // hashAlg goes into P2 of the first command.
        if (rc == UKLR_OK) rc = SendCommand(token, {0xB0, 0x80, 0x00, hashAlg, 0x00});
        if (rc == UKLR_OK) rc = SendPieces(token, 0x80, data, n);
        if (rc == UKLR_OK) rc = SendCommand(token, {0xB0, 0x80, 0x02, 0x00, 0x00});
        // The signature comes back in 128-byte halves; the second half is fetched only for a
        // 256-byte key.
        if (rc == UKLR_OK) rc = uk_FetchAnswer(token, 0x80, 0x03, 0x00, s, kPiece);
        if (rc == UKLR_OK && k == 256)
            rc = uk_FetchAnswer(token, 0x80, 0x03, 0x80, s + kPiece, kPiece);
        if (rc != UKLR_OK) {
            uktrace::Write("---->PriKeyRawWithHash ......\n");
            return rc;
        }
        *sigLen = k;
        return UKLR_OK;
    }

    uint32_t Verify(const uint8_t* in, uint32_t n, uint8_t* out, uint32_t* outLen) override {
        if (n != k) return UKLR_DATA_LENGTH;
        // out must hold k bytes before any work starts, as the content length is not yet known.
        if (*outLen < n) return UKLR_BUFFER_TOO_SMALL;
        Secret res(k);
        uint32_t rc = PublicRaw(in, res.data());
        if (rc != UKLR_OK) return rc;
        uint32_t off = 0;
        // With padding, Pkcs1Content checks the block with type 01, and only the content after the
        // header is returned.
        if (padding != kUkPadNone && !Pkcs1Content(res.data(), k, 0x01, &off))
            return UKLR_SOFT_DECRYPT;
        std::memcpy(out, res.data() + off, k - off);
        *outLen = k - off;
        return UKLR_OK;
    }

    uint32_t StartConfirm() override {
        // hashAlg goes into P2 here, as in SignHashedOnToken.
        return SendCommand(token, {0xB0, 0x40, 0x00, hashAlg, 0x00});
    }
    uint32_t FinishConfirm() override {
        uint32_t rc =
            SendPieces(token, 0x40, message.data(), static_cast<uint32_t>(message.size()));
        if (rc == UKLR_OK) rc = SendCommand(token, {0xB0, 0x40, 0x02, 0x00});
        return rc;
    }
    uint32_t Poll() override {
        // Each poll asks for 128 bytes; only its result code is judged.
        const uint8_t cmd[5] = {0xB0, 0x40, 0x03, 0x00, 0x80};
        UkAnswer ans;
        return uk_Transmit(token, cmd, sizeof cmd, &ans);
    }
    uint32_t CancelConfirm() override { return SendCommand(token, {0xB0, 0x40, 0x04, 0x00}); }
    uint32_t FetchConfirmed() override {
        // The signature is fetched in 128-byte halves; the second half is fetched only for a
        // 256-byte key.
        uint32_t rc = uk_FetchAnswer(token, 0x40, 0x03, 0x00, sig, kPiece);
        if (rc == UKLR_OK && k == 256)
            rc = uk_FetchAnswer(token, 0x40, 0x03, 0x80, sig + kPiece, kPiece);
        return rc;
    }
};

}  // namespace

// An unknown ID or a failed allocation gives nullptr; otherwise the caller owns the object.
CASymKeyObject* MakeTokenKeyObject(uint32_t algId) {
    if (algId == kUkAlgRsa) return new (std::nothrow) CRSADevObj;
    if (algId == kUkAlgSm2) return new (std::nothrow) CSM2DevObj;
    return nullptr;
}

}  // namespace ukkeys
