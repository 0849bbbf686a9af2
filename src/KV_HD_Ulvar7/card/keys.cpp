// Key commands: the algorithm table, random numbers from the token, key-pair
// generation, private-key import (under secure messaging) and public-key
// export and import. Key files: RSA public 02 xx, RSA private 03 xx, SM2
// public 11 xx, SM2 private 12 xx; only the index byte of a given
// identifier is used.
#include <algorithm>
#include <cstring>

#include "KV_HD_Ulvar7/link/internal.h"
#include "KV_HD_Ulvar7/trace.h"
#include "common/crypto/soft_error.h"
#include "platform/random.h"

using namespace uklr;

namespace {

// Serves key commands for the token. A static table answers algorithm queries, and random bytes
// are fetched eight at a time. Key-pair generation, import, export and erasure each select a key
// file through uk_SelectFid, then send one or more commands through uk_Transmit or uk_FetchAnswer.
// Each RSA transfer begins with a two-byte big-endian length, and the value then crosses in
// 128-byte pieces whose offset rides in P2; SM2 coordinates and scalars go as single 32-byte
// blocks. Every path stops at the first failing code, traces it and returns it, and the stack
// buffers that held key bytes or random bytes are wiped before return.
const UkAlgInfo kAlgTable[] = {
    {1, 0xC0, {0, 0}, 256, 128},                              // RSA
    {2, 0xC3, {0, 0}, 8, 8},                                  // DES
    {4, 0xC3, {0, 0}, 24, 16},                                // 3DES
    {5, 0xC3, {0, 0}, 32, 16},                                // AES
    {8, 0xC0, {0, 0}, 0, 0},                                  // MD5
    {9, 0xC0, {0, 0}, 0, 0},                                  // SHA-1
    {10, 0xC0, {0, 0}, 0, 0},                                 // SHA-256
    {13, 0x80, {0, 0}, 8, 8},    {14, 0xC0, {0, 0}, 32, 32},  // SM2
    {15, 0xC0, {0, 0}, 0, 0},                                 // SM3
    {17, 0xC0, {0, 0}, 16, 16},                               // SM4
};
// Eleven rows, so uk_EnumAlg reports 11 identifiers, in table order.
constexpr uint32_t kAlgCount = sizeof kAlgTable / sizeof kAlgTable[0];

constexpr uint32_t kHalf = 128;  // RSA values travel in pieces of 128 bytes

// The type byte picks the key-file family and index the file within it. A failure is only traced
// here; the code goes back to the caller unchanged, and each caller stops on it.
uint32_t SelectKeyFile(UkTokenContext* ctx, uint8_t type, uint8_t index) {
    uint32_t rc = uk_SelectFid(ctx, type, index);
    if (rc != UKLR_OK) {
        uktrace::Write("---->uk_dev_SendAPDUCmd \n");
        uktrace::Write("---->uk_SelectFile(KEYFID)......\n");
    }
    return rc;
}

// A command with a data part: [B0|B4][ins][p1][p2][n][data].
uint32_t SendWithData(UkTokenContext* ctx, uint8_t cla, uint8_t ins, uint8_t p1, uint8_t p2,
                      const uint8_t* data, uint32_t n, const char* fail_line) {
    // Five header bytes plus the largest one-byte Lc. Callers must keep n at 255 or less: Lc is n
    // cast to a byte, so n = 128 gives Lc 0x80.
    uint8_t cmd[5 + 255];
    // The data part can be a private exponent or scalar, so the copy is cleared on every return
    // path.
    UkWipeOnExit wipe{cmd, sizeof cmd};
    const uint8_t head[5] = {cla, ins, p1, p2, static_cast<uint8_t>(n)};
    std::memcpy(cmd, head, 5);
    std::memcpy(cmd + 5, data, n);
    // The answer body is not used; only the status code decides success.
    UkAnswer ans;
    uint32_t rc = uk_Transmit(ctx, cmd, 5 + n, &ans);
    if (rc != UKLR_OK) uktrace::Write(fail_line);
    return rc;
}

// An RSA value in pieces of 128 bytes; P2 carries the piece's offset.
uint32_t SendInPieces(UkTokenContext* ctx, uint8_t cla, uint8_t ins, uint8_t p1,
                      const uint8_t* value, uint32_t m, const char* fail_line) {
    uint32_t rc = UKLR_OK;
    // Each piece sends a full 128 bytes, so m must be a multiple of 128. For m = 256 the loop
    // sends P2 = 0x00 and then P2 = 0x80; for m = 128 it sends one command. The first failure ends
    // the loop.
    for (uint32_t part = 0; rc == UKLR_OK && part < m; part += kHalf)
        rc = SendWithData(ctx, cla, ins, p1, static_cast<uint8_t>(part), value + part, kHalf,
                          fail_line);
    return rc;
}

// Selects the RSA key file an import goes to; keys of 1024 and 2048 bits only.
uint32_t PrepareRsaImport(UkTokenContext* ctx, uint8_t type, uint8_t index, uint32_t bits) {
    // The file is selected before the size check, so a rejected size still returns with that file
    // selected.
    uint32_t rc = SelectKeyFile(ctx, type, index);
    if (rc != UKLR_OK) return rc;
    if (bits != 1024 && bits != 2048) {
        uktrace::Write("---->UKLR_KEY_TYPE_SUPPORT ......\n");
        return UKLR_KEY_TYPE_SUPPORT;
    }
    return UKLR_OK;
}

}  // namespace

