// PIN, authentication and transport-key commands; device label and
// information.
//
// PINs travel under secure messaging (class 0xB4): the exchange enciphers
// the body with the session key that uk_dev_SetTransKey fetched. No PIN or
// key reaches a trace line; the buffers that held them are wiped.
#include <cstring>

#include "KV_HD_Ulvar7/link/internal.h"
#include "KV_HD_Ulvar7/trace.h"
#include "common/crypto/des.h"
#include "common/crypto/soft_error.h"

using namespace uklr;

namespace {

constexpr uint32_t kMaxPin = 16;
// Both label functions use this offset, and kLabelMax bounds the label text; their buffers add one
// byte for the terminating NUL.
constexpr uint32_t kLabelOffset = 0x0900;
constexpr uint32_t kLabelMax = 64;

// True for results whose upper half is 0x8000, which uk_GetRetryTimes takes as an answer from the
// token rather than a failure to reach it: 0x800063C2 counts, 0x0000000A does not.
bool IsStatus(uint32_t rc) { return (rc & 0xFFFF0000u) == 0x80000000u; }

// Login and ModifyPIN keep the tries left of the last wrong PIN.
uint32_t RetryBookkeeping(UkTokenContext* ctx, uint32_t rc) {
    // Success clears the remembered count, so a later fallback in uk_GetRetryTimes does not report
    // tries left over from an earlier wrong PIN.
    if (rc == UKLR_OK) {
        ctx->last_retry_count = 0;
        return UKLR_OK;
    }
    // Results 0x800063C0..0x800063CF carry the tries left in the low four bits: 0x800063C3 stores
    // 3 and is returned unchanged, while 0x800063C0 stores 0 and becomes CardStatusCode(0x6983).
    // Any other failure leaves the count as it was.
    if ((rc & 0xFFFFFFF0u) == 0x800063C0u) {
        ctx->last_retry_count = static_cast<uint8_t>(rc & 0x0F);
        if (ctx->last_retry_count == 0) return CardStatusCode(0x6983);
    }
    return rc;
}

// One 8-byte block under the key of an external authentication.
uint32_t EncipherChallenge(const uint8_t* key, uint32_t keyLen, const uint8_t in[8],
                           uint8_t out[8]) {
    // The key length picks the cipher. 16 bytes go to Des3EcbEncrypt, whose result is not checked,
    // and 24 bytes take three-key DES3. Any other length (the caller guarantees at least 8) takes
    // single DES. The cipher contexts are wiped on both library paths, and a library error becomes
    // UKLR_SOFT_CRYPT.
    uint32_t rc;
    if (keyLen == 16) {
        Des3EcbEncrypt(key, in, 8, out);
        return UKLR_OK;
    }
    if (keyLen == 24) {
        Des3Ctx c;
        rc = des3key3(&c, CIPHER_ENCRYPT, key, CIPHER_MODE_ECB, nullptr);
        if (rc == SOFT_OK) rc = des3_enc(&c, in, 8, out);
        soft_wipe(&c, sizeof c);
    } else {
        DesCtx c;
        rc = soft_deskey(&c, CIPHER_ENCRYPT, key, CIPHER_MODE_ECB, nullptr);
        if (rc == SOFT_OK) rc = soft_des_enc(&c, in, 8, out);
        soft_wipe(&c, sizeof c);
    }
    return rc == SOFT_OK ? UKLR_OK : UKLR_SOFT_CRYPT;
}

// A PIN command under secure messaging: B4 ins 00 pinId n PIN.
uint32_t SendPin(UkTokenContext* ctx, uint8_t ins, uint8_t pinId, const uint8_t* pin, uint32_t n) {
    // Rejecting 0 and anything over 16 keeps the copy inside cmd. A 6-byte PIN gives the header B4
    // ins 00 pinId 06 and an 11-byte command.
    if (n == 0 || n > kMaxPin) {
        uktrace::Write("---->UKLR_PARAM_VALUE......\n");
        return UKLR_PARAM_VALUE;
    }
    uint8_t cmd[5 + kMaxPin];
    // The guard holds cmd and its size, so the buffer that held the PIN is wiped when the guard
    // leaves scope, on every return below.
    UkWipeOnExit wipe{cmd, sizeof cmd};
    const uint8_t head[5] = {0xB4, ins, 0x00, pinId, static_cast<uint8_t>(n)};
    std::memcpy(cmd, head, 5);
    std::memcpy(cmd + 5, pin, n);
    UkAnswer ans;
    // Only the transmit result is returned; the answer body is dropped.
    return uk_Transmit(ctx, cmd, 5 + n, &ans);
}

}  // namespace

