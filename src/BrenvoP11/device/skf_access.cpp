// CSkfAccess: binding of the SKF library, the opening of the token
// application with the PIN replay, and the name listings.
#include "device/skf_access.h"

#include <cstring>
#include <mutex>
#include <new>
#include <string>

#include "BrenvoSKF/include/skf_api.h"
#include "device/dev_lib.h"
#include "device/token_ctx.h"
#include "log/p11_log.h"
#include "platform/dynlib.h"
#include "platform/fork_renew.h"
#include "platform/memory.h"
#include "platform/waits.h"

namespace {

// The longest name list taken from the SKF library.
constexpr ULONG kMaxListSize = 1u << 20;
// Room for the names of any usual listing (8 containers of long names).
constexpr ULONG kFirstListSize = 8192;

// The SKF library's path, set when the library is attached (before other
// files' globals exist, hence a function-local object). A child made by fork
// gets the lock anew: a thread of the parent reading the path does not
// change it, and only the load and the tests set it.
struct SkfPath {
    std::mutex lock;
    std::string path = kv::skf::kSkfLibraryFile;
};

SkfPath& ThePath() {
    static SkfPath* p = [] {
        auto* made = new SkfPath();
        kv::plat::RenewInChild(made->lock);
        return made;
    }();
    return *p;
}

void NoteMissing(void*, const char* name) {
    static constexpr const char* kLogFn = "CUlvarDev::InitDevEnv";
    P11LOG(LOG_ERROR, "---->GetProcAddress %s Err Code: 0x%08x", name,
           kv::plat::ERROR_CALL_NOT_IMPLEMENTED);
}

}  // namespace

void ForgetRole(DevTokenCtx* ctx, bool so) {
    if (so) {
        ctx->soLoggedIn = 0;
        kv::plat::SecureWipe(ctx->soPin, sizeof ctx->soPin);
    } else {
        ctx->userLoggedIn = 0;
        kv::plat::SecureWipe(ctx->userPin, sizeof ctx->userPin);
    }
}

std::string P11_SkfLibraryPath() {
    SkfPath& p = ThePath();
    std::lock_guard<std::mutex> lock(p.lock);
    return p.path;
}

void P11_SetSkfLibraryPath(const char* path) {
    SkfPath& p = ThePath();
    std::lock_guard<std::mutex> lock(p.lock);
    p.path = path != nullptr && *path != '\0' ? path : kv::skf::kSkfLibraryFile;
}

CK_ULONG SplitNameList(const char* list, std::size_t size, char (*rows)[kSkfRowSize],
                       CK_ULONG rowCount, CK_ULONG* taken) {
    CK_ULONG names = 0;
    *taken = 0;
    std::size_t pos = 0;
    while (pos < size && list[pos] != '\0') {
        const void* end = std::memchr(list + pos, '\0', size - pos);
        const std::size_t len =
            end != nullptr ? static_cast<std::size_t>(static_cast<const char*>(end) - (list + pos))
                           : size - pos;
        if (rows != nullptr && *taken < rowCount) {
            std::memset(rows[*taken], 0, kSkfRowSize);
            std::memcpy(rows[*taken], list + pos, len < kSkfRowSize - 1 ? len : kSkfRowSize - 1);
            ++*taken;
        }
        ++names;
        pos += len + 1;
    }
    return names;
}

CSkfAccess::CSkfAccess() = default;
CSkfAccess::~CSkfAccess() = default;

CK_RV CSkfAccess::Bind(const char* kLogFn) {
    if (_FuncList) return CKR_OK;
    std::unique_ptr<kv::skf::SKFFunctionList> table(new (std::nothrow) kv::skf::SKFFunctionList{});
    if (!table) return DEV_RV_BINDING_FAILURE;

    const std::string path = P11_SkfLibraryPath();
    kv::plat::LibHandle lib = kv::plat::LoadLibraryFile(path);
    if (lib == nullptr) {
        P11LOG(LOG_ERROR, "---->CI_LoadLibrary(%s)[%s]", path.c_str(),
               kv::plat::LastLibraryError().c_str());
        return CKR_GENERAL_ERROR;
    }
    kv::skf::BindSlots(*table, lib, kv::skf::Binder::Pkcs11, &NoteMissing, nullptr);
    _module = lib;
    _FuncList = std::move(table);
    return CKR_OK;
}

