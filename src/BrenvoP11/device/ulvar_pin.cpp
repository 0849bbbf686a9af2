// CUlvarDev: token initialisation, PINs and login. No login stays on the
// token between operations: each operation opens the token application with
// OpenApp, which presents the PINs of the logged-in roles again.
#include <cstring>
#include <string>

#include "BrenvoSKF/include/skf_api.h"
#include "common/suite_settings.h"
#include "device/token_ctx.h"
#include "device/ulvar_dev.h"
#include "log/p11_log.h"
#include "platform/memory.h"

namespace {

// The application that C_InitToken gives a token, with its retry limits and
// file-creation rights.
constexpr const char* kTokenAppName = "REVA-Zuzivezudiz";
constexpr DWORD kSoRetries = 10;
constexpr DWORD kUserRetries = 10;
constexpr DWORD kFileRights = 0xFF;

// A caller's PIN as a NUL-terminated text of its own, wiped on leaving.
class PinText {
public:
    // stopAtNul: the length is also bounded by the first NUL of the bytes.
    PinText(const CK_UTF8CHAR* pin, CK_ULONG len, bool stopAtNul) {
        // A null PIN is treated as an empty one, so the constructor never reads from a null
        // pointer and callers see a length of 0.
        if (pin == nullptr) len = 0;
        // The length is cut at the first NUL but never grows past the caller's len. For example,
        // bytes "1234\0xx" with len 7 give a length of 4.
        if (stopAtNul && len > 0) len = ::strnlen(reinterpret_cast<const char*>(pin), len);
        _len = len;
        // The text is copied only when there is room left for a terminator. Because _text starts
        // zeroed, _text[len] is then a NUL. A PIN of 64 or more bytes keeps its length but leaves
        // _text empty, so callers must test fits() before they use text().
        if (len < sizeof _text) std::memcpy(_text, pin, len);
    }
    // The whole buffer is wiped whatever the length was, so no byte of the PIN outlives the
    // object.
    ~PinText() { kv::plat::SecureWipe(_text, sizeof _text); }
    // Copying is forbidden so that the PIN lives in exactly one buffer and is wiped exactly once.
    PinText(const PinText&) = delete;
    PinText& operator=(const PinText&) = delete;
    CK_ULONG length() const { return _len; }
    // True for lengths 0 through 63, the ones the constructor actually copied.
    bool fits() const { return _len < sizeof _text; }
    char* text() { return _text; }

private:
    // 64 bytes hold a PIN of at most 63 bytes plus its NUL.
    char _text[64] = {};
    CK_ULONG _len = 0;
};

// The whole context field is wiped before the copy, so no tail of a longer earlier PIN stays
// behind a shorter new one. Every caller passes a PinText whose fits() holds or whose length was
// checked against kPinMax, so the copy stays inside the field.
void KeepPin(char (&field)[64], PinText& pin) {
    kv::plat::SecureWipe(field, sizeof field);
    std::memcpy(field, pin.text(), pin.length());
}

}  // namespace

