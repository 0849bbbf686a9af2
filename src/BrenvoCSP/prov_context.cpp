// Provider contexts: acquisition and release, the object lists and the
// container-name syntax; the user keys of a context.
#include "BrenvoCSP/prov_context.h"

#include <pthread.h>

#include <cctype>
#include <cstdio>
#include <cstring>
#include <new>

#include "BrenvoCSP/entry/codes.h"
#include "BrenvoCSP/device/dev_layer.h"
#include "BrenvoCSP/ops/key_hash_ops.h"
#include "BrenvoCSP/device/skf_binding.h"
#include "common/client_settings.h"
#include "platform/debug_out.h"
#include "platform/fork_renew.h"
#include "platform/library_life.h"
#include "platform/memory.h"
#include "platform/use_mark.h"

bool g_PendingEnrollment = false;
char g_PendingEnrollmentContainer[128] = {};

namespace {

CspAcquiredHook g_acquiredHook = nullptr;

void WipeFree(CspProvCtx* ctx) {
    CspContainerInfo_Wipe(&ctx->info);
    CspKeyObj_Wipe(&ctx->signKey);
    CspKeyObj_Wipe(&ctx->exchKey);
    kv::plat::SecureWipe(ctx, sizeof *ctx);
    delete ctx;
}

void InitUserKey(CspKeyObj* key, std::uint32_t type, std::uint8_t sizeCode, bool exchange) {
    CspKeyObj_Init(key);
    key->state = 0x1000;
    key->permissions = exchange ? 0x1DB : 0x1DA;
    key->sessionFlag = 0;
    key->mode = CRYPT_MODE_ECB;
    key->padding = 1;
    key->saltFlag = 0;
    key->hKey = nullptr;
    if (type == 1) {
        key->algId = exchange ? CALG_RSA_KEYX : CALG_RSA_SIGN;
        key->keyLen = key->blockLen = sizeCode * 128u;
    } else if (type == 2) {
        key->algId = exchange ? CALG_SM2_KEYX : CALG_SM2_SIGN;
        key->keyLen = key->blockLen = sizeCode * 32u;
    } else {
        key->algId = 0;
        key->keyLen = key->blockLen = 0;
    }
}

// Made at the load, before any call can come: a child made by fork never
// finds one of them half made by a thread of its parent. The lists are
// Lasting: a call still inside at the process's end keeps using them; the
// unload frees them after their objects.
std::recursive_mutex g_lockA;
kv::plat::Lasting<CspObjectList> g_provList;
kv::plat::Lasting<CspObjectList> g_keyList;
kv::plat::Lasting<CspObjectList> g_hashList;

// A child made by fork starts with lock A free and knows none of its
// parent's contexts, keys and hashes: only the forking thread lives on
// there, and another thread of the parent may have been changing a list or,
// under lock A, a record at the fork. A context would be of no use in the
// child anyway: the SKF library forgets its parent's handles there, so each
// of the context's token handles would fail. The parent's records stay in
// the child's memory as they were, never walked or freed; each handle of the
// parent is answered there as one never issued, and, its memory staying
// allocated, never comes to name an object of the child's. The enrollment
// state stays as the parent had it: it is only ever asked whether it is set.
const bool g_lockARenewed = (kv::plat::RenewInChild(g_lockA), true);
void ForgetParentsObjectsInChild() {
    g_provList->ForgetInChild();
    g_keyList->ForgetInChild();
    g_hashList->ForgetInChild();
}
const bool g_forkHandlerSet = (pthread_atfork(nullptr, nullptr, ForgetParentsObjectsInChild), true);

}  // namespace

CspObjectList& CspProvList() { return *g_provList; }
CspObjectList& CspKeyList() { return *g_keyList; }
CspObjectList& CspHashList() { return *g_hashList; }
std::recursive_mutex& CspLockA() { return g_lockA; }

void CspSetAcquiredHook(CspAcquiredHook hook) { g_acquiredHook = hook; }

CspProvCtx* CspLookupProv(HCRYPTPROV h) {
    auto* p = reinterpret_cast<CspProvCtx*>(h);
    if (h == 0 || !CspProvList().Contains(p) || p->magic != CSP_PROV_MAGIC) {
        CspTrace("---->NTE_BAD_UID...\n");
        return nullptr;
    }
    return p;
}

CspKeyObj* CspLookupKey(HCRYPTKEY h) {
    auto* k = reinterpret_cast<CspKeyObj*>(h);
    if (h == 0 || !CspKeyList().Contains(k) || k->magic != CSP_KEY_MAGIC) {
        CspTrace("---->NTE_BAD_KEY.....\n");
        return nullptr;
    }
    return k;
}

CspHashObj* CspLookupHash(HCRYPTHASH h) {
    auto* x = reinterpret_cast<CspHashObj*>(h);
    if (h == 0 || !CspHashList().Contains(x) || x->magic != CSP_HASH_MAGIC) return nullptr;
    return x;
}