void CSkfAccess::Unbind() {
    if (_FuncList) {
        kv::skf::Unbind(*_FuncList);  // frees the library held in slot 1
        _FuncList.reset();
    }
    _module = nullptr;
}

CK_RV CSkfAccess::OpenApp(DevTokenCtx* ctx) {
    static constexpr const char* kLogFn = "CUlvarDev::OpenApp";
    const kv::skf::SKFFunctionList* t = FuncList();
    if (ctx->tokenAppName[0] == '\0') {
        P11LOG(LOG_ERROR, "---->no token application");
        return CKR_USER_PIN_NOT_INITIALIZED;
    }
    if (ctx->appHolds > 0 && ctx->hApp != nullptr) return CKR_OK;
    std::uint32_t e = SAR_OK;
    // (An SKF library without the lock, a stand-in of tests, has nothing to
    // keep together.)
    if (!ctx->appLocked && kv::skf::IsBound(t, kv::skf::slot::SKF_LockDev)) {
        e = KV_SKF_CALL(t, SKF_LockDev, ctx->hDev,
                        static_cast<ULONG>(kv::plat::WaitMs(kv::plat::kDeviceMutexWaitMs)));
        if (e != SAR_OK) {
            P11LOG(LOG_ERROR, "---->SKF_LockDev Error . Code is : 0x%08x", e);
            return DevResult(e);
        }
        ctx->appLocked = true;
    }
    e = KV_SKF_CALL(t, SKF_OpenApplication, ctx->hDev, ctx->tokenAppName, &ctx->hApp);
    if (e != SAR_OK) {
        ctx->hApp = nullptr;
        CloseApp(ctx);
        P11LOG(LOG_ERROR, "---->SKF_OpenApplication %s Error . Code is : 0x%08x", ctx->tokenAppName,
               e);
        return DevResult(e);
    }
    struct Replay {
        bool so;
        std::uint32_t* flag;
        char* pin;
        ULONG type;
        const char* role;
    };
    const Replay roles[] = {{true, &ctx->soLoggedIn, ctx->soPin, 0, "admin"},
                            {false, &ctx->userLoggedIn, ctx->userPin, 1, "user"}};
    for (const Replay& r : roles) {
        if (*r.flag == 0) continue;
        ULONG retry = 0;
        e = KV_SKF_CALL(t, SKF_VerifyPIN, ctx->hApp, r.type, r.pin, &retry);
        if (e == SAR_OK) {
            P11LOG(LOG_INFO, "SKF_VerifyPIN %s ok", r.role);
            continue;
        }
        P11LOG(LOG_ERROR, "------>SKF_VerifyPIN %s Err Code : 0x%08x", r.role, e);
        CloseApp(ctx);
        if (e == SAR_PIN_INCORRECT || e == SAR_PIN_LOCKED) {
            // The PIN was changed or locked elsewhere: presenting it again
            // would only spend the token's retries. The role is logged out.
            ForgetRole(ctx, r.so);
            P11LOG(LOG_WARN, "%s logged out: its PIN is no longer accepted", r.role);
        }
        return DevPinResult(e);
    }
    return CKR_OK;
}

void CSkfAccess::CloseApp(DevTokenCtx* ctx) {
    if (ctx->appHolds > 0) return;
    if (ctx->hApp != nullptr) KV_SKF_CLOSE(FuncList(), SKF_CloseApplication, ctx->hApp);
    ctx->hApp = nullptr;
    if (ctx->appLocked) {
        ctx->appLocked = false;
        KV_SKF_CLOSE(FuncList(), SKF_UnlockDev, ctx->hDev);
    }
}

