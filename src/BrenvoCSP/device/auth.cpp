// Device authentication, the user PIN login and random bytes.
#include <cstring>

#include "BrenvoCSP/entry/codes.h"
#include "BrenvoCSP/device/dev_layer.h"
#include "BrenvoCSP/device/skf_binding.h"
#include "common/crypto/soft_error.h"
#include "common/suite_settings.h"

// The length limit is tested before the null checks, so an over-long request reports NTE_BAD_LEN
// even with a null context.
std::uint32_t uk_GenRandom(CspContainerInfo* info, std::uint32_t len, std::uint8_t* buf) {
    if (len > 1024) return NTE_BAD_LEN;
    if (!info || (len && !buf)) return NTE_FAIL;
    const std::uint32_t rv = CSP_SKF(SKF_GenRandom, info->hDev, buf, len);
    if (rv != SAR_OK) {
        CspTraceFail("---->SKF_GenRandom. Error Code : ", rv);
        return NTE_FAIL;
    }
    return 0;
}

// Device authentication runs as follows: read the device's auth algorithm, draw 8 random challenge
// bytes (the other 8 stay zero), encipher the 16-byte challenge in place under the key, and send
// the result to SKF_DevAuth.
std::uint32_t dev_AuthDev(DEVHANDLE hDev, const char* keyText) {
    // The key: the text given (at most 31 characters), or the factory key of
    // the suite settings. The SKF library uses its first 16 bytes.
    std::uint8_t key[32];
    std::memset(key, 0, sizeof key);
    if (keyText) {
        std::size_t n = std::strlen(keyText);
        // Capping at 31 characters always leaves at least one trailing zero in the 32-byte key.
        if (n > 31) n = 31;
        std::memcpy(key, keyText, n);
    } else {
        const auto& k = SuiteSettings_Get().factoryDevAuthKey;
        std::memcpy(key, k.data(), k.size());
    }

    std::uint32_t result = 0;
    DEVINFO di;
    std::memset(&di, 0, sizeof di);
    std::uint8_t challenge[16] = {};
    HANDLE hKey = nullptr;
    BLOCKCIPHERPARAM param;
    std::memset(&param, 0, sizeof param);
    ULONG outLen = sizeof challenge;

    std::uint32_t rv = CSP_SKF(SKF_GetDevInfo, hDev, &di);
    if (rv != SAR_OK) {
        CspTraceFail("---->SKF_GetDevInfo. Error Code : ", rv);
        result = rv;
        goto done;
    }
    rv = CSP_SKF(SKF_GenRandom, hDev, challenge, 8);
    if (rv != SAR_OK) {
        CspTraceFail("---->SKF_GenRandom. Error Code : ", rv);
        result = rv;
        goto done;
    }
    {
        const ULONG alg = di.DevAuthAlgId;  // a packed field: passed by value
        rv = CSP_SKF(SKF_SetSymmKey, hDev, key, alg, &hKey);
    }
    if (rv != SAR_OK) {
        CspTraceFail("---->SKF_SetSymmKey. Error Code : ", rv);
        result = rv;
        goto done;
    }
    rv = CSP_SKF(SKF_EncryptInit, hKey, param);
    if (rv != SAR_OK) {
        CspTraceFail("---->SKF_EncryptInit. Error Code : ", rv);
        result = rv;
    } else {
        rv = CSP_SKF(SKF_Encrypt, hKey, challenge, 16, challenge, &outLen);
        if (rv != SAR_OK) {
            CspTraceFail("---->SKF_Encrypt. Error Code : ", rv);
            result = rv;
        }
    }
    // The key handle is closed after EncryptInit or Encrypt, whether they succeeded or not. Only
    // then does an earlier failure end the routine.
    CSP_SKF_CLOSE(SKF_CloseHandle, hKey);
    if (result != 0) goto done;
    rv = CSP_SKF(SKF_DevAuth, hDev, challenge, 16);
    if (rv != SAR_OK) {
        CspTraceFail("---->SKF_DevAuth. Error Code : ", rv);
        result = rv;
    }
// Every path ends here, so the key text and challenge are always wiped before returning.
done:
    soft_wipe(key, sizeof key);
    soft_wipe(challenge, sizeof challenge);
    return result;
}

std::uint32_t dev_Login(HAPPLICATION hApp, const char* pin) {
    ULONG retry = 0;
    // A null pin is passed as an empty string. The retry count the token reports is traced along
    // with the failure.
    const std::uint32_t rv = dev_VerifyUserPin(hApp, pin ? pin : "", &retry);
    if (rv != SAR_OK) {
        CspTraceFail("---->SKF_VerifyPIN. Error Code : ", rv);
        CspTraceFail(" Retry Count : ", retry);
    }
    return rv;
}