CspKeyObj* CspNewKey() {
    auto* k = new (std::nothrow) CspKeyObj;
    if (!k) return nullptr;
    CspKeyObj_Init(k);
    CspKeyList().Add(k);
    return k;
}

void CspFreeKey(CspKeyObj* key) {
    CspKeyList().Remove(key);
    CspKeyObj_Wipe(key);
    kv::plat::SecureWipe(key, sizeof *key);
    delete key;
}

void CspFreeHash(CspHashObj* hash) {
    CspHashList().Remove(hash);
    if (hash->rawData) {
        kv::plat::SecureWipe(hash->rawData, hash->rawLen);
        delete[] hash->rawData;
    }
    kv::plat::SecureWipe(hash, sizeof *hash);
    delete hash;
}

void CspFreeAllObjects() {
    for (void* p : CspKeyList().TakeAll()) {
        auto* k = static_cast<CspKeyObj*>(p);
        CspKeyObj_Wipe(k);
        kv::plat::SecureWipe(k, sizeof *k);
        delete k;
    }
    for (void* p : CspHashList().TakeAll()) {
        auto* x = static_cast<CspHashObj*>(p);
        if (x->rawData) {
            kv::plat::SecureWipe(x->rawData, x->rawLen);
            delete[] x->rawData;
        }
        kv::plat::SecureWipe(x, sizeof *x);
        delete x;
    }
    // Each context's SKF handles go with it, whether SKF stays loaded (the
    // host's own, or PKCS #11's) or goes with the provider: its device, and
    // the application and container made under it, closed by SKF's close for
    // a stop, which waits for no token's lock (another process, or a thread
    // of the host, may hold it for as long as it likes). The key and hash
    // records' SKF handles were made under those devices and go with them.
    // The use marks are dropped too: a process that lives on must not count
    // the containers in use.
    for (void* p : CspProvList().TakeAll()) {
        auto* ctx = static_cast<CspProvCtx*>(p);
        DropContainerUseMark(&ctx->info);
        if (ctx->info.hDev != nullptr) CSP_SKF_SUITE(SKFEX_CloseDevAtStop, ctx->info.hDev);
        WipeFree(ctx);
    }
}

std::string ParseAppFromContainerName(const char* psz) {
    if (psz == nullptr) return {};
    const char* after = psz + std::strlen(psz) + 1;
    // A plain string ends here: its next byte is read (it is the caller's)
    // and nothing beyond it when it is 0.
    if (after[0] == 0) return {};
    std::size_t n = 0;
    while (n < 33 && after[n] != 0) {
        if (!std::isprint(static_cast<unsigned char>(after[n]))) return {};
        ++n;
    }
    if (n == 0 || n > 32) return {};
    if (std::memcmp(after + n + 1, "MultApp", 8) != 0) return {};
    return std::string(after, n);
}

void CspCopyName(CSP_WCHAR* out) {
    for (std::size_t i = 0; i < kCspNameChars; ++i)
        out[i] = static_cast<CSP_WCHAR>(kCspNameAnsi[i]);
}