uint32_t uk_EnumAlg(uint32_t* algIds, uint32_t* pCount) {
    // A null buffer is a count query: only *pCount is filled.
    if (algIds == nullptr) {
        *pCount = kAlgCount;
        return UKLR_OK;
    }
    // *pCount is the capacity on entry and the number written on return.
    if (*pCount < kAlgCount) {
        uktrace::Write("---->UKLR_BUFFER_TOO_SMALL ......\n");
        return UKLR_BUFFER_TOO_SMALL;
    }
    for (uint32_t i = 0; i < kAlgCount; ++i) algIds[i] = kAlgTable[i].algId;
    *pCount = kAlgCount;
    return UKLR_OK;
}

uint32_t uk_GetAlgInfo(uint32_t algId, UkAlgInfo* info) {
    // The first row whose algId matches is copied; an unknown identifier gets UKLR_ALG_SUPPORT.
    // Only four fields are copied, so the table's {0, 0} member is not.
    for (const UkAlgInfo& row : kAlgTable) {
        if (row.algId != algId) continue;
        info->algId = row.algId;
        info->flags = row.flags;
        info->maxKeyLen = row.maxKeyLen;
        info->minKeyLen = row.minKeyLen;
        return UKLR_OK;
    }
    return UKLR_ALG_SUPPORT;
}

uint32_t uk_TokenGenRandom(UkTokenContext* ctx, uint8_t* buf, uint32_t len) {
    // Each fetch yields eight bytes, and the last one is cut to what remains. For len = 20, three
    // fetches copy 8, 8 and 4 bytes; for len = 0, nothing is fetched.
    for (uint32_t done = 0; done < len; done += 8) {
        uint8_t block[8];
        uint32_t rc = uk_FetchAnswer(ctx, 0x84, 0x00, 0x00, block, 8);
        if (rc != UKLR_OK) return rc;
        std::memcpy(buf + done, block, std::min<uint32_t>(8, len - done));
        // The stack copy of random bytes is cleared after each block.
        soft_wipe(block, sizeof block);
    }
    return UKLR_OK;
}