// Re-initialises the token in this order. It checks the SO PIN against the current application, if
// there is one, and authenticates the device with the factory key. It then deletes every
// application, creates the new one with the given SO PIN and the factory user PIN, sets the label,
// and drops both logins. Everything up to the first deletion can fail without changing the token.
CK_RV CUlvarDev::InitTokenDev(DevTokenCtx* ctx, const CK_UTF8CHAR* soPin, CK_ULONG soPinLen,
                              const CK_UTF8CHAR* label32) {
    static constexpr const char* kLogFn = "CUlvarDev::InitTokenDev";
    P11LOG(LOG_TRACE, "in");
    const kv::skf::SKFFunctionList* t = FuncList();
    PinText pin(soPin, soPinLen, true);
    // Because the PIN was cut at its first NUL, an SO PIN that starts with NUL counts as empty and
    // is refused here. The same error is also returned for a missing label.
    if (pin.length() > kPinMax || pin.length() == 0 || label32 == nullptr) {
        P11LOG(LOG_ERROR, "----->ulPinLen=%lu too big", pin.length());
        return DEV_RV_BINDING_FAILURE;
    }
    // label32 is read as exactly 32 bytes. The 33rd byte stays NUL so that SKF_SetLabel gets a
    // terminated text, and any trailing blanks stay part of the label.
    char label[33] = {};
    std::memcpy(label, label32, 32);

    // A token that has an application is wiped only for its own SO.
    std::uint32_t e;
    // An empty tokenAppName means no application was found at open, so there is no SO PIN to check
    // and the wipe goes ahead unverified.
    if (ctx->tokenAppName[0] != '\0') {
        e = KV_SKF_CALL(t, SKF_OpenApplication, ctx->hDev, ctx->tokenAppName, &ctx->hApp);
        if (e != SAR_OK) {
            ctx->hApp = nullptr;
            P11LOG(LOG_ERROR, "----->SKF_OpenApplication[%#x] %s", e, ctx->tokenAppName);
            return DevResult(e);
        }
        ULONG retry = 0;
        // Role 0 is the SO here, as in ModifyPIN and Login. The application is closed before the
        // result is checked, so the handle is released on both paths.
        e = KV_SKF_CALL(t, SKF_VerifyPIN, ctx->hApp, 0, pin.text(), &retry);
        CloseApp(ctx);
        if (e != SAR_OK) {
            P11LOG(LOG_ERROR, "------>SKF_VerifyPIN admin Err Code : 0x%08x", e);
            return DevPinResult(e);
        }
    }

    // A null key makes dev_AuthDev use the factory device-authentication key. A token whose key
    // was changed stops here, before any application is deleted.
    e = dev_AuthDev(ctx->hDev, nullptr);
    if (e != SAR_OK) {
        P11LOG(LOG_ERROR, "----->dev_AuthDev[%#x] authkey is not default", e);
        return DevResult(e);
    }
    char* apps = nullptr;
    CK_ULONG size = 0, count = 0;
    // The result is a caller-owned, delete[]-freed list of NUL-separated names that ends with an
    // empty name.
    e = dev_EnumApp(ctx->hDev, &apps, &size, &count);
    if (e != SAR_OK) {
        P11LOG(LOG_ERROR, "----->dev_EnumApp[%#x]", e);
        return DevResult(e);
    }
    P11LOG(LOG_DEBUG, "Application count is %lu", count);
    std::string app;
    // Each name is bounded by the bytes left in the list, and the walk stops at the empty name or
    // at the end of the list. For example, "A\0BC\0\0" with size 6 yields "A" at 0 and "BC" at 2,
    // then stops at 5.
    for (std::size_t pos = 0; apps != nullptr && pos < size && apps[pos] != '\0';) {
        const std::size_t n = ::strnlen(apps + pos, size - pos);
        app.assign(apps + pos, n);
        pos += n + 1;
        // In object-id storage mode, the application's files are removed one by one before the
        // application itself is deleted.
        if (ctx->objIdMode != 0) {
            CK_RV rv = DeleteObjIdFiles(ctx, app.c_str());
            if (rv != CKR_OK) {
                delete[] apps;
                return rv;
            }
        }
        P11LOG(LOG_DEBUG, "Delete Application %s", app.c_str());
        e = KV_SKF_CALL(t, SKF_DeleteApplication, ctx->hDev, app.data());
        if (e != SAR_OK) {
            P11LOG(LOG_ERROR, "----->SKF_DeleteApplication[%#x] %s", e, app.c_str());
            delete[] apps;
            return DevResult(e);
        }
    }
    delete[] apps;
    // The name is cleared as soon as the deletions end. If the creation below fails, the context
    // then reports an uninitialised token, and the next InitTokenDev skips the SO check.
    ctx->tokenAppName[0] = '\0';

    const SuiteSettings& s = SuiteSettings_Get();
    // The factory user PIN is copied to a local string so it can be passed as a mutable buffer and
    // wiped right after the call.
    std::string userPin = s.factoryUserPin;
    HAPPLICATION hApp = nullptr;
    e = KV_SKF_CALL(t, SKF_CreateApplication, ctx->hDev, const_cast<char*>(kTokenAppName),
                    pin.text(), kSoRetries, userPin.data(), kUserRetries, kFileRights, &hApp);
    // The copy is wiped whether or not the creation succeeded.
    kv::plat::SecureWipe(userPin.data(), userPin.size());
    if (e != SAR_OK) {
        P11LOG(LOG_ERROR, "----->SKF_CreateApplication[%#x]", e);
        return DevResult(e);
    }
    // The new application's handle is needed only for its creation, since each later operation
    // opens the application again with OpenApp.
    KV_SKF_CLOSE(t, SKF_CloseApplication, hApp);
    std::strncpy(ctx->tokenAppName, kTokenAppName, sizeof ctx->tokenAppName - 1);
    e = KV_SKF_CALL(t, SKF_SetLabel, ctx->hDev, label);
    if (e != SAR_OK) {
        P11LOG(LOG_ERROR, "----->SKF_SetLabel[%#x]", e);
        return DevResult(e);
    }
    // Both roles are forgotten because their kept PINs belonged to the deleted application.
    // Callers must log in again before any operation that replays a PIN.
    ForgetRole(ctx, true);
    ForgetRole(ctx, false);
    P11LOG(LOG_TRACE, "return");
    return CKR_OK;
}

