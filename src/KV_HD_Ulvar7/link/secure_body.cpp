// The secure-messaging body of class 0xB4 commands: [d][data][0x80 00..]
// enciphered with two-key triple DES (ECB) under the session key that
// SetTransKey fetched, and the enciphered answer data of a 5-byte command.
#include <cstring>

#include "KV_HD_Ulvar7/link/internal.h"
#include "KV_HD_Ulvar7/trace.h"
#include "common/crypto/des.h"
#include "common/crypto/soft_error.h"

using namespace uklr;

void Des3EcbEncrypt(const uint8_t key[16], const uint8_t* in, uint32_t n, uint8_t* out) {
    Des3Ctx c;
    if (des3key(&c, CIPHER_ENCRYPT, key, CIPHER_MODE_ECB, nullptr) != SOFT_OK ||
        des3_enc(&c, in, n, out) != SOFT_OK)
        std::memset(out, 0, n);  // whole blocks and a valid mode: not reached
    soft_wipe(&c, sizeof c);
}

void Des3EcbDecrypt(const uint8_t key[16], const uint8_t* in, uint32_t n, uint8_t* out) {
    Des3Ctx c;
    if (des3key(&c, CIPHER_DECRYPT, key, CIPHER_MODE_ECB, nullptr) != SOFT_OK ||
        des3_dec(&c, in, n, out) != SOFT_OK)
        std::memset(out, 0, n);
    soft_wipe(&c, sizeof c);
}

void ClearSessionKey(UkTokenContext* ctx) {
    soft_wipe(ctx->session_key, sizeof ctx->session_key);
    ctx->session_key_valid = false;
}

uint32_t GetCryptByte(UkTokenContext* ctx, const uint8_t* data, uint32_t d, uint8_t* out,
                      uint32_t* pOutLen) {
    // The body's length travels in one byte.
    if (d > kMaxSecureData) {
        uktrace::Write("---->UKLR_DATA_LENGTH \n");
        return UKLR_DATA_LENGTH;
    }
    const uint32_t n = (d + 1 + 7) / 8 * 8;
    if (*pOutLen < n) {
        uktrace::Write("---->UKLR_BUFFER_TOO_SMALL \n");
        return UKLR_BUFFER_TOO_SMALL;
    }
    uint8_t body[kMaxSecureData + 8] = {};
    body[0] = static_cast<uint8_t>(d);
    std::memcpy(body + 1, data, d);
    if ((d + 1) % 8 != 0) body[d + 1] = 0x80;
    Des3EcbEncrypt(ctx->session_key, body, n, out);
    soft_wipe(body, sizeof body);
    *pOutLen = n;
    return UKLR_OK;
}

uint32_t GetPlainByte(UkTokenContext* ctx, const uint8_t* body, uint32_t n, uint8_t* out,
                      uint32_t* pOutLen) {
    // An enciphered body is whole blocks, at least one, and fits our room.
    if (n == 0 || n % 8 != 0 || n > kMaxCommand) {
        *pOutLen = 0;
        uktrace::Write("---->UKLR_SOFT_DECRYPT \n");
        return UKLR_SOFT_DECRYPT;
    }
    uint8_t plain[kMaxCommand];
    Des3EcbDecrypt(ctx->session_key, body, n, plain);
    const uint32_t p = plain[0];
    bool ok = p + 1 <= n;
    if (ok && (p + 1) % 8 != 0) ok = plain[n - 1] == 0x00 || plain[n - 1] == 0x80;
    if (ok && p > *pOutLen) ok = false;
    if (!ok) {
        soft_wipe(plain, sizeof plain);
        *pOutLen = 0;
        uktrace::Write("---->UKLR_SOFT_DECRYPT \n");
        return UKLR_SOFT_DECRYPT;
    }
    std::memcpy(out, plain + 1, p);
    soft_wipe(plain, sizeof plain);
    *pOutLen = p;
    return UKLR_OK;
}