uint32_t uk_GenerateKeyPair(UkTokenContext* ctx, uint32_t algId, uint32_t bits, const UkFid* pubFid,
                            const UkFid* priFid) {
    // Both algorithms address the private file by its index. pubFid is used only by the SM2
    // read-back.
    const uint8_t i = priFid->index;
    if (algId == kUkAlgRsa) {
        if (bits != 1024 && bits != 2048) {
            uktrace::Write("---->UKLR_PARAM_VALUE ......\n");
            return UKLR_PARAM_VALUE;
        }
        const uint8_t exponent[4] = {0x00, 0x01, 0x00, 0x01};
        // P1 selects the size (0 for 1024 bits, 1 for 2048), P2 carries the private file index,
        // and the data part is four fixed exponent bytes.
        return SendWithData(ctx, 0xB0, 0x34, bits == 1024 ? 0 : 1, i, exponent, 4,
                            "---->uk_dev_SendAPDUCmd ......\n");
    }
    if (algId != kUkAlgSm2) {
        uktrace::Write("---->UKLR_PARAM_VALUE ......\n");
        return UKLR_PARAM_VALUE;
    }
    // A key whose x or y begins with a zero byte is made again; a token that
    // keeps giving such keys is given up on.
    for (int attempt = 0; attempt < kSm2GenerateTries; ++attempt) {
        // Generation carries no data part: a four-byte command whose P2 is the private file index.
        const uint8_t cmd[4] = {0xB0, 0x50, 0x00, i};
        UkAnswer ans;
        uint32_t rc = uk_Transmit(ctx, cmd, sizeof cmd, &ans);
        if (rc != UKLR_OK) {
            uktrace::Write("---->uk_dev_SendAPDUCmd ......\n");
            return rc;
        }
        uint8_t x[32], y[32];
        UkPubKeyBlob pub{256, x, y};
        // The new point is read back from pubFid into two 32-byte stack buffers, the size the SM2
        // export fetches.
        rc = uk_ExportPublicKey(ctx, kUkAlgSm2, pubFid, &pub);
        if (rc != UKLR_OK) {
            uktrace::Write("---->uk_ExportPublicKey ......\n");
            return rc;
        }
        if (x[0] != 0 && y[0] != 0) return UKLR_OK;
        uktrace::Debug("GenSM2Key  is not safe");
    }
    uktrace::Write("---->GenSM2Key gave up \n");
    // After kSm2GenerateTries rejected keys, the last one generated stays on the token and
    // UKLR_DEV_RECV is returned.
    return UKLR_DEV_RECV;
}

uint32_t uk_ImportPrivateKey(UkTokenContext* ctx, uint32_t algId, const UkFid* fid,
                             const UkPriKeyBlob* key) {
    const uint8_t i = fid->index;
    if (algId == kUkAlgRsa) {
        uint32_t rc = PrepareRsaImport(ctx, 0x03, i, key->bits);
        if (rc != UKLR_OK) return rc;
        if (key->modulus == nullptr || key->privateExponent == nullptr) return UKLR_PARAM_VALUE;
        // For example, 2048 bits gives m = 256 and the length bytes {0x01, 0x00}; 1024 bits gives
        // m = 128 and {0x00, 0x80}.
        const uint32_t m = key->bits / 8;
        const char* fail = "---->uk_dev_SendAPDUCmd(n) ......\n";
        const uint8_t len[2] = {static_cast<uint8_t>(m >> 8), static_cast<uint8_t>(m)};
        // The length command must come first. The private exponent then follows under P1 = 1 and
        // the modulus under P1 = 2, both in 128-byte pieces.
        rc = SendWithData(ctx, 0xB4, 0x31, 0x00, 0x00, len, 2, fail);
        if (rc == UKLR_OK) rc = SendInPieces(ctx, 0xB4, 0x31, 0x01, key->privateExponent, m, fail);
        if (rc == UKLR_OK) rc = SendInPieces(ctx, 0xB4, 0x31, 0x02, key->modulus, m, fail);
        return rc;
    }
    if (algId == kUkAlgSm2) {
        uint32_t rc = SelectKeyFile(ctx, 0x12, i);
        if (rc != UKLR_OK) return rc;
        if (key->modulus == nullptr) return UKLR_PARAM_VALUE;
        // The SM2 private scalar is carried in the modulus field, and exactly 32 bytes are sent.
        return SendWithData(ctx, 0xB4, 0x52, 0x01, 0x00, key->modulus, 32,
                            "---->uk_dev_SendAPDUCmd ......\n");
    }
    uktrace::Write("---->UKLR_KEY_TYPE_SUPPORT ......\n");
    return UKLR_KEY_TYPE_SUPPORT;
}

