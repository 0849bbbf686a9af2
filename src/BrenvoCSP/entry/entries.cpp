// Inner entries of the dispatch table and the names used in log lines.
#include "BrenvoCSP/entry/entries.h"

#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <new>

#include "BrenvoCSP/entry/codes.h"
#include "BrenvoCSP/ops/key_hash_ops.h"
#include "BrenvoCSP/prov_context.h"
#include "BrenvoCSP/device/skf_binding.h"
#include "common/lib_trace.h"
#include "platform/debug_out.h"
#include "platform/last_error.h"
#include "platform/memory.h"

namespace {

// Formats one line for the debugger output. The format attribute makes the compiler check each
// call's arguments against its printf format string.
void Dbg(const char* fmt, ...) __attribute__((format(printf, 1, 2)));
// Formats into a 512-byte stack buffer. vsnprintf truncates a longer line rather than writing past
// the buffer, so a long argument dump loses its tail, newline included.
void Dbg(const char* fmt, ...) {
    char line[512];
    va_list ap;
    va_start(ap, fmt);
    std::vsnprintf(line, sizeof line, fmt, ap);
    va_end(ap);
    kv::plat::DebugOutput(line);
}

// Debugger lines at the start and end of an inner entry.
struct Scope {
    // Operation name without the CP prefix. The destructor reads it again, so it must outlive the
    // Scope; each inner entry passes a string literal.
    const char* op;
    // Written as soon as the inner entry starts, before any argument check, so even refused calls
    // show an 'in' line.
    explicit Scope(const char* o) : op(o) { Dbg("CP%s in\n", op); }
    // Runs on every return path, the early Refuse returns included, so each 'in' line gets its
    // 'out' line. It runs after the return value has been computed.
    ~Scope() { Dbg("CP%s out\n", op); }
};

// Handles argument checks that fail before any uk_ call. It stores code as the thread's last error
// and reports FALSE, with no debugger result line and no trace-file line.
CSP_BOOL Refuse(std::uint32_t code) {
    kv::plat::SetLastErrorCode(code);
    return CSP_FALSE;
}

// The uk_ result as TRUE/FALSE; the last error is set as the final act.
CSP_BOOL Finish(const char* ukName, std::uint32_t rv) {
    // Every result, success included, goes to the debugger output in hex, for example 'uk_GenKey =
    // 0'.
    Dbg("%s = %#x\n", ukName, rv);
    // Only a nonzero code reaches the trace file, as a marked line carrying the uk_ name.
    if (rv != 0) {
        char line[128];
        std::snprintf(line, sizeof line, "---->%s.......\n", ukName);
        CspTrace(line);
    }
    // Zero is stored on success as well, so after TRUE the host never reads a code left over from
    // an earlier call.
    kv::plat::SetLastErrorCode(rv);
    // Zero is the only success value; any other code, whatever its meaning, becomes FALSE.
    return rv == 0 ? CSP_TRUE : CSP_FALSE;
}

// Widens a handle to unsigned long long so it matches %#llx whatever the pointer width is.
inline unsigned long long H(std::uintptr_t v) { return static_cast<unsigned long long>(v); }
// Turns a pointer into its address as unsigned long long for %#llx; only the address is logged,
// never the data behind it.
inline unsigned long long P(const void* v) {
    return static_cast<unsigned long long>(reinterpret_cast<std::uintptr_t>(v));
}

// Runs an operation under lock A.
template <class F>
std::uint32_t UnderLockA(F f) {
    // Lock A is a recursive mutex, so a thread that already holds it can lock it again without
    // deadlock.
    std::lock_guard<std::recursive_mutex> g(CspLockA());
    // The lock covers only f. Finish and its logging run after UnderLockA has returned and the
    // guard has released the lock.
    return f();
}

// vt is logged by address but not passed on: uk_AcquireContext receives only the handle slot, the
// container name and the flags.
CSP_BOOL I_AcquireContext(HCRYPTPROV* phProv, const char* sz, CSP_DWORD dwFlags,
                          VTableProvStruc* vt) {
    Scope s("AcquireContext");
    Dbg("phProv=%#llx szContainer=%#llx dwFlags=%#x pVTable=%#llx\n", P(phProv), P(sz), dwFlags,
        P(vt));
    // Only the output slot is required. A null container name goes through to uk_AcquireContext
    // unchanged.
    if (!phProv) return Refuse(ERROR_INVALID_PARAMETER);
    std::uint32_t rv;
    {
        // Lock A is taken in an explicit block instead of through UnderLockA. The effect is the
        // same: the lock is dropped before Finish runs.
        std::lock_guard<std::recursive_mutex> g(CspLockA());
        rv = uk_AcquireContext(phProv, sz, dwFlags);
    }
    return Finish("uk_AcquireContext", rv);
}

CSP_BOOL I_ReleaseContext(HCRYPTPROV hProv, CSP_DWORD dwFlags) {
    Scope s("ReleaseContext");
    Dbg("hProv=%#llx dwFlags=%#x\n", H(hProv), dwFlags);
    // A zero handle counts as already released. The call returns TRUE with the last error cleared
    // and never reaches uk_ReleaseContext.
    if (!hProv) {
        kv::plat::SetLastErrorCode(0);
        return CSP_TRUE;
    }
    std::uint32_t rv;
    {
        std::lock_guard<std::recursive_mutex> g(CspLockA());
        rv = uk_ReleaseContext(hProv, dwFlags);
    }
    return Finish("uk_ReleaseContext", rv);
}

CSP_BOOL I_GenKey(HCRYPTPROV hProv, CSP_ALG_ID Algid, CSP_DWORD dwFlags, HCRYPTKEY* phKey) {
    Scope s("GenKey");
    Dbg("hProv=%#llx Algid=%#x dwFlags=%#x phKey=%#llx\n", H(hProv), Algid, dwFlags, P(phKey));
    if (!hProv || !phKey) return Refuse(ERROR_INVALID_PARAMETER);
    // GenKey runs under lock A. The lambda captures by reference, and UnderLockA calls it before
    // returning, so the captured arguments are still alive.
    return Finish("uk_GenKey", UnderLockA([&] { return uk_GenKey(hProv, Algid, dwFlags, phKey); }));
}

CSP_BOOL I_DeriveKey(HCRYPTPROV hProv, CSP_ALG_ID Algid, HCRYPTHASH hBase, CSP_DWORD dwFlags,
                     HCRYPTKEY* phKey) {
    Scope s("DeriveKey");
    Dbg("hProv=%#llx Algid=%#x hBaseData=%#llx dwFlags=%#x phKey=%#llx\n", H(hProv), Algid,
        H(hBase), dwFlags, P(phKey));
    if (!hProv || !hBase || !phKey) return Refuse(ERROR_INVALID_PARAMETER);
    // Called without lock A, unlike GenKey and ImportKey; hBase must be nonzero, since the new key
    // is derived from that hash.
    return Finish("uk_DeriveKey", uk_DeriveKey(hProv, Algid, hBase, dwFlags, phKey));
}

CSP_BOOL I_DestroyKey(HCRYPTPROV hProv, HCRYPTKEY hKey) {
    Scope s("DestroyKey");
    Dbg("hProv=%#llx hKey=%#llx\n", H(hProv), H(hKey));
    if (!hProv || !hKey) return Refuse(ERROR_INVALID_PARAMETER);
    return Finish("uk_DestroyKey", uk_DestroyKey(hProv, hKey));
}

CSP_BOOL I_SetKeyParam(HCRYPTPROV hProv, HCRYPTKEY hKey, CSP_DWORD dwParam, const std::uint8_t* pb,
                       CSP_DWORD f) {
    Scope s("SetKeyParam");
    Dbg("hProv=%#llx hKey=%#llx dwParam=%#x pbData=%#llx dwFlags=%#x\n", H(hProv), H(hKey), dwParam,
        P(pb), f);
    // pbData must be non-null for every parameter, because its length is not passed on; dwFlags
    // goes through unchecked.
    if (!hProv || !hKey || !pb) return Refuse(ERROR_INVALID_PARAMETER);
    return Finish("uk_SetKeyParam", uk_SetKeyParam(hProv, hKey, dwParam, pb, f));
}

CSP_BOOL I_GetKeyParam(HCRYPTPROV hProv, HCRYPTKEY hKey, CSP_DWORD dwParam, std::uint8_t* pb,
                       CSP_DWORD* pcb, CSP_DWORD f) {
    Scope s("GetKeyParam");
    Dbg("hProv=%#llx hKey=%#llx dwParam=%#x pbData=%#llx pcbDataLen=%#llx dwFlags=%#x\n", H(hProv),
        H(hKey), dwParam, P(pb), P(pcb), f);
    // pb may be null; only pcb is required. The length slot is passed on so uk_GetKeyParam can
    // report or update the size.
    if (!hProv || !hKey || !pcb) return Refuse(ERROR_INVALID_PARAMETER);
    // Any nonzero flag is refused with NTE_BAD_FLAGS before the handles are looked up.
    if (f != 0) return Refuse(NTE_BAD_FLAGS);
    return Finish("uk_GetKeyParam", uk_GetKeyParam(hProv, hKey, dwParam, pb, pcb));
}

CSP_BOOL I_SetProvParam(HCRYPTPROV hProv, CSP_DWORD dwParam, const std::uint8_t* pb, CSP_DWORD f) {
    Scope s("SetProvParam");
    Dbg("hProv=%#llx dwParam=%#x pbData=%#llx dwFlags=%#x\n", H(hProv), dwParam, P(pb), f);
    if (!hProv) return Refuse(ERROR_INVALID_PARAMETER);
    // pb may be null, and dwFlags is dropped: uk_SetProvParam receives only the handle, the
    // parameter and the data.
    return Finish("uk_SetProvParam", uk_SetProvParam(hProv, dwParam, pb));
}

CSP_BOOL I_GetProvParam(HCRYPTPROV hProv, CSP_DWORD dwParam, std::uint8_t* pb, CSP_DWORD* pcb,
                        CSP_DWORD f) {
    Scope s("GetProvParam");
    Dbg("hProv=%#llx dwParam=%#x pbData=%#llx pcbDataLen=%#llx dwFlags=%#x\n", H(hProv), dwParam,
        P(pb), P(pcb), f);
    if (!hProv || !pcb) return Refuse(ERROR_INVALID_PARAMETER);
    std::uint32_t rv;
    {
        std::lock_guard<std::recursive_mutex> g(CspLockA());
        // Unlike most entries, the flags reach the uk_ function, so enumeration flags such as
        // CRYPT_FIRST get through to it.
        rv = uk_GetProvParam(hProv, dwParam, pb, pcb, f);
    }
    // Does Finish's steps by hand. The failure trace goes through CspTraceFail, which also gets
    // the code; the last error is still set last.
    if (rv != 0) CspTraceFail("---->uk_GetProvParam.......\n", rv);
    Dbg("uk_GetProvParam = %#x\n", rv);
    kv::plat::SetLastErrorCode(rv);
    return rv == 0 ? CSP_TRUE : CSP_FALSE;
}

CSP_BOOL I_SetHashParam(HCRYPTPROV hProv, HCRYPTHASH hHash, CSP_DWORD dwParam,
                        const std::uint8_t* pb, CSP_DWORD f) {
    Scope s("SetHashParam");
    Dbg("hProv=%#llx hHash=%#llx dwParam=%#x pbData=%#llx dwFlags=%#x\n", H(hProv), H(hHash),
        dwParam, P(pb), f);
    // All three must be present. The flags go on unchecked.
    if (!hProv || !hHash || !pb) return Refuse(ERROR_INVALID_PARAMETER);
    return Finish("uk_SetHashParam", uk_SetHashParam(hProv, hHash, dwParam, pb, f));
}

CSP_BOOL I_GetHashParam(HCRYPTPROV hProv, HCRYPTHASH hHash, CSP_DWORD dwParam, std::uint8_t* pb,
                        CSP_DWORD* pcb, CSP_DWORD f) {
    Scope s("GetHashParam");
    Dbg("hProv=%#llx hHash=%#llx dwParam=%#x pbData=%#llx pcbDataLen=%#llx dwFlags=%#x\n", H(hProv),
        H(hHash), dwParam, P(pb), P(pcb), f);
    if (!hProv || !hHash || !pcb) return Refuse(ERROR_INVALID_PARAMETER);
    // pb may be null; only the hash handle and the length slot are required here.
    return Finish("uk_GetHashParam", uk_GetHashParam(hProv, hHash, dwParam, pb, pcb, f));
}

CSP_BOOL I_ExportKey(HCRYPTPROV hProv, HCRYPTKEY hKey, HCRYPTKEY hPub, CSP_DWORD type, CSP_DWORD f,
                     std::uint8_t* pb, CSP_DWORD* pcb) {
    Scope s("ExportKey");
    Dbg("hProv=%#llx hKey=%#llx hPubKey=%#llx dwBlobType=%#x dwFlags=%#x pbData=%#llx "
        "pcbDataLen=%#llx\n",
        H(hProv), H(hKey), H(hPub), type, f, P(pb), P(pcb));
    // hPub may be zero and pb may be null. Only the key handle and the length slot are required.
    if (!hProv || !hKey || !pcb) return Refuse(ERROR_INVALID_PARAMETER);
    return Finish("uk_ExportKey", uk_ExportKey(hProv, hKey, hPub, type, f, pb, pcb));
}

CSP_BOOL I_ImportKey(HCRYPTPROV hProv, const std::uint8_t* pb, CSP_DWORD cb, HCRYPTKEY hPub,
                     CSP_DWORD f, HCRYPTKEY* phKey) {
    Scope s("ImportKey");
    Dbg("hProv=%#llx pbData=%#llx cbDataLen=%u hPubKey=%#llx dwFlags=%#x phKey=%#llx\n", H(hProv),
        P(pb), cb, H(hPub), f, P(phKey));
    // cb is not checked here, so a zero length goes on to uk_ImportKey. hPub may be zero. The call
    // runs under lock A.
    if (!hProv || !pb || !phKey) return Refuse(ERROR_INVALID_PARAMETER);
    return Finish("uk_ImportKey",
                  UnderLockA([&] { return uk_ImportKey(hProv, pb, cb, hPub, f, phKey); }));
}

CSP_BOOL I_Encrypt(HCRYPTPROV hProv, HCRYPTKEY hKey, HCRYPTHASH hHash, CSP_BOOL fin, CSP_DWORD f,
                   std::uint8_t* pb, CSP_DWORD* pcb, CSP_DWORD cbBuf) {
    Scope s("Encrypt");
    Dbg("hProv=%#llx hKey=%#llx hHash=%#llx Final=%d dwFlags=%#x pbData=%#llx pcbDataLen=%#llx "
        "cbBufLen=%u\n",
        H(hProv), H(hKey), H(hHash), fin, f, P(pb), P(pcb), cbBuf);
    if (!hProv || !hKey || !pcb) return Refuse(ERROR_INVALID_PARAMETER);
    // fin is narrowed to bool, so any nonzero CSP_BOOL counts as final. cbBuf gives the buffer's
    // capacity, while *pcb holds the data length on entry.
    return Finish("uk_Encrypt", uk_Encrypt(hProv, hKey, hHash, fin != 0, f, pb, pcb, cbBuf));
}

CSP_BOOL I_Decrypt(HCRYPTPROV hProv, HCRYPTKEY hKey, HCRYPTHASH hHash, CSP_BOOL fin, CSP_DWORD f,
                   std::uint8_t* pb, CSP_DWORD* pcb) {
    Scope s("Decrypt");
    Dbg("hProv=%#llx hKey=%#llx hHash=%#llx Final=%d dwFlags=%#x pbData=%#llx pcbDataLen=%#llx\n",
        H(hProv), H(hKey), H(hHash), fin, f, P(pb), P(pcb));
    if (!hProv || !hKey || !pcb) return Refuse(ERROR_INVALID_PARAMETER);
    // Decrypt has no capacity argument. It works in the caller's buffer within the length given in
    // *pcb.
    return Finish("uk_Decrypt", uk_Decrypt(hProv, hKey, hHash, fin != 0, f, pb, pcb));
}

CSP_BOOL I_CreateHash(HCRYPTPROV hProv, CSP_ALG_ID Algid, HCRYPTKEY hKey, CSP_DWORD f,
                      HCRYPTHASH* phHash) {
    Scope s("CreateHash");
    Dbg("hProv=%#llx Algid=%#x hKey=%#llx dwFlags=%#x phHash=%#llx\n", H(hProv), Algid, H(hKey), f,
        P(phHash));
    // hKey may be zero; only the provider and the output slot are required.
    if (!hProv || !phHash) return Refuse(ERROR_INVALID_PARAMETER);
    return Finish("uk_CreateHash", uk_CreateHash(hProv, Algid, hKey, f, phHash));
}

CSP_BOOL I_HashData(HCRYPTPROV hProv, HCRYPTHASH hHash, const std::uint8_t* pb, CSP_DWORD cb,
                    CSP_DWORD f) {
    Scope s("HashData");
    Dbg("hProv=%#llx hHash=%#llx pbData=%#llx cbDataLen=%u dwFlags=%#x\n", H(hProv), H(hHash),
        P(pb), cb, f);
    // pb must be non-null even when cb is zero.
    if (!hProv || !hHash || !pb) return Refuse(ERROR_INVALID_PARAMETER);
    return Finish("uk_HashData", uk_HashData(hProv, hHash, pb, cb, f));
}

CSP_BOOL I_HashSessionKey(HCRYPTPROV hProv, HCRYPTHASH hHash, HCRYPTKEY hKey, CSP_DWORD f) {
    Scope s("HashSessionKey");
    Dbg("hProv=%#llx hHash=%#llx hKey=%#llx dwFlags=%#x\n", H(hProv), H(hHash), H(hKey), f);
    // The key to hash must be named; a zero hKey is refused here rather than in uk_HashSessionKey.
    if (!hProv || !hHash || !hKey) return Refuse(ERROR_INVALID_PARAMETER);
    return Finish("uk_HashSessionKey", uk_HashSessionKey(hProv, hHash, hKey, f));
}

CSP_BOOL I_SignHash(HCRYPTPROV hProv, HCRYPTHASH hHash, CSP_DWORD keySpec, const CSP_WCHAR* desc,
                    CSP_DWORD f, std::uint8_t* pb, CSP_DWORD* pcb) {
    Scope s("SignHash");
    Dbg("hProv=%#llx hHash=%#llx dwKeySpec=%#x szDescription=%#llx dwFlags=%#x pbSignature=%#llx "
        "pcbSigLen=%#llx\n",
        H(hProv), H(hHash), keySpec, P(desc), f, P(pb), P(pcb));
    // pb may be null; only the hash and the length slot are checked.
    if (!hProv || !hHash || !pcb) return Refuse(ERROR_INVALID_PARAMETER);
    std::uint32_t rv;
    {
        std::lock_guard<std::recursive_mutex> g(CspLockA());
        // desc is logged but not passed on. uk_SignHash runs under lock A, like GenKey and
        // ImportKey.
        rv = uk_SignHash(hProv, hHash, keySpec, f, pb, pcb);
    }
    return Finish("uk_SignHash", rv);
}

CSP_BOOL I_DestroyHash(HCRYPTPROV hProv, HCRYPTHASH hHash) {
    Scope s("DestroyHash");
    Dbg("hProv=%#llx hHash=%#llx\n", H(hProv), H(hHash));
    if (!hProv || !hHash) return Refuse(ERROR_INVALID_PARAMETER);
    return Finish("uk_DestroyHash", uk_DestroyHash(hProv, hHash));
}

CSP_BOOL I_VerifySignature(HCRYPTPROV hProv, HCRYPTHASH hHash, const std::uint8_t* sig,
                           CSP_DWORD cb, HCRYPTKEY hPub, const CSP_WCHAR* desc, CSP_DWORD f) {
    Scope s("VerifySignature");
    Dbg("hProv=%#llx hHash=%#llx pbSignature=%#llx cbSigLen=%u hPubKey=%#llx szDescription=%#llx "
        "dwFlags=%#x\n",
        H(hProv), H(hHash), P(sig), cb, H(hPub), P(desc), f);
    // The provider, hash, signature and public key must all be present. desc is not passed on.
    if (!hProv || !hHash || !sig || !hPub) return Refuse(ERROR_INVALID_PARAMETER);
    return Finish("uk_VerifySignature", uk_VerifySignature(hProv, hHash, sig, cb, hPub, f));
}

CSP_BOOL I_GenRandom(HCRYPTPROV hProv, CSP_DWORD len, std::uint8_t* buf) {
    Scope s("GenRandom");
    Dbg("hProv=%#llx dwLen=%u pbBuffer=%#llx\n", H(hProv), len, P(buf));
    if (!hProv || !buf) return Refuse(ERROR_INVALID_PARAMETER);
    // A zero length succeeds without calling uk_CPGenRandom. buf must still be non-null, and hProv
    // is checked only for zero, never looked up.
    if (len == 0) {
        kv::plat::SetLastErrorCode(0);
        return CSP_TRUE;
    }
    // The function called is uk_CPGenRandom, while the name given to Finish for the log lines is
    // uk_GenRandom.
    return Finish("uk_GenRandom", uk_CPGenRandom(hProv, len, buf));
}

CSP_BOOL I_GetUserKey(HCRYPTPROV hProv, CSP_DWORD keySpec, HCRYPTKEY* phUserKey) {
    Scope s("GetUserKey");
    Dbg("hProv=%#llx dwKeySpec=%#x phUserKey=%#llx\n", H(hProv), keySpec, P(phUserKey));
    if (!hProv || !phUserKey) return Refuse(ERROR_INVALID_PARAMETER);
    return Finish("uk_GetUserKey", uk_GetUserKey(hProv, keySpec, phUserKey));
}

// An idle object is copied; a running one is refused.
CSP_BOOL I_DuplicateHash(HCRYPTPROV hProv, HCRYPTHASH hHash, CSP_DWORD* reserved, CSP_DWORD f,
                         HCRYPTHASH* out) {
    Scope s("DuplicateHash");
    // The reserved pointer must be null and the flags zero. Anything else counts as an invalid
    // parameter rather than bad flags.
    if (!hProv || !hHash || !out || reserved || f != 0) return Refuse(ERROR_INVALID_PARAMETER);
    std::uint32_t rv = 0;
    CspHashObj* src = nullptr;
    // The checks run in order: provider, then hash, then state. The first failure decides the
    // code, so an unknown provider gives NTE_BAD_UID even when the hash is unknown too.
    if (!CspLookupProv(hProv))
        rv = NTE_BAD_UID;
    else if (!(src = CspLookupHash(hHash)))
        rv = NTE_BAD_HASH;
    else if (src->state == 0x2000 || src->hHash)
        rv = NTE_BAD_HASH_STATE;
    // Any of the three failures skips the copy; Finish then reports the code that was set.
    if (rv == 0) {
        // A memberwise copy, so at first rawData still points at the source's buffer. It is
        // replaced below before the copy is listed.
        auto* h = new (std::nothrow) CspHashObj(*src);
        std::uint8_t* raw = nullptr;
        if (h && src->rawData) {
            // A zero rawLen still allocates one byte, so a non-null rawData gives a non-null copy;
            // memcpy then copies nothing.
            raw = new (std::nothrow) std::uint8_t[src->rawLen ? src->rawLen : 1];
            if (raw) std::memcpy(raw, src->rawData, src->rawLen);
        }
        // If either allocation fails, both are freed (delete on null does nothing) and
        // NTE_NO_MEMORY is reported. *out is left as it was.
        if (!h || (src->rawData && !raw)) {
            delete h;
            delete[] raw;
            rv = NTE_NO_MEMORY;
        } else {
            // When the source has no rawData, raw stays null and the copy has none either.
            h->rawData = raw;
            // The copy is listed so CspLookupHash can find it. The handle given back is the
            // object's own address.
            CspHashList().Add(h);
            *out = reinterpret_cast<HCRYPTHASH>(h);
        }
    }
    return Finish("uk_DuplicateHash", rv);
}

CSP_BOOL I_DuplicateKey(HCRYPTPROV hProv, HCRYPTKEY hKey, CSP_DWORD* reserved, CSP_DWORD f,
                        HCRYPTKEY* out) {
    Scope s("DuplicateKey");
    // Same argument rules as DuplicateHash: reserved must be null and the flags zero.
    if (!hProv || !hKey || !out || reserved || f != 0) return Refuse(ERROR_INVALID_PARAMETER);
    std::uint32_t rv = 0;
    CspKeyObj* src = nullptr;
    if (!CspLookupProv(hProv))
        rv = NTE_BAD_UID;
    else if (!(src = CspLookupKey(hKey)))
        rv = NTE_BAD_KEY;
    else if (src->state == 0x2000 || src->state == 0x2001 || src->hKey)
        rv = NTE_BAD_KEY_STATE;
    // States 0x2000 and 0x2001, or a set hKey, are refused with NTE_BAD_KEY_STATE before anything
    // is allocated.
    if (rv == 0) {
        // The object comes from CspNewKey, and its whole contents are then overwritten from src.
        CspKeyObj* k = CspNewKey();
        if (!k) {
            rv = NTE_NO_MEMORY;
        } else {
            // A byte copy of the whole object. Any pointer inside src is shared with the copy
            // rather than duplicated.
            std::memcpy(k, src, sizeof *k);
            *out = reinterpret_cast<HCRYPTKEY>(k);
        }
    }
    return Finish("uk_DuplicateKey", rv);
}

// Always returns TRUE and leaves the last error untouched. name is not checked here; the export
// shell returns early when it is null.
CSP_BOOL I_GetCSPName(CSP_WCHAR* name) {
    CspCopyName(name);
    return CSP_TRUE;
}

// One value-and-text pair in the lookup tables used for log names.
struct Named {
    std::uint32_t v;
    const char* name;
};

// Key parameter values 1 to 44. The SetKeyParam export also tests value 26, KP_CERTIFICATE, by
// number to decide whether to dump a certificate.
const Named kKeyParams[] = {{1, "KP_IV"},
                            {2, "KP_SALT"},
                            {3, "KP_PADDING"},
                            {4, "KP_MODE"},
                            {5, "KP_MODE_BITS"},
                            {6, "KP_PERMISSIONS"},
                            {7, "KP_ALGID"},
                            {8, "KP_BLOCKLEN"},
                            {9, "KP_KEYLEN"},
                            {10, "KP_SALT_EX"},
                            {11, "KP_P"},
                            {12, "KP_G"},
                            {13, "KP_Q"},
                            {14, "KP_X"},
                            {15, "KP_Y"},
                            {16, "KP_RA"},
                            {17, "KP_RB"},
                            {18, "KP_INFO"},
                            {19, "KP_EFFECTIVE_KEYLEN"},
                            {20, "KP_SCHANNEL_ALG"},
                            {21, "KP_CLIENT_RANDOM"},
                            {22, "KP_SERVER_RANDOM"},
                            {23, "KP_RP"},
                            {24, "KP_PRECOMP_MD5"},
                            {25, "KP_PRECOMP_SHA"},
                            {26, "KP_CERTIFICATE"},
                            {27, "KP_CLEAR_KEY"},
                            {28, "KP_PUB_EX_LEN"},
                            {29, "KP_PUB_EX_VAL"},
                            {30, "KP_KEYVAL"},
                            {31, "KP_ADMIN_PIN"},
                            {32, "KP_KEYEXCHANGE_PIN"},
                            {33, "KP_SIGNATURE_PIN"},
                            {34, "KP_PREHASH"},
                            {35, "KP_ROUNDS"},
                            {36, "KP_OAEP_PARAMS"},
                            {37, "KP_CMS_KEY_INFO"},
                            {38, "KP_CMS_DH_KEY_INFO"},
                            {39, "KP_PUB_PARAMS"},
                            {40, "KP_VERIFY_PARAMS"},
                            {41, "KP_HIGHEST_VERSION"},
                            {42, "KP_GET_USE_COUNT"},
                            {43, "KP_PIN_ID"},
                            {44, "KP_PIN_INFO"}};

// Searched in order. The first two entries are key specs, so an Algid of 1 or 2 prints as
// AT_KEYEXCHANGE or AT_SIGNATURE.
const Named kAlgs[] = {{1, "AT_KEYEXCHANGE"},
                       {2, "AT_SIGNATURE"},
                       {0x2000, "CALG_NO_SIGN"},
                       {0x2200, "CALG_DSS_SIGN"},
                       {0x2203, "CALG_ECDSA"},
                       {0x2400, "CALG_RSA_SIGN"},
                       {0x4c01, "CALG_SSL3_MASTER"},
                       {0x4c02, "CALG_SCHANNEL_MASTER_HASH"},
                       {0x4c03, "CALG_SCHANNEL_MAC_KEY"},
                       {0x4c04, "CALG_PCT1_MASTER"},
                       {0x4c05, "CALG_SSL2_MASTER"},
                       {0x4c06, "CALG_TLS1_MASTER"},
                       {0x4c07, "CALG_SCHANNEL_ENC_KEY"},
                       {0x6601, "CALG_DES"},
                       {0x6602, "CALG_RC2"},
                       {0x6603, "CALG_3DES"},
                       {0x6604, "CALG_DESX"},
                       {0x6609, "CALG_3DES_112"},
                       {0x660a, "CALG_SKIPJACK"},
                       {0x660b, "CALG_TEK"},
                       {0x660c, "CALG_CYLINK_MEK"},
                       {0x660d, "CALG_RC5"},
                       {0x660e, "CALG_AES_128"},
                       {0x660f, "CALG_AES_192"},
                       {0x6610, "CALG_AES_256"},
                       {0x6611, "CALG_AES"},
                       {0x6801, "CALG_RC4"},
                       {0x6802, "CALG_SEAL"},
                       {0x8001, "CALG_MD2"},
                       {0x8002, "CALG_MD4"},
                       {0x8003, "CALG_MD5"},
                       {0x8004, "CALG_SHA1"},
                       {0x8005, "CALG_MAC"},
                       {0x8008, "CALG_SSL3_SHAMD5"},
                       {0x8009, "CALG_HMAC"},
                       {0x800a, "CALG_TLS1PRF"},
                       {0x800b, "CALG_HASH_REPLACE_OWF"},
                       {0x800c, "CALG_SHA_256"},
                       {0x800d, "CALG_SHA_384"},
                       {0x800e, "CALG_SHA_512"},
                       {0xa001, "CALG_ECMQV"},
                       {0xa003, "CALG_HUGHES_MD5"},
                       {0xa400, "CALG_RSA_KEYX"},
                       {0xaa01, "CALG_DH_SF"},
                       {0xaa02, "CALG_DH_EPHEM"},
                       {0xaa03, "CALG_AGREEDKEY_ANY"},
                       {0xaa04, "CALG_KEA_KEYX"},
                       {0xaa05, "CALG_ECDH"},
                       {0x3E00, "CALG_SM2_SIGN"},
                       {0x800F, "CALG_SM3"},
                       {0xBE00, "CALG_SM2_KEYX"}};

// Provider type names. Values not listed, such as 7 to 11 or 19, print through the fallback
// format.
const Named kProvTypes[] = {
    {1, "PROV_RSA_FULL"},      {2, "PROV_RSA_SIG"},        {3, "PROV_DSS"},
    {4, "PROV_FORTEZZA"},      {5, "PROV_MS_EXCHANGE"},    {6, "PROV_SSL"},
    {12, "PROV_RSA_SCHANNEL"}, {13, "PROV_DSS_DH"},        {14, "PROV_EC_ECDSA_SIG"},
    {15, "PROV_EC_ECNRA_SIG"}, {16, "PROV_EC_ECDSA_FULL"}, {17, "PROV_EC_ECNRA_FULL"},
    {18, "PROV_DH_SCHANNEL"},  {20, "PROV_SPYRUS_LYNKS"},  {21, "PROV_RNG"},
    {22, "PROV_INTEL_SEC"},    {23, "PROV_REPLACE_OWF"},   {24, "PROV_RSA_AES"}};

// Flags are matched as one whole value, so a combination such as 0x28 (CRYPT_NEWKEYSET with
// CRYPT_MACHINE_KEYSET) gets the fallback text; 0 prints as "0".
const Named kFlags[] = {{0, "0"},
                        {0x8, "CRYPT_NEWKEYSET"},
                        {0x10, "CRYPT_DELETEKEYSET"},
                        {0x20, "CRYPT_MACHINE_KEYSET"},
                        {0x40, "CRYPT_SILENT"},
                        {0x80, "CRYPT_DEFAULT_CONTAINER_OPTIONAL"},
                        {0xF0000000u, "CRYPT_VERIFYCONTEXT"}};

// A linear search that returns the first match. On a miss, fallback serves as a printf format with
// v as its only argument; for example, 0x9999 in kAlgs gives "UNKNOWN-ALG_ID: 0x9999".
template <std::size_t N>
std::string Lookup(const Named (&table)[N], std::uint32_t v, const char* fallback) {
    for (const Named& n : table)
        if (n.v == v) return n.name;
    char buf[64];
    // fallback must hold exactly one unsigned conversion; each caller passes a literal that uses
    // %#x.
    std::snprintf(buf, sizeof buf, fallback, v);
    return buf;
}

}  // namespace

