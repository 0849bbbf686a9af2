// CUlvarDev: opening and closing a token, the PIN replay of every operation
// that needs the token application, device authentication, the token
// information and the mechanism table.
#include <cstring>
#include <new>

#include "BrenvoSKF/include/skf_api.h"
#include "common/suite_settings.h"
#include "attrstore/attr_store.h"
#include "device/token_ctx.h"
#include "device/ulvar_dev.h"
#include "include/p11_vendor.h"
#include "log/p11_log.h"
#include "platform/memory.h"

namespace {

// Flags of the mechanism table.
constexpr CK_FLAGS kRsaFlags =
    CKF_ENCRYPT | CKF_DECRYPT | CKF_SIGN | CKF_SIGN_RECOVER | CKF_VERIFY | CKF_WRAP | CKF_UNWRAP;
// Used by the hash-and-sign and SM2 signature rows, which neither encrypt nor wrap.
constexpr CK_FLAGS kSignFlags = CKF_SIGN | CKF_VERIFY;
constexpr CK_FLAGS kCipherFlags = CKF_ENCRYPT | CKF_DECRYPT | CKF_WRAP | CKF_UNWRAP;

// One mechanism's reply to C_GetMechanismInfo. The key sizes follow Cryptoki's units: bits for RSA
// and SM2, bytes for DES, and 0 for digests.
struct MechRow {
    CK_MECHANISM_TYPE type;
    CK_ULONG minKey;
    CK_ULONG maxKey;
    CK_FLAGS flags;
};

// Only mechanisms the library carries out are listed.
constexpr MechRow kMechanisms[] = {
    {CKM_RSA_PKCS_KEY_PAIR_GEN, 1024, 2048, CKF_GENERATE_KEY_PAIR},
    {CKM_RSA_PKCS, 1024, 2048, kRsaFlags},
    {CKM_RSA_X_509, 1024, 2048, kRsaFlags},
    {CKM_SHA1_RSA_PKCS, 1024, 2048, kSignFlags},
    {CKM_SHA256_RSA_PKCS, 1024, 2048, kSignFlags},
    {CKM_SM2_KEY_PAIR_GEN, 256, 256, CKF_GENERATE_KEY_PAIR},
    {CKM_SM2_CRYPT, 256, 256, CKF_ENCRYPT | CKF_DECRYPT},
    {CKM_SM2_SIGN_VERIFY, 256, 256, kSignFlags},
    {CKM_SM2_SM3_SIGN_VERIFY, 256, 256, kSignFlags},
    {CKM_DES_KEY_GEN, 8, 8, CKF_GENERATE},
    {CKM_DES_ECB, 8, 8, kCipherFlags},
    {CKM_DES_CBC, 8, 8, kCipherFlags},
    {CKM_DES_CBC_PAD, 8, 8, kCipherFlags},
    {CKM_DES2_KEY_GEN, 16, 16, CKF_GENERATE},
    {CKM_DES3_KEY_GEN, 24, 24, CKF_GENERATE},
    {CKM_DES3_ECB, 16, 24, kCipherFlags},
    {CKM_DES3_CBC, 16, 24, kCipherFlags},
    {CKM_DES3_CBC_PAD, 16, 24, kCipherFlags},
    {CKM_SHA_1, 0, 0, CKF_DIGEST},
    {CKM_SHA256, 0, 0, CKF_DIGEST},
    {CKM_SM3, 0, 0, CKF_DIGEST},
};

// At 28 bytes, the text fits the 32-byte manufacturerID with four blanks of padding.
constexpr const char* kManufacturer = "Brenvo Secure Token Co. Ltd.";

// A text into a blank-padded field, at most width bytes, no NUL.
void PutBlankPadded(CK_UTF8CHAR* field, std::size_t width, const char* text, std::size_t len) {
    // Longer text is cut to width, and shorter text keeps its blank padding. For example, "model"
    // in a 16-byte field becomes "model" followed by 11 blanks.
    std::memset(field, ' ', width);
    std::memcpy(field, text, len < width ? len : width);
}

}  // namespace

// The count comes from the array itself, so adding a row to kMechanisms also updates GetMechList.
CK_ULONG MechanismTableSize() { return sizeof kMechanisms / sizeof kMechanisms[0]; }