uint32_t uk_CreatePIN(UkTokenContext* ctx, const uint8_t* attrs, const uint8_t* pin, uint32_t n) {
    if (n == 0 || n > kMaxPin) {
        uktrace::Write("---->UKLR_PARAM_VALUE......\n");
        return UKLR_PARAM_VALUE;
    }
    // The header is B0 E0 01 attrs[1], followed by the 7 bytes at attrs+8 and then the PIN, so
    // attrs must hold at least 15 bytes. An 8-byte PIN gives Lc 15 and 20 bytes sent. The class is
    // B0, not the B4 of SendPin.
    uint8_t cmd[5 + 7 + kMaxPin];
    UkWipeOnExit wipe{cmd, sizeof cmd};
    cmd[0] = 0xB0;
    cmd[1] = 0xE0;
    cmd[2] = 0x01;
    cmd[3] = attrs[1];
    cmd[4] = static_cast<uint8_t>(n + 7);
    std::memcpy(cmd + 5, attrs + 8, 7);
    std::memcpy(cmd + 12, pin, n);
    UkAnswer ans;
    uint32_t rc = uk_Transmit(ctx, cmd, 12 + n, &ans);
    if (rc != UKLR_OK) uktrace::Write("---->uk_dev_SendAPDUCmd ......\n");
    return rc;
}

uint32_t uk_Login(UkTokenContext* ctx, uint8_t pinId, const uint8_t* pin, uint32_t n) {
    // Instruction 0x20 goes through RetryBookkeeping, so a wrong PIN updates last_retry_count.
    const uint32_t rc = RetryBookkeeping(ctx, SendPin(ctx, 0x20, pinId, pin, n));
    // Key files the token kept for want of this PIN are erased at the next
    // store access.
    if (rc == UKLR_OK && ctx->store_keys_wait) ctx->store_seen = kStoreNotSeen;
    return rc;
}

uint32_t uk_ModifyPIN(UkTokenContext* ctx, uint8_t pinId, const uint8_t* oldPin, uint32_t oldLen,
                      const uint8_t* newPin, uint32_t newLen) {
    if (oldLen == 0 || oldLen > kMaxPin || newLen == 0 || newLen > kMaxPin) {
        uktrace::Write("---->UKLR_PARAM_VALUE......\n");
        return UKLR_PARAM_VALUE;
    }
    // The body is the old PIN's length byte, the old PIN and then the new PIN, hence Lc = oldLen +
    // newLen + 1. Old 6 and new 8 give Lc 15 and 20 bytes sent; cmd holds the 38-byte maximum.
    uint8_t cmd[6 + 2 * kMaxPin];
    UkWipeOnExit wipe{cmd, sizeof cmd};
    const uint8_t head[6] = {0xB4,
                             0x21,
                             0x00,
                             pinId,
                             static_cast<uint8_t>(oldLen + newLen + 1),
                             static_cast<uint8_t>(oldLen)};
    std::memcpy(cmd, head, 6);
    std::memcpy(cmd + 6, oldPin, oldLen);
    std::memcpy(cmd + 6 + oldLen, newPin, newLen);
    UkAnswer ans;
    return RetryBookkeeping(ctx, uk_Transmit(ctx, cmd, 6 + oldLen + newLen, &ans));
}

uint32_t uk_ReSetPIN(UkTokenContext* ctx, uint8_t pinId, const uint8_t* pin, uint32_t n) {
    // Instruction 0x22 through SendPin; unlike Login and ModifyPIN, the result skips
    // RetryBookkeeping, so last_retry_count is left as it was.
    return SendPin(ctx, 0x22, pinId, pin, n);
}

uint32_t uk_GetRetryTimes(UkTokenContext* ctx, uint8_t pinId, uint32_t* pResult) {
    // P1 0 asks for the tries left as one byte.
    const uint8_t tries_cmd[5] = {0xB0, 0x25, 0x00, pinId, 0x01};
    UkAnswer ans;
    uint32_t rc = uk_Transmit(ctx, tries_cmd, sizeof tries_cmd, &ans);
    if (rc != UKLR_OK) {
        uktrace::Write("---->uk_dev_SendAPDUCmd ......\n");
        // The token answered but would not tell: the last count we saw stands.
        // A token that did not answer at all is a failure.
        if (!IsStatus(rc)) return rc;
        *pResult = ctx->last_retry_count;
        return UKLR_OK;
    }
    if (ans.dataLen() != 1) return UKLR_DEV_RECV;
    const uint32_t tries = ans.data()[0];
    // P1 1 asks for a second one-byte value; any value but 1 sets bit 24 of the result. Tries 5
    // with a second byte 0 give 0x01000005, and with a second byte 1 give 5. A failure here
    // returns its code without the fallback above.
    const uint8_t changed_cmd[5] = {0xB0, 0x25, 0x01, pinId, 0x01};
    rc = uk_Transmit(ctx, changed_cmd, sizeof changed_cmd, &ans);
    if (rc != UKLR_OK) return rc;
    if (ans.dataLen() != 1) return UKLR_DEV_RECV;
    *pResult = tries | (ans.data()[0] != 1 ? (1u << 24) : 0u);
    return UKLR_OK;
}

