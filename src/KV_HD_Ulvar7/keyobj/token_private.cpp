// The token's private-key operations as command series (token_private.h).
#include "KV_HD_Ulvar7/keyobj/token_private.h"

#include <cstring>

#include "KV_HD_Ulvar7/trace.h"
#include "common/crypto/soft_error.h"

using namespace uklr;

namespace ukkeys {
namespace {

// This is the size of each half of an RSA block. A 128-byte key goes in one command; a 256-byte
// key goes in two, at P2 0x00 and 0x80.
constexpr uint32_t kPiece = 128;

// Any non-zero result is traced and passed on unchanged.
uint32_t Fail(uint32_t rc) {
    if (rc != UKLR_OK) uktrace::Write("---->uk_dev_SendAPDUCmd ......\n");
    return rc;
}

}  // namespace

// The header bytes are copied first, then Lc and the data only when data is given, so n must fit
// the 255 data bytes of cmd. Header-only calls, such as the five-byte compute commands, are sent
// exactly as given.
uint32_t SendCommand(UkTokenContext* t, std::initializer_list<uint8_t> head, const uint8_t* data,
                     uint32_t n) {
    uint8_t cmd[5 + 255];
    uint32_t len = 0;
    for (uint8_t b : head) cmd[len++] = b;
    if (data != nullptr) {
        cmd[len++] = static_cast<uint8_t>(n);
        std::memcpy(cmd + len, data, n);
        len += n;
    }
    UkAnswer ans;
    uint32_t rc = uk_Transmit(t, cmd, len, &ans);
    soft_wipe(cmd, sizeof cmd);
    soft_wipe(ans.raw, sizeof ans.raw);
    return Fail(rc);
}

uint32_t SelectKeyFile(UkTokenContext* t, uint8_t type, uint8_t index) {
    uint32_t rc = uk_SelectFid(t, type, index);
    if (rc != UKLR_OK) uktrace::Write("---->uk_SelectFile(KEYFID)......\n");
    return rc;
}

uint32_t RsaPrivateOnToken(UkTokenContext* t, uint8_t index, uint32_t k, const uint8_t* block,
                           uint8_t* out) {
    if (k != 128 && k != 256) return UKLR_KEY_LENGTH;
    uint32_t rc = SelectKeyFile(t, 0x03, index);
    // Each step runs only if the one before it succeeded, so the first error is returned and no
    // later command is sent.
    if (rc == UKLR_OK) rc = SendCommand(t, {0xB0, 0x38, 0x00, 0x00}, block, kPiece);
    if (rc == UKLR_OK && k == 256)
        rc = SendCommand(t, {0xB0, 0x38, 0x00, 0x80}, block + kPiece, kPiece);
    // The compute command comes next, then the result is fetched in the same halves.
    if (rc == UKLR_OK) rc = SendCommand(t, {0xB0, 0x38, 0x01, 0x00, 0x00});
    if (rc == UKLR_OK) rc = uk_FetchAnswer(t, 0x38, 0x02, 0x00, out, kPiece);
    if (rc == UKLR_OK && k == 256) rc = uk_FetchAnswer(t, 0x38, 0x02, 0x80, out + kPiece, kPiece);
    return rc;
}

uint32_t Sm2SignOnToken(UkTokenContext* t, uint8_t index, const uint8_t* digest, uint8_t* sig) {
    uint32_t rc = SelectKeyFile(t, 0x12, index);
    // The digest goes in one command. Then r is fetched with P2 00 and s with P2 01, 32 bytes
    // each.
    if (rc == UKLR_OK) rc = SendCommand(t, {0xB0, 0x54, 0x00, 0x00}, digest, 32);
    if (rc == UKLR_OK) rc = SendCommand(t, {0xB0, 0x54, 0x01, 0x00, 0x00});
    if (rc == UKLR_OK) rc = uk_FetchAnswer(t, 0x54, 0x02, 0x00, sig, 32);
    if (rc == UKLR_OK) rc = uk_FetchAnswer(t, 0x54, 0x02, 0x01, sig + 32, 32);
    return rc;
}

}  // namespace ukkeys