// Connects to the named device and reads its storage mode. It takes the first listed application
// as the token's, checks that it opens, and builds the attribute store through CheckVersion. Every
// failure after the connect disconnects the device and frees the context before returning.
CK_RV CUlvarDev::OpenDev(const char* name, DevTokenCtx** out) {
    static constexpr const char* kLogFn = "CUlvarDev::OpenDev";
    P11LOG(LOG_TRACE, "in");
    if (out == nullptr || name == nullptr) return DEV_RV_BINDING_FAILURE;
    *out = nullptr;
    const kv::skf::SKFFunctionList* t = FuncList();
    DEVHANDLE dev = nullptr;
    std::uint32_t e = KV_SKF_CALL(t, SKF_ConnectDev, const_cast<LPSTR>(name), &dev);
    if (e != SAR_OK) {
        P11LOG(LOG_ERROR, "----->SKF_ConnectDev[%#x]", e);
        return DevResult(e);
    }
    auto* ctx = new (std::nothrow) DevTokenCtx();
    // On allocation failure the device is disconnected before the error is returned.
    if (ctx == nullptr) {
        KV_SKF_CLOSE(t, SKF_DisConnectDev, dev);
        P11LOG(LOG_ERROR, "----->SKF_ConnectDev[%#x]", 0u);
        return DEV_RV_SKF_FLAG;
    }
    ctx->hDev = dev;

    UKeyInfo info;
    std::memset(&info, 0, sizeof info);
    e = KV_SKF_CALL(t, SKF_GetUKeyInfo, dev, &info);
    // If the mode cannot be read, opening continues with attribute-file storage.
    std::uint32_t mode = kStorageAttrFile;
    if (e != SAR_OK) {
        P11LOG(LOG_ERROR, "----->SKF_GetUKeyInfo[%#x]", e);
    } else {
        const auto* raw = reinterpret_cast<const std::uint8_t*>(&info);
        // Bytes 6 to 9 of UKeyInfo are read as a little-endian 32-bit value, whatever the struct's
        // packing or the host's byte order. For example, bytes 02 00 00 00 give 2.
        mode = static_cast<std::uint32_t>(raw[6]) | static_cast<std::uint32_t>(raw[7]) << 8 |
               static_cast<std::uint32_t>(raw[8]) << 16 | static_cast<std::uint32_t>(raw[9]) << 24;
    }
    // Any mode other than these two sets neither flag.
    ctx->objIdMode = mode == kStorageObjId ? 1 : 0;
    ctx->attrFileMode = mode == kStorageAttrFile ? 1 : 0;
    P11LOG(LOG_DEBUG, "storage mode(%u)", mode);

    char* apps = nullptr;
    CK_ULONG size = 0, count = 0;
    e = dev_EnumApp(dev, &apps, &size, &count);
    if (e != SAR_OK) {
        P11LOG(LOG_ERROR, "----->dev_EnumApp[%#x]", e);
        KV_SKF_CLOSE(t, SKF_DisConnectDev, dev);
        delete ctx;
        return DevResult(e);
    }
    if (apps == nullptr || count == 0) {
        // A token without application opens, so that C_InitToken can give it
        // one; every operation that needs the application is refused.
        P11LOG(LOG_WARN, "application not exist");
    } else {
        // Only the first listed name is used, and it must fit tokenAppName together with its
        // terminator.
        const std::size_t n = ::strnlen(apps, size);
        if (n >= sizeof ctx->tokenAppName) {
            P11LOG(LOG_ERROR, "application name length(%zu) too long", n);
            delete[] apps;
            KV_SKF_CLOSE(t, SKF_DisConnectDev, dev);
            delete ctx;
            return DEV_RV_BINDING_FAILURE;
        }
        std::memcpy(ctx->tokenAppName, apps, n);
        HAPPLICATION app = nullptr;
        // The application is opened only to confirm that it can be opened, and its handle is
        // closed at once.
        e = KV_SKF_CALL(t, SKF_OpenApplication, dev, ctx->tokenAppName, &app);
        if (e != SAR_OK) {
            P11LOG(LOG_ERROR, "----->SKF_OpenApplication[%#x]", e);
            delete[] apps;
            KV_SKF_CLOSE(t, SKF_DisConnectDev, dev);
            delete ctx;
            return DevResult(e);
        }
        KV_SKF_CLOSE(t, SKF_CloseApplication, app);
    }
    delete[] apps;
    // CheckVersion creates the context's attribute store and checks its version.
    CK_RV rv = CheckVersion(ctx);
    if (rv != CKR_OK) {
        P11LOG(LOG_ERROR, "----->CheckVersion[%#lx]", rv);
        KV_SKF_CLOSE(t, SKF_DisConnectDev, dev);
        // The store may be null if its allocation failed, and deleting a null pointer does
        // nothing.
        delete ctx->attrStore;
        delete ctx;
        // A token that failed under the reading keeps its Cryptoki code.
        if (rv == CKR_DEVICE_ERROR || rv == CKR_DEVICE_MEMORY) return rv;
        // Any other failure is marked with DEV_RV_SKF_FLAG.
        return rv | DEV_RV_SKF_FLAG;
    }
    *out = ctx;
    P11LOG(LOG_INFO, "%s", ctx->tokenAppName);
    P11LOG(LOG_TRACE, "return");
    return CKR_OK;
}