uint32_t uk_ExportPublicKey(UkTokenContext* ctx, uint32_t algId, const UkFid* fid,
                            UkPubKeyBlob* key) {
    const uint8_t i = fid->index;
    if (algId == kUkAlgRsa) {
        uint32_t rc = SelectKeyFile(ctx, 0x02, i);
        if (rc != UKLR_OK) return rc;
        if (key->modulusOrX == nullptr || key->exponentOrY == nullptr) return UKLR_PARAM_VALUE;
        uint8_t len[2];
        // P1 = 0 asks for the stored value length, and the two answer bytes are big-endian.
        rc = uk_FetchAnswer(ctx, 0x35, 0x00, 0x00, len, 2);
        if (rc != UKLR_OK) return rc;
        // For example, answer bytes {0x01, 0x00} give m = 256, which is a 2048-bit key.
        const uint32_t m = (uint32_t{len[0]} << 8) | len[1];
        if (m != 128 && m != 256) {
            uktrace::Write("---->UKLR_KEY_TYPE_SUPPORT ......\n");
            return UKLR_KEY_TYPE_SUPPORT;
        }
        // key->bits is the caller's buffer capacity in bits on entry. A caller passing 1024 for a
        // token key with m = 256 gets UKLR_BUFFER_TOO_SMALL before anything is read.
        if (key->bits < 8 * m) {
            uktrace::Write("---->UKLR_BUFFER_TOO_SMALL ......\n");
            return UKLR_BUFFER_TOO_SMALL;
        }
        for (uint32_t part = 0; part < m; part += kHalf) {
            rc = uk_FetchAnswer(ctx, 0x35, 0x02, static_cast<uint8_t>(part), key->modulusOrX + part,
                                kHalf);
            if (rc != UKLR_OK) return rc;
        }
        // The exponent is not read from the token. It is rebuilt as m bytes ending in 01 00 01,
        // the same trailing bytes as the fixed exponent that generation and import send.
        std::memset(key->exponentOrY, 0, m);
        key->exponentOrY[m - 3] = 0x01;
        key->exponentOrY[m - 2] = 0x00;
        key->exponentOrY[m - 1] = 0x01;
        // On success key->bits holds the actual key size.
        key->bits = 8 * m;
        return UKLR_OK;
    }
    if (algId == kUkAlgSm2) {
        uint32_t rc = SelectKeyFile(ctx, 0x11, i);
        if (rc != UKLR_OK) return rc;
        if (key->modulusOrX == nullptr || key->exponentOrY == nullptr) return UKLR_PARAM_VALUE;
        // x comes under P1 = 1 and y under P1 = 2, 32 bytes each. The incoming key->bits is not
        // checked on this path, so both buffers must already hold 32 bytes.
        rc = uk_FetchAnswer(ctx, 0x53, 0x01, 0x00, key->modulusOrX, 32);
        if (rc == UKLR_OK) rc = uk_FetchAnswer(ctx, 0x53, 0x02, 0x00, key->exponentOrY, 32);
        if (rc != UKLR_OK) return rc;
        key->bits = 256;
        return UKLR_OK;
    }
    uktrace::Write("---->UKLR_KEY_TYPE_SUPPORT ......\n");
    return UKLR_KEY_TYPE_SUPPORT;
}

uint32_t uk_ImportPublicKey(UkTokenContext* ctx, uint32_t algId, const UkFid* fid,
                            const UkPubKeyBlob* key) {
    const uint8_t i = fid->index;
    if (algId == kUkAlgRsa) {
        uint32_t rc = PrepareRsaImport(ctx, 0x02, i, key->bits);
        if (rc != UKLR_OK) return rc;
        if (key->modulusOrX == nullptr) return UKLR_PARAM_VALUE;
        const uint32_t m = key->bits / 8;
        const char* fail = "---->uk_dev_SendAPDUCmd(n) ......\n";
        const uint8_t len[2] = {static_cast<uint8_t>(m >> 8), static_cast<uint8_t>(m)};
        // The caller's exponentOrY is ignored for RSA; these fixed bytes are always sent in its
        // place.
        const uint8_t exponent[4] = {0x00, 0x01, 0x00, 0x01};
        // The order is length, then exponent under P1 = 1, then modulus in pieces under P1 = 2.
        rc = SendWithData(ctx, 0xB0, 0x30, 0x00, 0x00, len, 2, fail);
        if (rc == UKLR_OK) rc = SendWithData(ctx, 0xB0, 0x30, 0x01, 0x00, exponent, 4, fail);
        if (rc == UKLR_OK) rc = SendInPieces(ctx, 0xB0, 0x30, 0x02, key->modulusOrX, m, fail);
        return rc;
    }
    if (algId == kUkAlgSm2) {
        uint32_t rc = SelectKeyFile(ctx, 0x11, i);
        if (rc != UKLR_OK) return rc;
        if (key->modulusOrX == nullptr || key->exponentOrY == nullptr) return UKLR_PARAM_VALUE;
        // x is sent first and y only if x succeeded; a failure on y leaves x written.
        rc = SendWithData(ctx, 0xB0, 0x51, 0x01, 0x00, key->modulusOrX, 32,
                          "---->uk_dev_SendAPDUCmd(x) ......\n");
        if (rc == UKLR_OK)
            rc = SendWithData(ctx, 0xB0, 0x51, 0x02, 0x00, key->exponentOrY, 32,
                              "---->uk_dev_SendAPDUCmd(y) ......\n");
        return rc;
    }
    uktrace::Write("---->UKLR_KEY_TYPE_SUPPORT ......\n");
    return UKLR_KEY_TYPE_SUPPORT;
}