CK_RV CUlvarDev::DeleteObjIdFiles(DevTokenCtx* ctx, const char* appName) {
    static constexpr const char* kLogFn = "CUlvarDev::InitTokenDev";
    const kv::skf::SKFFunctionList* t = FuncList();
    HAPPLICATION hApp = nullptr;
    std::uint32_t e =
        KV_SKF_CALL(t, SKF_OpenApplication, ctx->hDev, const_cast<char*>(appName), &hApp);
    if (e != SAR_OK) {
        P11LOG(LOG_ERROR, "----->SKF_OpenApplication[%#x] %s", e, appName);
        return DevResult(e);
    }
    // Object-id mode is switched on for the dev_EnumFile call that follows.
    e = KV_SKF_CALL(t, SKF_P11UseObjIDOn, hApp);
    if (e != SAR_OK) {
        P11LOG(LOG_ERROR, "----->SKF_P11UseObjIDOn[%#x] %s", e, appName);
        KV_SKF_CLOSE(t, SKF_CloseApplication, hApp);
        return DevResult(e);
    }
    char* files = nullptr;
    CK_ULONG size = 0, count = 0;
    e = dev_EnumFile(hApp, &files, &size, &count);
    if (e != SAR_OK) {
        P11LOG(LOG_ERROR, "---->dev_EnumFile Error . Code is : 0x%08x", e);
        KV_SKF_CLOSE(t, SKF_CloseApplication, hApp);
        return DevResult(e);
    }
    char name[512];
    for (std::size_t pos = 0; files != nullptr && pos < size && files[pos] != '\0';) {
        const std::size_t n = ::strnlen(files + pos, size - pos);
        std::memset(name, 0, sizeof name);
        // Names are cut to 511 bytes so that name always ends in a NUL.
        std::memcpy(name, files + pos, n < sizeof name - 1 ? n : sizeof name - 1);
        pos += n + 1;
        // The listing joins the extended name's parts with '@'.
        for (char& c : name)
            if (c == '@') c = '\0';
        // The object-id flag holds for one call only.
        e = KV_SKF_CALL(t, SKF_P11UseObjIDOn, hApp);
        // The delete is tried only after re-enabling succeeds. Either failure stops the loop,
        // leaving the remaining files in place, and returns after closing the application.
        if (e == SAR_OK) e = KV_SKF_CALL(t, SKF_DeleteFile, hApp, name);
        if (e != SAR_OK) {
            P11LOG(LOG_ERROR, "---->SKF_DeleteFile %s Error . Code is : 0x%08x", name, e);
            delete[] files;
            KV_SKF_CLOSE(t, SKF_CloseApplication, hApp);
            return DevResult(e);
        }
        P11LOG(LOG_DEBUG, "SKF_DeleteFile %s ok", name);
    }
    delete[] files;
    KV_SKF_CLOSE(t, SKF_CloseApplication, hApp);
    return CKR_OK;
}

// The new user PIN is set by unblocking with the SO PIN kept at SO login, not with any old user
// PIN. The user's own login flag and kept PIN are not changed.
CK_RV CUlvarDev::SetUserPIN(DevTokenCtx* ctx, const CK_UTF8CHAR* newPin, CK_ULONG len) {
    static constexpr const char* kLogFn = "CUlvarDev::SetUserPIN";
    P11LOG(LOG_TRACE, "in");
    PinText pin(newPin, len, true);
    if (pin.length() > kPinMax) {
        P11LOG(LOG_ERROR, "----->ulPinLen=%lu too big", pin.length());
        return DEV_RV_BINDING_FAILURE;
    }
    // The SO's PIN unblocks the user PIN: a forgotten or locked user PIN is
    // reset and no user retry is spent.
    if (ctx->soLoggedIn == 0) return CKR_USER_NOT_LOGGED_IN;
    // OpenApp opens the application and presents the PINs of the logged-in roles before the
    // unblock.
    CK_RV rv = OpenApp(ctx);
    if (rv != CKR_OK) {
        P11LOG(LOG_ERROR, "---->OpenApp Error . Code is : 0x%08lx", rv);
        return rv;
    }
    ULONG retry = 0;
    std::uint32_t e =
        KV_SKF_CALL(FuncList(), SKF_UnblockPIN, ctx->hApp, ctx->soPin, pin.text(), &retry);
    CloseApp(ctx);
    if (e != SAR_OK) P11LOG(LOG_ERROR, "------>SKF_UnblockPIN Err Code : 0x%08x", e);
    return DevPinResult(e);
}