// Closes an application handle if one was left open, disconnects the device, and frees the store.
// It then wipes the whole context, including both kept PINs, before freeing it.
CK_RV CUlvarDev::CloseDev(DevTokenCtx* ctx) {
    static constexpr const char* kLogFn = "CUlvarDev::CloseDev";
    P11LOG(LOG_TRACE, "in");
    if (ctx == nullptr) return CKR_OK;
    const kv::skf::SKFFunctionList* t = FuncList();
    if (ctx->hApp != nullptr) KV_SKF_CLOSE(t, SKF_CloseApplication, ctx->hApp);
    if (ctx->hDev != nullptr) KV_SKF_CLOSE(t, SKF_DisConnectDev, ctx->hDev);
    delete ctx->attrStore;
    kv::plat::SecureWipe(ctx, sizeof *ctx);
    delete ctx;
    P11LOG(LOG_TRACE, "return");
    return CKR_OK;
}

unsigned CUlvarDev::LoggedInRoles(DevTokenCtx* ctx) {
    if (ctx == nullptr) return 0;
    // Returns a bitmask of the logged-in roles. For example, both roles logged in give
    // kRoleUser|kRoleSo.
    return (ctx->userLoggedIn != 0 ? kRoleUser : 0) | (ctx->soLoggedIn != 0 ? kRoleSo : 0);
}

// Authenticates the device by challenge and response. Eight random bytes are put into a zeroed
// 16-byte block, the block is encrypted in place under the key with the device's own algorithm,
// and the 16 result bytes go to SKF_DevAuth. It returns the first failing SKF code or SAR_OK, and
// a null key16 selects the factory key.
std::uint32_t CUlvarDev::dev_AuthDev(void* device, const std::uint8_t* key16) {
    static constexpr const char* kLogFn = "CUlvarDev::dev_AuthDev";
    const kv::skf::SKFFunctionList* t = FuncList();
    BYTE key[16];
    std::memcpy(key, key16 != nullptr ? key16 : SuiteSettings_Get().factoryDevAuthKey.data(),
                sizeof key);
    DEVINFO info;
    std::memset(&info, 0, sizeof info);
    std::uint32_t e = KV_SKF_CALL(t, SKF_GetDevInfo, device, &info);
    BYTE block[16] = {};
    HANDLE hKey = nullptr;
    // algId is read even when SKF_GetDevInfo failed, but in that case it is never used.
    const ULONG algId = info.DevAuthAlgId;  // a packed field is passed by value
    if (e != SAR_OK) {
        P11LOG(LOG_ERROR, "---->SKF_GetDevInfo. Error Code : [%#x]", e);
    } else if ((e = KV_SKF_CALL(t, SKF_GenRandom, device, block, 8)) != SAR_OK) {
        P11LOG(LOG_ERROR, "---->SKF_GenRandom. Error Code : [%#x]", e);
    } else if ((e = KV_SKF_CALL(t, SKF_SetSymmKey, device, key, algId, &hKey)) != SAR_OK) {
        P11LOG(LOG_ERROR, "---->SKF_SetSymmKey. Error Code : [%#x]", e);
    } else {
        BLOCKCIPHERPARAM param;
        std::memset(&param, 0, sizeof param);
        ULONG outLen = sizeof block;
        if ((e = KV_SKF_CALL(t, SKF_EncryptInit, hKey, param)) != SAR_OK) {
            P11LOG(LOG_ERROR, "---->SKF_EncryptInit. Error Code : [%#x]", e);
        } else if ((e = KV_SKF_CALL(t, SKF_Encrypt, hKey, block, 16, block, &outLen)) != SAR_OK) {
            P11LOG(LOG_ERROR, "---->SKF_Encrypt. Error Code : [%#x]", e);
        }
        // The key handle is closed whether or not encryption succeeded, and SKF_DevAuth runs only
        // after it succeeded.
        KV_SKF_CLOSE(t, SKF_CloseHandle, hKey);
        if (e == SAR_OK && (e = KV_SKF_CALL(t, SKF_DevAuth, device, block, 16)) != SAR_OK)
            P11LOG(LOG_ERROR, "---->SKF_DevAuth. Error Code : [%#x]", e);
    }
    // The local key copy is wiped on every path.
    kv::plat::SecureWipe(key, sizeof key);
    return e;
}

