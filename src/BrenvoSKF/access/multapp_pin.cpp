// Host-checked application PINs of multi-application tokens: the token's
// PIN key, PIN verifiers, and login, PIN information, change and reset
// against the application's record.
//
// A PIN, its verifier and the PIN key never reach a log; every buffer that
// held one is wiped.
#include <cstring>

#include "access/multapp.h"
#include "common/crypto/des.h"
#include "common/crypto/sm3.h"
#include "common/crypto/sm4.h"
#include "common/crypto/soft_error.h"
#include "common/suite_settings.h"
#include "core/devlib.h"
#include "core/frame.h"

namespace skf {

namespace {

#define DEVLOG(level, fmt, ...) SKF_MODLOG_F(::skf::kFileDevFunc, level, fmt, ##__VA_ARGS__)

// Wipes the given bytes with soft_wipe when it leaves scope, so every early return still clears
// keys, verifiers and block images.
struct Wiped {
    void* p;
    std::size_t n;
    ~Wiped() { soft_wipe(p, n); }
};

// No early exit: all byte differences are ORed together, so the result is 0 only when every byte
// matches and the time does not depend on where the first mismatch is.
bool SameBytes(const uint8_t* a, const uint8_t* b, std::size_t n) {
    uint8_t diff = 0;
    for (std::size_t i = 0; i < n; ++i) diff |= static_cast<uint8_t>(a[i] ^ b[i]);
    return diff == 0;
}

// Runs SM4 in ECB mode over whole 16-byte blocks under the token's PIN key; e.g. 32 bytes are two
// blocks, while 20 bytes give SAR_INDATALENERR before any key is derived.
uint32_t Sm4Ecb(DevCtx* dev, const uint8_t* in, std::size_t len, uint8_t* out, int decrypt) {
    if (len % 16 != 0) return SAR_INDATALENERR;
    uint8_t key[kPinKeySize];
    Wiped wk{key, sizeof key};
    if (uint32_t rc = iGenPinKey(dev, key); rc != 0) return rc;
    uint32_t rk[32];
    Wiped wr{rk, sizeof rk};
    sm4_key_schedule(rk, key, decrypt);
    for (std::size_t i = 0; i < len; i += 16) sm4_crypt_block(in + i, out + i, rk);
    return 0;
}

// Rejects a missing application or device context, an application index of kMaxApps or more (which
// keeps record(k) inside the image) and an unset function list, all before any token call.
uint32_t CheckApp(const char* function, AppCtx* app) {
    if (app == nullptr || app->pCtx == nullptr)
        return NullPointer(function, "pAppCtx->pCtx", __LINE__, kNullContext, kFileDevFunc);
    if (app->pCtx->pCtx == nullptr)
        return NullPointer(function, "pDevCtx->pCtx", __LINE__, kNullContext, kFileDevFunc);
    if (app->ulAppIndex >= kMaxApps || g_FuncList == nullptr) return SAR_FAIL;
    return 0;
}

// Writes only the one retries-left byte of the PIN fields at `at` in record k, not the whole
// record; any write error becomes SAR_FAIL.
uint32_t WriteRetries(DevCtx* dev, MultAppBlock& block, std::size_t k, std::size_t at) {
    uint32_t rc =
        WriteBlockPiece(dev, block, RecordFileOffset(k) + static_cast<uint32_t>(at + kPinLeft), 1);
    if (rc != 0) {
        DEVLOG(LOG_ERROR, "g_SelectWriteFile err[%#x]...", rc);
        return SAR_FAIL;
    }
    return 0;
}

// A refused PIN: one retry less (written back), 0x0A000024 or, with none
// left, 0x0A000025.
uint32_t CountFailure(DevCtx* dev, MultAppBlock& block, std::size_t k, std::size_t at,
                      uint32_t* pulRetryCount) {
    // Callers reach this only with retries left, so e.g. 1 becomes 0 and gives SAR_PIN_LOCKED,
    // while 6 becomes 5 and gives SAR_PIN_INCORRECT; a failed write returns SAR_FAIL and leaves
    // *pulRetryCount unchanged.
    uint8_t& left = block.record(k)[at + kPinLeft];
    left = static_cast<uint8_t>(left - 1);
    if (uint32_t rc = WriteRetries(dev, block, k, at); rc != 0) return rc;
    *pulRetryCount = left;
    return left == 0 ? SAR_PIN_LOCKED : SAR_PIN_INCORRECT;
}

// Stores a new verifier in the PIN fields at `at` of record k: retries back
// to the maximum, the default-PIN flag as given; writes the record.
uint32_t StoreVerifier(DevCtx* dev, MultAppBlock& block, std::size_t k, std::size_t at,
                       const uint8_t* v, uint8_t isDefault) {
    // The verifier is copied first, retries are reset from the stored maximum, and then the whole
    // 71-byte record is written in one piece.
    uint8_t* rec = block.record(k);
    std::memcpy(rec + at, v, kVerifierSize);
    rec[at + kPinLeft] = rec[at + kPinMax];
    rec[at + kPinDefault] = isDefault;
    if (uint32_t rc = WriteBlockPiece(dev, block, RecordFileOffset(k), kRecordSize); rc != 0) {
        DEVLOG(LOG_ERROR, "g_SelectWriteFile err[%#x]...", rc);
        return SAR_FAIL;
    }
    return 0;
}

}  // namespace

// Without a device, the key is copied from the fallback in the suite settings. Otherwise the
// application DF is selected, the device identifier is read and must fill devId exactly, and the
// key is derived from it with the two configured derivation keys.
uint32_t iGenPinKey(DevCtx* dev, uint8_t key[kPinKeySize]) {
    const SuiteSettings& s = SuiteSettings_Get();
    if (dev == nullptr) {
        std::memcpy(key, s.multiAppFallbackPinKey.data(), kPinKeySize);
        return 0;
    }
    if (dev->pCtx == nullptr || g_FuncList == nullptr) return SAR_FAIL;
    uint32_t rc = g_FuncList->SelectAppDF(dev->pCtx);
    if (rc != 0) {
        DEVLOG(LOG_ERROR, "g_FuncList[0]->SelectAppDF err[%#x]...", rc);
        return SAR_FAIL;
    }
    UkDevInfo info;
    std::memset(&info, 0, sizeof info);
    info.flags = 1;
    rc = g_FuncList->GetDevInfo(dev->pCtx, &info);
    if (rc != 0 || info.devIdLen != sizeof info.devId) {
        // Without the identifier there is no PIN key: no verifier may be made
        // or compared with another key.
        DEVLOG(LOG_ERROR, "g_FuncList[0]->GetDevInfo err[%#x]...", rc != 0 ? rc : SAR_FAIL);
        return SAR_FAIL;
    }
    DerivePinKey(info.devId, s.multiAppPinKeyA.data(), s.multiAppPinKeyB.data(), key);
    return 0;
}

uint32_t PinVerifier(DevCtx* dev, const char* pin, std::size_t len, uint8_t out[kVerifierSize]) {
    uint8_t key[kPinKeySize];
    Wiped wk{key, sizeof key};
    if (uint32_t rc = iGenPinKey(dev, key); rc != 0) return rc;
    PinVerifierWithKey(key, pin, len, out);
    return 0;
}

uint32_t PinKeyEncrypt(DevCtx* dev, const uint8_t* data, std::size_t len, uint8_t* out) {
    return Sm4Ecb(dev, data, len, out, 0);
}

uint32_t PinKeyDecrypt(DevCtx* dev, const uint8_t* data, std::size_t len, uint8_t* out) {
    return Sm4Ecb(dev, data, len, out, 1);
}

uint32_t MultApp_Login(AppCtx* app, uint32_t pinType, const char* pin, std::size_t len,
                       uint32_t* pulRetryCount) {
    DEVLOG(LOG_DEBUG, "%s start...", __func__);
    if (uint32_t rc = CheckApp(__func__, app); rc != 0) return rc;
    DEVLOG(LOG_DEBUG, "%d %p %d", static_cast<int>(pinType), static_cast<const void*>(pin),
           static_cast<int>(len));
    DevCtx* dev = app->pCtx;
    uint8_t v[kVerifierSize];
    Wiped wv{v, sizeof v};
    // The verifier is made before the block is read, so a missing PIN key returns SAR_FAIL without
    // touching the retry counter.
    if (PinVerifier(dev, pin, len, v) != 0) return SAR_FAIL;  // no retry spent without a PIN key

    // The lock object lives until return, so reading the block, counting a failure and writing the
    // retries all happen while it is held.
    BlockLock lock(dev);
    if (lock.status() != 0) return SAR_FAIL;
    MultAppBlock block;
    Wiped wb{block.data(), kBlockSize};
    if (ReadBlock(dev, &block) != 0) return SAR_FAIL;
    const std::size_t k = app->ulAppIndex;
    const std::size_t at = PinFieldsAt(pinType);
    uint8_t* rec = block.record(k);
    *pulRetryCount = rec[at + kPinLeft];

    uint32_t result = 0;
    // A locked PIN is refused without a comparison, so no retry is spent; a mismatch costs one
    // retry, and only a failed write of that counter skips the secure-state reset below.
    if (rec[at + kPinLeft] == 0) {
        result = SAR_PIN_LOCKED;
    } else if (!SameBytes(v, rec + at, kVerifierSize)) {
        result = CountFailure(dev, block, k, at, pulRetryCount);
        if (result == SAR_FAIL) return result;
    }
    if (result != 0) {
        DEVLOG(LOG_ERROR, "pin verify err[%#x], Retry Count %d", result,
               static_cast<int>(*pulRetryCount));
        MultApp_OptSecureState(app, 0);
        return result;
    }

    // Once the host check passes, the token itself is logged in with the token PIN from the suite
    // settings, not with the caller's PIN.
    const std::string& tokenPin = SuiteSettings_Get().multiAppTokenPin;
    uint32_t rc = g_FuncList->Login(dev->pCtx, 1, 1, reinterpret_cast<const BYTE*>(tokenPin.data()),
                                    static_cast<DWORD>(tokenPin.size()));
    if (rc != 0) {
        DEVLOG(LOG_ERROR, "g_FuncList[0]->Login err[%#x]...", rc);
        return SAR_FAIL;
    }
    // A successful login restores the retries to the maximum, and the byte is written only when it
    // changed.
    if (rec[at + kPinLeft] != rec[at + kPinMax]) {
        rec[at + kPinLeft] = rec[at + kPinMax];
        if (WriteRetries(dev, block, k, at) != 0) return SAR_FAIL;
    }
    *pulRetryCount = rec[at + kPinMax];
    rc = MultApp_OptSecureState(app, 1);
    if (rc != 0) {
        DEVLOG(LOG_ERROR, "MultApp_OptSecureState err[%#x]...", rc);
        return SAR_FAIL;
    }
    DEVLOG(LOG_DEBUG, "%s end...", __func__);
    return 0;
}

uint32_t MultApp_GetPinInfo(AppCtx* app, uint32_t pinType, uint8_t out[3]) {
    if (uint32_t rc = CheckApp(__func__, app); rc != 0) return rc;
    MultAppBlock block;
    Wiped wb{block.data(), kBlockSize};
    if (uint32_t rc = ReadBlock(app->pCtx, &block); rc != 0) return rc;
    const uint8_t* rec = block.record(app->ulAppIndex) + PinFieldsAt(pinType);
    out[0] = rec[kPinLeft];
    out[1] = rec[kPinMax];
    out[2] = rec[kPinDefault];
    return 0;
}

uint32_t MultApp_ModifyPIN(AppCtx* app, uint32_t pinType, const char* oldPin, std::size_t oldLen,
                           const char* newPin, std::size_t newLen, uint32_t* pulRetryCount) {
    DEVLOG(LOG_DEBUG, "%s start...", __func__);
    if (uint32_t rc = CheckApp(__func__, app); rc != 0) return rc;
    DevCtx* dev = app->pCtx;
    uint8_t key[kPinKeySize], vOld[kVerifierSize], vNew[kVerifierSize];
    Wiped wk{key, sizeof key}, wo{vOld, sizeof vOld}, wn{vNew, sizeof vNew};
    // Both verifiers are made from one derived key, so the device identifier is read only once.
    if (iGenPinKey(dev, key) != 0) return SAR_FAIL;
    PinVerifierWithKey(key, oldPin, oldLen, vOld);
    PinVerifierWithKey(key, newPin, newLen, vNew);

    BlockLock lock(dev);
    if (lock.status() != 0) return SAR_FAIL;
    MultAppBlock block;
    Wiped wb{block.data(), kBlockSize};
    if (ReadBlock(dev, &block) != 0) return SAR_FAIL;
    const std::size_t k = app->ulAppIndex;
    const std::size_t at = PinFieldsAt(pinType);
    uint8_t* rec = block.record(k);
    *pulRetryCount = rec[at + kPinLeft];
    if (rec[at + kPinLeft] == 0) {
        DEVLOG(LOG_ERROR, "pin verify err[%#x], Retry Count %d", SAR_PIN_LOCKED, 0);
        return SAR_PIN_LOCKED;
    }
    // The old PIN is checked as in MultApp_Login: a locked PIN is refused above, and a mismatch
    // spends one retry and returns that error.
    if (!SameBytes(vOld, rec + at, kVerifierSize)) {
        const uint32_t result = CountFailure(dev, block, k, at, pulRetryCount);
        DEVLOG(LOG_ERROR, "pin verify err[%#x], Retry Count %d", result,
               static_cast<int>(*pulRetryCount));
        return result;
    }
    *pulRetryCount = rec[at + kPinMax];
    // StoreVerifier marks the new PIN as not default (0) and resets its retries to the maximum.
    if (StoreVerifier(dev, block, k, at, vNew, 0) != 0) return SAR_FAIL;
    DEVLOG(LOG_DEBUG, "%s end...", __func__);
    return 0;
}

uint32_t MultApp_ResetPIN(AppCtx* app, const char* newPin, std::size_t len) {
    DEVLOG(LOG_DEBUG, "%s start...", __func__);
    if (uint32_t rc = CheckApp(__func__, app); rc != 0) return rc;
    DevCtx* dev = app->pCtx;
    uint8_t v[kVerifierSize];
    Wiped wv{v, sizeof v};
    if (PinVerifier(dev, newPin, len, v) != 0) return SAR_FAIL;
    BlockLock lock(dev);
    if (lock.status() != 0) return SAR_FAIL;
    MultAppBlock block;
    Wiped wb{block.data(), kBlockSize};
    if (ReadBlock(dev, &block) != 0) return SAR_FAIL;
    const std::size_t k = app->ulAppIndex;
    // No old PIN is needed: the user PIN fields get the new verifier, full retries and the default
    // flag set to 1.
    if (StoreVerifier(dev, block, k, kRecUser, v, 1) != 0) return SAR_FAIL;
    DEVLOG(LOG_DEBUG, "%s end...", __func__);
    return 0;
}

}  // namespace skf