std::uint32_t uk_AcquireContext(HCRYPTPROV* phProv, const char* pszContainer,
                                std::uint32_t dwFlags) {
    constexpr std::uint32_t kAllowed =
        CRYPT_NEWKEYSET | CRYPT_DELETEKEYSET | CRYPT_SILENT | CRYPT_VERIFYCONTEXT;
    if ((dwFlags & ~kAllowed) != 0 ||
        ((dwFlags & CRYPT_NEWKEYSET) && (dwFlags & CRYPT_DELETEKEYSET))) {
        CspTraceFail("---->NTE_BAD_FLAGS(dwFlags). Code : ", dwFlags);
        return NTE_BAD_FLAGS;
    }
    auto* info = new (std::nothrow) CspContainerInfo;
    if (!info) return NTE_NO_MEMORY;
    std::memset(info, 0, sizeof *info);
    struct Holder {
        CspContainerInfo* p;
        ~Holder() {
            CspContainerInfo_Wipe(p);
            kv::plat::SecureWipe(p, sizeof *p);
            delete p;
        }
    } holder{info};

    ClientSettings cs;
    ClientIni_Load(&cs);
    info->pincache = cs.pincache;
    info->timecontroller = cs.timecontroller;
    info->timems = cs.timems;
    info->certoverwrite = cs.certoverwrite;
    info->certdnoverwrite = cs.certdnoverwrite;
    info->openurl = cs.openurl;

    const std::string app = ParseAppFromContainerName(pszContainer);
    if (!app.empty()) {
        std::snprintf(info->appName, sizeof info->appName, "%s", app.c_str());
        kv::plat::DebugOutput("AppName=" + app + "\n");
    }

    CspContainerRecord rec;
    std::memset(&rec, 0, sizeof rec);
    std::uint32_t rv;
    if (dwFlags & CRYPT_NEWKEYSET) {
        rv = uk_CreateContainer(pszContainer, dwFlags, info, &rec);
        if (rv != 0) {
            g_PendingEnrollment = false;
            kv::plat::DebugOutput("---->uk_CreateContainer......\n");
            return rv;
        }
    } else {
        rv = uk_SelectContainer(pszContainer, dwFlags, info, &rec);
        if (rv != 0) {
            CspTrace("---->uk_SelectContainer......\n");
            return rv;
        }
    }
    if (dwFlags & CRYPT_DELETEKEYSET) {
        rv = uk_DeleteContainer(info, &rec, dwFlags);
        if (rv != 0) {
            CspTrace("---->uk_DeleteContainer......\n");
            return 170;  // ERROR_BUSY
        }
        return 0;
    }

    auto* ctx = new (std::nothrow) CspProvCtx;
    if (!ctx) {
        CspTrace("---->CSPAllocMemory......\n");
        CloseContHandles(info);
        return NTE_NO_MEMORY;
    }
    std::memset(ctx, 0, sizeof *ctx);
    ctx->magic = CSP_PROV_MAGIC;
    ctx->flags = dwFlags;
    std::memcpy(&ctx->info, info, sizeof *info);
    std::memcpy(ctx->containerName, rec.bytes + kContRecName, sizeof ctx->containerName - 1);
    ctx->containerIndex = rec.bytes[1];
    InitUserKey(&ctx->signKey, rec.bytes[kContRecType], rec.bytes[kContRecSign], false);
    InitUserKey(&ctx->exchKey, rec.bytes[kContRecType], rec.bytes[kContRecExch], true);
    ctx->newKeySetState = (dwFlags & CRYPT_NEWKEYSET) ? 1 : 0;
    CspProvList().Add(ctx);
    *phProv = reinterpret_cast<HCRYPTPROV>(ctx);
    if (g_acquiredHook) g_acquiredHook();
    return 0;
}

void DropContainerUseMark(CspContainerInfo* info) {
    if (info->useMark > 0) kv::plat::DropUseMark(info->useMark - 1);
    info->useMark = 0;
}

void CloseContHandles(CspContainerInfo* info) {
    DropContainerUseMark(info);
    dev_CloseCont(info->hCon);
    dev_CloseApp(info->hApp);
    dev_CloseDev(info->hDev);
    info->hCon = nullptr;
    info->hApp = nullptr;
    info->hDev = nullptr;
}

std::uint32_t uk_ReleaseContext(HCRYPTPROV hProv, std::uint32_t dwFlags) {
    CspProvCtx* ctx = CspLookupProv(hProv);
    if (!ctx) return NTE_BAD_UID;
    if (dwFlags != 0) {
        CspTrace("---->NTE_BAD_FLAGS...\n ");
        return NTE_BAD_FLAGS;
    }
    if (!CspProvList().Remove(ctx)) return NTE_BAD_UID;  // released by another thread meanwhile
    CloseContHandles(&ctx->info);
    WipeFree(ctx);
    return 0;
}

std::uint32_t uk_GetUserKey(HCRYPTPROV hProv, std::uint32_t dwKeySpec, HCRYPTKEY* phUserKey) {
    CspProvCtx* ctx = CspLookupProv(hProv);
    if (!ctx) return NTE_BAD_UID;
    const CspKeyObj* src = dwKeySpec == 1   ? &ctx->exchKey
                           : dwKeySpec == 2 ? &ctx->signKey
                                            : nullptr;
    if (!src) return NTE_BAD_KEY;
    if (src->keyLen == 0) return NTE_NO_KEY;
    CspKeyObj* k = CspNewKey();
    if (!k) return NTE_NO_MEMORY;
    std::memcpy(k, src, sizeof *k);
    *phUserKey = reinterpret_cast<HCRYPTKEY>(k);
    return 0;
}

std::uint32_t uk_DestroyKey(HCRYPTPROV hProv, HCRYPTKEY hKey) {
    if (!CspLookupProv(hProv)) return NTE_BAD_UID;
    CspKeyObj* k = CspLookupKey(hKey);
    if (!k) return NTE_BAD_KEY;
    if (!CspKeyList().Remove(k)) return NTE_BAD_KEY;  // destroyed by another thread meanwhile
    // A running SKF operation is ended and its session-key handle closed.
    if (!CspIsRsaKeyPair(k->algId)) CspEndSessionKey(k);
    CspFreeKey(k);
    return 0;
}

std::uint32_t uk_CPGenRandom(HCRYPTPROV hProv, std::uint32_t len, std::uint8_t* buf) {
    CspProvCtx* ctx = CspLookupProv(hProv);
    if (!ctx) return NTE_BAD_UID;
    return uk_GenRandom(&ctx->info, len, buf);
}