uint32_t uk_ExterAuth(UkTokenContext* ctx, uint8_t keyId, const uint8_t* key, uint32_t keyLen) {
    // At least 8 key bytes are needed by the single-DES path of EncipherChallenge.
    if (keyLen < 8) {
        uktrace::Debug("---->UKLR_PARAM_VALUE......\n");
        return UKLR_PARAM_VALUE;
    }
    // Fetches an 8-byte challenge; an answer of any other length is UKLR_DEV_RECV.
    const uint8_t challenge_cmd[5] = {0xB0, 0x84, 0x00, 0x00, 0x08};
    UkAnswer ans;
    uint32_t rc = uk_Transmit(ctx, challenge_cmd, sizeof challenge_cmd, &ans);
    if (rc != UKLR_OK) {
        uktrace::Debug("---->uk_dev_SendAPDUCmd ......\n");
        return rc;
    }
    if (ans.dataLen() != 8) {
        uktrace::Debug("---->challenge length\n");
        return UKLR_DEV_RECV;
    }
    // The header is B0 82 00 keyId 08; EncipherChallenge writes the enciphered challenge into
    // bytes 5..12.
    uint8_t cmd[13] = {0xB0, 0x82, 0x00, keyId, 0x08};
    rc = EncipherChallenge(key, keyLen, ans.data(), cmd + 5);
    if (rc != UKLR_OK) return rc;
    rc = uk_Transmit(ctx, cmd, sizeof cmd, &ans);
    if (rc != UKLR_OK) uktrace::Debug("---->uk_dev_SendAPDUCmd ......\n");
    return rc;
}

uint32_t uk_dev_SetTransKey(UkTokenContext* ctx, uint8_t keyId, const uint8_t* key,
                            uint32_t keyLen) {
    // Whatever happens, the key of an earlier session is not used again.
    ClearSessionKey(ctx);
    // The minimum here is 16 bytes, so 8-byte keys that uk_ExterAuth alone would take are refused.
    // On any early return the session key stays cleared and session_key_valid is not set.
    if (keyLen < 16) {
        uktrace::Write("---->UKLR_PARAM_VALUE......\n");
        return UKLR_PARAM_VALUE;
    }
    uint32_t rc = uk_ExterAuth(ctx, keyId, key, keyLen);
    if (rc != UKLR_OK) {
        uktrace::Write("---->uk_ExterAuth \n");
        return rc;
    }
    // After external authentication with the same key, fetches a 16-byte enciphered session key.
    const uint8_t cmd[5] = {0xB0, 0x91, 0x00, 0x00, 0x10};
    UkAnswer ans;
    rc = uk_Transmit(ctx, cmd, sizeof cmd, &ans);
    if (rc != UKLR_OK) {
        uktrace::Debug("---->uk_dev_SendAPDUCmd \n");
        return rc;
    }
    if (ans.dataLen() != 16) {
        // The answer buffer is wiped on both the short-answer and the success path, so no
        // session-key bytes stay in ans.
        soft_wipe(ans.raw, sizeof ans.raw);
        uktrace::Write("---->session key length \n");
        return UKLR_DEV_RECV;
    }
    // Des3EcbDecrypt under the caller's key turns the 16 answer bytes into the session key;
    // session_key_valid is set only afterwards, as the last step.
    Des3EcbDecrypt(key, ans.data(), 16, ctx->session_key);
    soft_wipe(ans.raw, sizeof ans.raw);
    ctx->session_key_valid = true;
    return UKLR_OK;
}

uint32_t uk_ReadDeviceId(UkTokenContext* ctx, uint8_t id[8]) {
    const uint8_t cmd[5] = {0xB0, 0x93, 0x00, 0x00, 0x08};
    UkAnswer ans;
    uint32_t rc = uk_Transmit(ctx, cmd, sizeof cmd, &ans);
    if (rc != UKLR_OK) return rc;
    // Exactly 8 bytes are accepted; the caller's id is left untouched on failure.
    if (ans.dataLen() != 8) return UKLR_DEV_RECV;
    std::memcpy(id, ans.data(), 8);
    return UKLR_OK;
}