uint32_t uk_EraseKeyPair(UkTokenContext* ctx, uint32_t algId, uint8_t priIndex, uint8_t pubIndex,
                         uint32_t bits) {
    const char* fail = "---->uk_dev_SendAPDUCmd(erase) ......\n";
    if (algId == kUkAlgRsa) {
        // The start of an import leaves modulus and exponent m zero bytes (and
        // takes everything else the file kept with them).
        const uint32_t m = bits == 2048 ? 256 : 128;
        // Any size other than 2048 is handled as 128-byte values.
        const uint8_t len[2] = {static_cast<uint8_t>(m >> 8), static_cast<uint8_t>(m)};
        // The private file is reset first, and the public one only if that succeeded.
        uint32_t rc = SelectKeyFile(ctx, 0x03, priIndex);
        if (rc == UKLR_OK) rc = SendWithData(ctx, 0xB4, 0x31, 0x00, 0x00, len, 2, fail);
        if (rc == UKLR_OK) rc = SelectKeyFile(ctx, 0x02, pubIndex);
        if (rc == UKLR_OK) rc = SendWithData(ctx, 0xB0, 0x30, 0x00, 0x00, len, 2, fail);
        return rc;
    }
    if (algId == kUkAlgSm2) {
        // The token takes no zero private value: all bytes FF, beyond the
        // curve's order, is no key at all; a token that refuses it gets a
        // random value that nobody keeps. The public point becomes zeros,
        // which matches none.
        uint8_t d[32];
        UkWipeOnExit wipe{d, sizeof d};
        // All bytes FF is the first choice.
        std::memset(d, 0xFF, sizeof d);
        uint32_t rc = SelectKeyFile(ctx, 0x12, priIndex);
        if (rc == UKLR_OK) rc = SendWithData(ctx, 0xB4, 0x52, 0x01, 0x00, d, 32, fail);
        // The random fallback runs only on the 0x6A80 status. Any other failure skips it and falls
        // through to the return.
        if (rc == CardStatusCode(0x6A80)) {
            if (!kv::plat::SystemRandom(d, sizeof d)) return UKLR_SOFT_CRYPT;
            // Clearing the top bit keeps the value below 2^255, and setting the lowest bit makes
            // it non-zero. For example, a first byte of 0xC5 becomes 0x45.
            d[0] &= 0x7F;
            d[31] |= 1;
            rc = SendWithData(ctx, 0xB4, 0x52, 0x01, 0x00, d, 32, fail);
        }
        const uint8_t zeros[32] = {};
        // The public point is replaced only after the private value was accepted. x and y both go
        // to zeros.
        if (rc == UKLR_OK) rc = SelectKeyFile(ctx, 0x11, pubIndex);
        if (rc == UKLR_OK) rc = SendWithData(ctx, 0xB0, 0x51, 0x01, 0x00, zeros, 32, fail);
        if (rc == UKLR_OK) rc = SendWithData(ctx, 0xB0, 0x51, 0x02, 0x00, zeros, 32, fail);
        return rc;
    }
    uktrace::Write("---->UKLR_KEY_TYPE_SUPPORT ......\n");
    return UKLR_KEY_TYPE_SUPPORT;
}