// Changes the SO PIN (role 0) or the user PIN (role 1). The PINs are not cut at NUL: every byte
// passed counts, and each PIN may be at most 63 bytes.
CK_RV CUlvarDev::ModifyPIN(DevTokenCtx* ctx, CK_USER_TYPE userType, const CK_UTF8CHAR* oldPin,
                           CK_ULONG oldLen, const CK_UTF8CHAR* newPin, CK_ULONG newLen) {
    static constexpr const char* kLogFn = "CUlvarDev::ModifyPIN";
    const bool so = userType == CKU_SO;
    P11LOG(LOG_TRACE, "in %s", so ? "admin" : "user");
    PinText oldText(oldPin, oldLen, false), newText(newPin, newLen, false);
    if (!oldText.fits() || !newText.fits()) return DEV_RV_BINDING_FAILURE;
    CK_RV rv = OpenApp(ctx);
    if (rv != CKR_OK) {
        P11LOG(LOG_ERROR, "---->OpenApp Error . Code is : 0x%08lx", rv);
        return rv;
    }
    ULONG retry = 0;
    std::uint32_t e = KV_SKF_CALL(FuncList(), SKF_ChangePIN, ctx->hApp, so ? 0u : 1u,
                                  oldText.text(), newText.text(), &retry);
    CloseApp(ctx);
    if (e != SAR_OK) {
        P11LOG(LOG_ERROR, "------>SKF_ChangePIN Err Code : 0x%08x", e);
        return DevPinResult(e);
    }
    // The next replay presents the PIN the token holds now.
    if (so && ctx->soLoggedIn != 0) KeepPin(ctx->soPin, newText);
    if (!so && ctx->userLoggedIn != 0) KeepPin(ctx->userPin, newText);
    return CKR_OK;
}

// Verifies a PIN on the token and, on success, keeps it in the context with the role's flag set,
// so that OpenApp can present it again.
CK_RV CUlvarDev::Login(DevTokenCtx* ctx, CK_USER_TYPE userType, const CK_UTF8CHAR* pinBytes,
                       CK_ULONG len) {
    static constexpr const char* kLogFn = "CUlvarDev::Login";
    const bool so = userType == CKU_SO;
    P11LOG(LOG_TRACE, "in %s", so ? "admin" : "user");
    // The PIN is not cut at NUL, so all len bytes are checked, up to 63.
    PinText pin(pinBytes, len, false);
    if (!pin.fits()) return DEV_RV_BINDING_FAILURE;
    CK_RV rv = OpenApp(ctx);
    if (rv != CKR_OK) {
        P11LOG(LOG_ERROR, "---->OpenApp Error . Code is : 0x%08lx", rv);
        return rv;
    }
    // The retry count starts at 0: its high bit would ask for a cached PIN.
    ULONG retry = 0;
    std::uint32_t e =
        KV_SKF_CALL(FuncList(), SKF_VerifyPIN, ctx->hApp, so ? 0u : 1u, pin.text(), &retry);
    CloseApp(ctx);
    // On failure nothing is kept. An earlier successful login of the same role keeps its PIN and
    // flag.
    if (e != SAR_OK) {
        P11LOG(LOG_ERROR, "------>SKF_VerifyPIN Err Code : 0x%08x", e);
        return DevPinResult(e);
    }
    if (so) {
        KeepPin(ctx->soPin, pin);
        ctx->soLoggedIn = 1;
    } else {
        KeepPin(ctx->userPin, pin);
        ctx->userLoggedIn = 1;
    }
    return CKR_OK;
}

CK_RV CUlvarDev::Logout(DevTokenCtx* ctx, CK_USER_TYPE userType) {
    static constexpr const char* kLogFn = "CUlvarDev::Logout";
    P11LOG(LOG_TRACE, "in %s", userType == CKU_SO ? "admin" : "user");
    // Logout never touches the token. It only forgets the kept PIN and flag, and a null context is
    // accepted.
    if (ctx != nullptr) ForgetRole(ctx, userType == CKU_SO);
    return CKR_OK;
}