std::uint32_t CSkfAccess::ListInto(std::size_t slot, void* handle, const char* member, char** list,
                                   CK_ULONG* size, CK_ULONG* count) {
    static constexpr const char* kLogFn = "CUlvarDev::ListInto";
    *list = nullptr;
    *size = 0;
    *count = 0;
    // SKF_EnumDev takes a flag first, the other listings a handle.
    auto call = [&](char* buf, ULONG* len) -> std::uint32_t {
        if (slot == kv::skf::slot::SKF_EnumDev)
            return KV_SKF_CALL(FuncList(), SKF_EnumDev, TRUE, buf, len);
        if (slot == kv::skf::slot::SKF_EnumApplication)
            return KV_SKF_CALL(FuncList(), SKF_EnumApplication, handle, buf, len);
        if (slot == kv::skf::slot::SKF_EnumContainer)
            return KV_SKF_CALL(FuncList(), SKF_EnumContainer, handle, buf, len);
        return KV_SKF_CALL(FuncList(), SKF_EnumFiles, handle, buf, len);
    };
    // A list is asked for into room that holds any usual one, so that the
    // token is read once; a longer one is asked for again in the room its
    // answer names (each size query reads the token as a listing does).
    ULONG need = kFirstListSize, room = 0;
    char* buf = nullptr;
    std::uint32_t r = SAR_BUFFER_TOO_SMALL;
    for (int tries = 0; tries < 2 && r == SAR_BUFFER_TOO_SMALL; ++tries) {
        delete[] buf;
        if (need > kMaxListSize) {  // no listing of names comes near this
            P11LOG(LOG_ERROR, "---->malloc length : %u", need);
            return SAR_MEMORYERR;
        }
        // Two spare NUL bytes: a list without its closing NUL still ends here.
        buf = new (std::nothrow) char[static_cast<std::size_t>(need) + 2];
        if (buf == nullptr) {
            P11LOG(LOG_ERROR, "---->malloc length : %u", need);
            return SAR_MEMORYERR;
        }
        room = need;
        std::memset(buf, 0, static_cast<std::size_t>(room) + 2);
        ULONG got = room;
        r = call(buf, &got);
        need = got;
        // A list said to be longer than the room it was written into is
        // never taken (nor cut short).
        if (r == SAR_OK && got > room) r = SAR_MEMORYERR;
    }
    if (r != SAR_OK) {
        P11LOG(LOG_ERROR, "---->%s. Error Code : 0x%08x", member, r);
        delete[] buf;
        return r;
    }
    if (need == 0) {
        delete[] buf;
        return SAR_OK;
    }
    const ULONG got = need;
    std::memset(buf + got, 0, static_cast<std::size_t>(room) + 2 - got);
    CK_ULONG taken = 0;
    const CK_ULONG n = SplitNameList(buf, got, nullptr, 0, &taken);
    *list = buf;
    *size = got;
    *count = n;
    return SAR_OK;
}

std::uint32_t CSkfAccess::dev_EnumDev(char** list, CK_ULONG* size, CK_ULONG* count) {
    return ListInto(kv::skf::slot::SKF_EnumDev, nullptr, "SKF_EnumDev", list, size, count);
}

std::uint32_t CSkfAccess::dev_EnumApp(void* device, char** list, CK_ULONG* size, CK_ULONG* count) {
    return ListInto(kv::skf::slot::SKF_EnumApplication, device, "SKF_EnumApplication", list, size,
                    count);
}

std::uint32_t CSkfAccess::dev_EnumFile(void* application, char** list, CK_ULONG* size,
                                       CK_ULONG* count) {
    return ListInto(kv::skf::slot::SKF_EnumFiles, application, "SKF_EnumFiles", list, size, count);
}

std::uint32_t CSkfAccess::dev_EnumContainer(void* application, char** list, CK_ULONG* size,
                                            CK_ULONG* count) {
    return ListInto(kv::skf::slot::SKF_EnumContainer, application, "SKF_EnumContainer", list, size,
                    count);
}

CK_RV CSkfAccess::HoldApp(DevTokenCtx* ctx, bool hold) {
    if (!hold) {
        if (ctx->appHolds == 0) return CKR_OK;
        if (--ctx->appHolds == 0) CloseApp(ctx);
        return CKR_OK;
    }
    if (ctx->appHolds > 0) {
        ++ctx->appHolds;
        return CKR_OK;
    }
    const CK_RV rv = OpenApp(ctx);
    if (rv == CKR_OK) ctx->appHolds = 1;
    return rv;
}