// Returns a std::string by value, so callers can use c_str() within the same log statement.
std::string CspKeyParamName(std::uint32_t v) {
    return Lookup(kKeyParams, v, "UNKNOWN-dwParam: %#x");
}
std::string CspAlgName(std::uint32_t v) { return Lookup(kAlgs, v, "UNKNOWN-ALG_ID: %#x"); }
std::string CspProvTypeName(std::uint32_t v) {
    return Lookup(kProvTypes, v, "UNKNOWN-ProvType: %#x");
}
std::string CspAcquireFlagsName(std::uint32_t v) {
    return Lookup(kFlags, v, "UNKNOWN-ProvType: %#x");
}
// No table, only two cases. Any other value, 0 included, is formatted as unknown.
std::string CspKeySpecName(std::uint32_t v) {
    if (v == 1) return "AT_KEYEXCHANGE";
    if (v == 2) return "AT_SIGNATURE";
    char buf[64];
    std::snprintf(buf, sizeof buf, "UNKNOWN-dwKeySpec: %#x", v);
    return buf;
}

// Fills the table from the same list as the exports, so each slot gets the I_ entry of the same
// name, for example t->GenKey = I_GenKey. A new line in csp_functions.h needs a matching I_
// function here, or this will not compile.
void FillCspFuncTable(CspFuncTable* t) {
#define CSP_FN(name, params) t->name = I_##name;
#include "BrenvoCSP/entry/csp_functions.h"
    // The two members outside the list are set by hand.
    t->DuplicateHash = I_DuplicateHash;
    t->DuplicateKey = I_DuplicateKey;
}
