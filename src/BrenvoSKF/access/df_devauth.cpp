// Device authentication, the change of the device-authentication key and
// the token's random generator.
//
// A multi-application token keeps its device-authentication key sealed
// under the token's PIN key at 0x08F0 of file 05 09 (16 bytes 0x53: no key
// set, the issue default key and then the factory key are accepted); a
// one-application token accepts the all-zero key and the factory key.
#include <algorithm>
#include <cstring>

#include "access/devfunc_access.h"
#include "access/multapp.h"
#include "common/crypto/sm4.h"
#include "common/crypto/soft_error.h"
#include "common/suite_settings.h"
#include "core/devlib.h"
#include "core/frame.h"

namespace skf {

namespace {

#define DEVLOG(level, fmt, ...) SKF_MODLOG_F(::skf::kFileDevFunc, level, fmt, ##__VA_ARGS__)

constexpr uint8_t kIndexFid[2] = {0x05, 0x09};

struct Wiped {
    void* p;
    std::size_t n;
    ~Wiped() { soft_wipe(p, n); }
};

// The SM4-ECB encryption of the challenge under key equals the answer.
bool AnswerMatches(const uint8_t key[16], const uint8_t challenge[16], const uint8_t* answer) {
    uint32_t rk[32];
    uint8_t expect[16];
    Wiped wr{rk, sizeof rk}, we{expect, sizeof expect};
    sm4_key_schedule(rk, key, 0);
    sm4_crypt_block(challenge, expect, rk);
    uint8_t diff = 0;
    for (int i = 0; i < 16; ++i) diff |= static_cast<uint8_t>(expect[i] ^ answer[i]);
    return diff == 0;
}

// The sealed key of a multi-application token: the select and the read are
// one unit under the token's DeviceMutex.
uint32_t ReadSealedKey(DevCtx* dev, uint8_t sealed[16]) {
    BlockLock lock(dev);
    if (lock.status() != 0) return SAR_FAIL;
    uint32_t rc = g_FuncList->SelectFile(dev->pCtx, 0, kIndexFid);
    if (rc != 0) {
        DEVLOG(LOG_ERROR, "Selecte AuthKey Err[%#x]...", rc);
        return SAR_FAIL;
    }
    const uint8_t apdu[5] = {0xB0, 0x36, 0x08, 0xF0, 0x10};
    uint32_t n = 16;
    rc = DF_Transmit(dev, apdu, sizeof apdu, sealed, &n);
    if (rc != 0 || n != 16) {
        DEVLOG(LOG_ERROR, "Read AuthKey Err[%#x]...", rc != 0 ? rc : SAR_FAIL);
        return SAR_FAIL;
    }
    return 0;
}

}  // namespace

uint32_t DF_DevAuth(DevCtx* dev, const uint8_t* pbAuthData, uint32_t ulLen) {
    DEVLOG(LOG_DEBUG, "%s Start...", __func__);
    if (pbAuthData == nullptr || ulLen != 16) return SAR_INVALIDHANDLEERR;
    if (dev == nullptr || dev->pCtx == nullptr || g_FuncList == nullptr) return SAR_FAIL;
    const SuiteSettings& s = SuiteSettings_Get();
    uint8_t first[16];
    Wiped wf{first, sizeof first};
    bool factoryMayFollow = true;
    if (dev->bOneApp == 0) {
        uint8_t sealed[16];
        Wiped ws{sealed, sizeof sealed};
        if (ReadSealedKey(dev, sealed) != 0) return SAR_FAIL;
        if (std::all_of(sealed, sealed + 16, [](uint8_t b) { return b == kUnsetKeyByte; })) {
            std::memcpy(first, s.issueDevAuthKey.data(), 16);
        } else {
            // A PIN key that cannot be derived opens no key: the answer is refused.
            if (PinKeyDecrypt(dev, sealed, 16, first) != 0) {
                DEVLOG(LOG_ERROR, "Auth Dev Err...");
                return SAR_FAIL;
            }
            factoryMayFollow = false;
        }
    } else {
        std::memset(first, 0, sizeof first);
    }
    bool ok = AnswerMatches(first, dev->abAuthRandom, pbAuthData);
    if (!ok && factoryMayFollow)
        ok = AnswerMatches(s.factoryDevAuthKey.data(), dev->abAuthRandom, pbAuthData);
    if (!ok) {
        DEVLOG(LOG_ERROR, "Auth Dev Err...");
        return SAR_FAIL;
    }
    if (dev->bOneApp == 0) {
        const std::string& pin = s.multiAppTokenPin;
        uint32_t rc = g_FuncList->Login(dev->pCtx, 1, 1, reinterpret_cast<const BYTE*>(pin.data()),
                                        static_cast<DWORD>(pin.size()));
        if (rc != 0) {
            DEVLOG(LOG_ERROR, "g_FuncList[0]->Login device pin of user is not default err[%#x]...",
                   rc);
            return SAR_FAIL;
        }
    }
    DEVLOG(LOG_DEBUG, "%s end...", __func__);
    return 0;
}

uint32_t DF_ChangeDevAuthKey(DevCtx* dev, const uint8_t* pbKeyValue, uint32_t ulKeyLen) {
    DEVLOG(LOG_DEBUG, "%s Start...", __func__);
    if (pbKeyValue == nullptr || ulKeyLen != 16) return SAR_INDATAERR;
    if (dev == nullptr || dev->pCtx == nullptr || g_FuncList == nullptr) return SAR_FAIL;
    if (dev->bDevAuth == 0) {
        DEVLOG(LOG_ERROR, "need auth dev");
        return SAR_FAIL;
    }
    // A one-application token keeps no key of its own: there is nothing the
    // change could write, so it is not offered.
    if (dev->bOneApp != 0) return SAR_NOTSUPPORTYETERR;
    uint8_t apdu[5 + 16] = {0xB0, 0x33, 0x08, 0xF0, 0x10};
    Wiped wa{apdu, sizeof apdu};
    if (PinKeyEncrypt(dev, pbKeyValue, 16, apdu + 5) != 0) return SAR_FAIL;
    BlockLock lock(dev);
    if (lock.status() != 0) return SAR_FAIL;
    uint32_t rc = g_FuncList->SelectFile(dev->pCtx, 0, kIndexFid);
    if (rc != 0) {
        DEVLOG(LOG_ERROR, "Selecte AuthKey Err[%#x]...", rc);
        return SAR_FAIL;
    }
    uint8_t answer[16];
    uint32_t n = sizeof answer;
    rc = DF_SendApdu(dev, apdu, sizeof apdu, answer, &n);
    if (rc != 0) {
        DEVLOG(LOG_ERROR, "Write AuthKey Err[%#x]...", rc);
        return SAR_FAIL;
    }
    DEVLOG(LOG_DEBUG, "%s end...", __func__);
    return 0;
}

uint32_t DF_GenRandom(DevCtx* dev, uint8_t* pbRandom, uint32_t ulRandomLen) {
    if (dev == nullptr || dev->pCtx == nullptr || g_FuncList == nullptr) {
        DEVLOG(LOG_ERROR, "GenRandom ERR[pDevCtx->pCtx]");
        return SAR_FAIL;
    }
    if (pbRandom == nullptr) {
        DEVLOG(LOG_ERROR, "GenRandom ERR[pbRandom]");
        return SAR_INVALIDPARAMERR;
    }
    if (ulRandomLen == 0) {
        DEVLOG(LOG_ERROR, "GenRandom ERR[ulRandomLen] [%d]", ulRandomLen);
        return SAR_INVALIDPARAMERR;
    }
    for (uint32_t done = 0; done < ulRandomLen;) {
        const uint32_t piece = std::min(ulRandomLen - done, kRandomPiece);
        uint32_t rc = g_FuncList->GenRandom(dev->pCtx, pbRandom + done, piece);
        if (rc != 0) {
            DEVLOG(LOG_ERROR, "GenRandom ERR[%#x]", rc);
            return SAR_FAIL;
        }
        done += piece;
    }
    return 0;
}

}  // namespace skf