uint32_t uk_dev_GetDevLabel(UkTokenContext* ctx, char* label, uint32_t* pLen) {
    uint32_t rc = uk_SelectFid(ctx, 0x05, 0x09);
    if (rc != UKLR_OK) {
        uktrace::Write("---->uk_dev_SendAPDUCmd \n");
        uktrace::Write("---->uk_SelectFile \n");
        return rc;
    }
    // The buffer is zero-filled with one byte to spare, so the text is NUL-terminated even when
    // all 64 bytes are label.
    char text[kLabelMax + 1] = {};
    uint32_t len = kLabelMax;
    rc = uk_ReadFile(ctx, kLabelOffset, reinterpret_cast<uint8_t*>(text), &len);
    if (rc != UKLR_OK) {
        uktrace::Write("---->ReadFile \n");
        return rc;
    }
    const uint32_t n = static_cast<uint32_t>(std::strlen(text));
    // On entry, *pLen is the room in label, counting the NUL: a 3-character label needs at least
    // 4. On success it becomes the length without the NUL.
    if (*pLen <= n) {
        uktrace::Write("---->UKLR_BUFFER_TOO_SMALL \n");
        return UKLR_BUFFER_TOO_SMALL;
    }
    std::memcpy(label, text, n + 1);
    *pLen = n;
    return UKLR_OK;
}

uint32_t uk_dev_SetDevLabel(UkTokenContext* ctx, const char* label, uint32_t len) {
    uint32_t rc = uk_SelectFid(ctx, 0x05, 0x09);
    if (rc != UKLR_OK) {
        uktrace::Write("---->uk_dev_SendAPDUCmd \n");
        uktrace::Write("---->uk_SelectFile \n");
        return rc;
    }
    // Longer labels are cut to 64 bytes, and the zeroed buffer supplies the NUL: len 70 writes 65
    // bytes, len 3 writes 4.
    const uint32_t n = len < kLabelMax ? len : kLabelMax;
    uint8_t text[kLabelMax + 1] = {};
    std::memcpy(text, label, n);
    rc = uk_WriteFile(ctx, kLabelOffset, text, n + 1);
    if (rc != UKLR_OK) uktrace::Write("---->WriteFile \n");
    return rc;
}

uint32_t uk_dev_GetDevInfo(UkTokenContext* ctx, UkDevInfo* info) {
    // flags selects what to fetch: 0x01 device id, 0x02 serial, 0x04 version, 0x10 capability. An
    // empty request is refused. The parts run in that order, and the first failure returns,
    // leaving earlier fields filled.
    if (info->flags == 0) {
        uktrace::Write("---->UKLR_PARAM_VALUE \n");
        return UKLR_PARAM_VALUE;
    }
    UkAnswer ans;
    uint32_t rc;
    if (info->flags & 0x01) {
        rc = uk_ReadDeviceId(ctx, info->devId);
        if (rc != UKLR_OK) {
            uktrace::Write("---->device identifier \n");
            return rc;
        }
        info->devIdLen = 8;
    }
    if (info->flags & 0x02) {
        const uint8_t cmd[5] = {0xB0, 0x61, 0x00, 0x00, 0x30};
        rc = uk_Transmit(ctx, cmd, sizeof cmd, &ans);
        if (rc != UKLR_OK) {
            uktrace::Write("---->serial number \n");
            return rc;
        }
        // The text up to its first NUL, cut to the field.
        uint32_t n = 0;
        while (n < ans.dataLen() && n < sizeof info->serial && ans.data()[n] != 0) ++n;
        // The whole field is zeroed before the copy, so bytes past n stay zero.
        std::memset(info->serial, 0, sizeof info->serial);
        std::memcpy(info->serial, ans.data(), n);
        info->serialLen = n;
    }
    // The version word: four bytes in ans.
    auto readVersion = [&] {
        const uint8_t cmd[5] = {0xB0, 0x62, 0x00, 0x00, 0x04};
        uint32_t r = uk_Transmit(ctx, cmd, sizeof cmd, &ans);
        // A 4-byte answer is required; on success the word stays in the shared ans for the caller
        // to copy.
        if (r == UKLR_OK && ans.dataLen() != 4) r = UKLR_DEV_RECV;
        if (r != UKLR_OK) uktrace::Write("---->version word \n");
        return r;
    };
    if (info->flags & 0x04) {
        rc = readVersion();
        if (rc != UKLR_OK) return rc;
        std::memcpy(info->version, ans.data(), 4);
    }
    // Bit 0x08 is always cleared in the caller's flags, whatever was asked.
    info->flags &= static_cast<BYTE>(~0x08);
    if (info->flags & 0x10) {
        info->capability = 0;
        // The version word is fetched again even when 0x04 already read it. Bit 0x80 of its third
        // byte adds 0x5000000, and bit 0 is always set: a byte of 0x81 gives 0x5000001, and 0x01
        // gives 1.
        rc = readVersion();
        if (rc != UKLR_OK) return rc;
        if (ans.data()[2] & 0x80) info->capability = 0x5000000;
        info->capability |= 1;
    }
    return UKLR_OK;
}