CK_RV CUlvarDev::GetDevType(DevTokenCtx* ctx) {
    static constexpr const char* kLogFn = "CUlvarDev::GetDevType";
    DEVINFO info;
    std::memset(&info, 0, sizeof info);
    std::uint32_t e = KV_SKF_CALL(FuncList(), SKF_GetDevInfo, ctx->hDev, &info);
    if (e != SAR_OK) {
        P11LOG(LOG_ERROR, "---->SKF_GetDevInfo Err Code : 0x%08x", e);
        return DevResult(e);
    }
    P11LOG(LOG_TRACE, "return %d", 1);
    // Returns 1 whenever the device information can be read, and an error code otherwise.
    return 1;
}

CK_RV CUlvarDev::GetTokenInfo(DevTokenCtx* ctx, CK_TOKEN_INFO* ti) {
    static constexpr const char* kLogFn = "CUlvarDev::GetTokenInfo";
    P11LOG(LOG_TRACE, "in");
    DEVINFO info;
    std::memset(&info, 0, sizeof info);
    std::uint32_t e = KV_SKF_CALL(FuncList(), SKF_GetDevInfo, ctx->hDev, &info);
    if (e != SAR_OK) {
        P11LOG(LOG_ERROR, "---->SKF_GetDevInfo. Error Code : 0x%08x", e);
        return DevResult(e);
    }
    // The whole structure is zeroed first, so every field not set below stays 0.
    std::memset(ti, 0, sizeof *ti);
    PutBlankPadded(ti->label, sizeof ti->label, info.Label,
                   ::strnlen(info.Label, sizeof info.Label));
    PutBlankPadded(ti->manufacturerID, sizeof ti->manufacturerID, kManufacturer,
                   std::strlen(kManufacturer));
    PutBlankPadded(ti->model, sizeof ti->model, "model", 5);
    const std::size_t sn = ::strnlen(info.SerialNumber, sizeof info.SerialNumber);
    const std::size_t width = sizeof ti->serialNumber;
    // A serial number longer than the field keeps its last characters. For example, 20 characters
    // in a 16-byte field skip the first 4.
    PutBlankPadded(ti->serialNumber, width, info.SerialNumber + (sn > width ? sn - width : 0),
                   sn > width ? width : sn);
    ti->flags = CKF_RNG | CKF_LOGIN_REQUIRED;
    // The presence of an application alone decides both the token-initialised and
    // user-PIN-initialised flags.
    if (ctx->tokenAppName[0] != '\0') ti->flags |= CKF_USER_PIN_INITIALIZED | CKF_TOKEN_INITIALIZED;
    ti->ulMaxSessionCount = CK_UNAVAILABLE_INFORMATION;
    ti->ulSessionCount = 0;
    ti->ulMaxRwSessionCount = CK_UNAVAILABLE_INFORMATION;
    ti->ulRwSessionCount = 0;
    ti->ulMaxPinLen = kPinMax;
    ti->ulMinPinLen = kPinMin;
    ti->ulTotalPublicMemory = CK_UNAVAILABLE_INFORMATION;
    ti->ulFreePublicMemory = CK_UNAVAILABLE_INFORMATION;
    ti->ulTotalPrivateMemory = CK_UNAVAILABLE_INFORMATION;
    ti->ulFreePrivateMemory = CK_UNAVAILABLE_INFORMATION;
    ti->hardwareVersion.major = info.HWVersion.major;
    ti->hardwareVersion.minor = info.HWVersion.minor;
    ti->firmwareVersion.major = info.FirmwareVersion.major;
    ti->firmwareVersion.minor = info.FirmwareVersion.minor;
    P11LOG(LOG_TRACE, "return");
    return CKR_OK;
}

CK_RV CUlvarDev::GetMechList(DevTokenCtx*, CK_MECHANISM_TYPE* list, CK_ULONG* count) {
    const CK_ULONG n = MechanismTableSize();
    // A null list, a null count or a count that is too small all return CKR_BUFFER_TOO_SMALL,
    // reporting the needed count whenever count is not null. For example, *count 5 against 21 rows
    // sets *count to 21.
    if (list == nullptr || count == nullptr || *count < n) {
        if (count != nullptr) *count = n;
        return CKR_BUFFER_TOO_SMALL;
    }
    for (CK_ULONG i = 0; i < n; ++i) list[i] = kMechanisms[i].type;
    *count = n;
    return CKR_OK;
}

CK_RV CUlvarDev::GetMechInfo(DevTokenCtx*, CK_MECHANISM_TYPE type, CK_MECHANISM_INFO* info) {
    // The first matching row answers. An unknown type returns CKR_MECHANISM_INVALID and leaves
    // info untouched.
    for (const MechRow& r : kMechanisms) {
        if (r.type != type) continue;
        info->ulMinKeySize = r.minKey;
        info->ulMaxKeySize = r.maxKey;
        info->flags = r.flags;
        return CKR_OK;
    }
    return CKR_MECHANISM_INVALID;
}
