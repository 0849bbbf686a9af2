// The provider's exported entry points: agent-log shells over the dispatch
// table, each one host call (platform/library_life.h).
#include <dlfcn.h>

#include <cstdio>
#include <cstring>
#include <mutex>

#include "BrenvoCSP/entry/codes.h"
#include "BrenvoCSP/entry/entries.h"
#include "BrenvoCSP/prov_context.h"
#include "BrenvoCSP/device/skf_binding.h"
#include "common/agent_log.h"
#include "common/lib_trace.h"
#include "platform/last_error.h"
#include "platform/library_life.h"

// C linkage and default visibility, so these names are the symbols the host resolves, even when
// other symbols are hidden.
#define CSP_EXPORT extern "C" __attribute__((visibility("default")))

// Filled at load (entry/startup.cpp); zero until then.
CspFuncTable g_CspTable;

namespace {

// Source tag written with the line number at the end of every log line.
constexpr const char* kSrc = "Brenvocsp";

// Makes LoadSKFFunctionList run once across all threads and all exports.
std::once_flag g_bindOnce;

// Every export except CPGetCSPName calls this after CSP_ENTER. call_once blocks other threads
// until the first binding returns; if that call throws, the next caller tries again.
void EnsureBound() {
    std::call_once(g_bindOnce, [] { LoadSKFFunctionList(); });
}

// Log call with no file or function argument; the caller's name goes into the format text instead.
#define LOGF(level, ...) log_Print(level, nullptr, nullptr, __VA_ARGS__)

// Trace line at the start of each shell, written after CSP_ENTER has succeeded.
void In(const char* fn, int line) { LOGF(LOG_TRACE, "[%s] in (%s:%d)", fn, kSrc, line); }

// The end of a shell: the failure line keeps the last error.
CSP_BOOL Out(const char* fn, int line, CSP_BOOL ok) {
    // Read first, because the log calls below may change the thread's last error. It is stored
    // again before returning, so the host reads the inner entry's code.
    const std::uint32_t err = kv::plat::GetLastErrorCode();
    if (!ok) {
        // Failed calls log at error level with the code in hex; successful ones log only a
        // trace-level return line.
        LOGF(LOG_ERROR, "[%s] %s[%#x] (%s:%d)", fn, fn, err, kSrc, line);
    } else {
        LOGF(LOG_TRACE, "[%s] return (%s:%d)", fn, kSrc, line);
    }
    kv::plat::SetLastErrorCode(err);
    return ok;
}

// The result when a table slot is still null, as it is for any export called before startup has
// filled g_CspTable.
CSP_BOOL NotImplemented() {
    kv::plat::SetLastErrorCode(kv::plat::ERROR_CALL_NOT_IMPLEMENTED);
    return CSP_FALSE;
}

// Every export holds a host call for its whole length, made before it
// touches anything else (the log's names included): once the provider's stop
// has begun, a call fails at once with NTE_FAIL and touches nothing.
CSP_BOOL Closed() {
    // Sets NTE_FAIL as the last error and reports FALSE. It writes no log line.
    kv::plat::SetLastErrorCode(NTE_FAIL);
    return CSP_FALSE;
}

// The HostCall lives for the whole shell body and is tested once. A failed test returns before the
// name, the log or the binding are touched.
#define CSP_ENTER()                    \
    const kv::plat::HostCall hostCall; \
    if (!hostCall) return Closed()

// Reads the slot on every call, so a null member yields FALSE with ERROR_CALL_NOT_IMPLEMENTED
// instead of a call through a null pointer.
#define CALL(member, ...) (g_CspTable.member ? g_CspTable.member(__VA_ARGS__) : NotImplemented())

// Dumps an output: the bytes written, never more than the caller's buffer
// held (some answers report a size larger than what they wrote).
void DumpOut(const char* fn, const char* what, const std::uint8_t* pb, const CSP_DWORD* pcb,
             CSP_DWORD capacity) {
    // Nothing is dumped when either pointer is null, as in a size query with a null buffer.
    if (!pb || !pcb) return;
    // Clamps to the capacity saved before the call. For example, a capacity of 64 with *pcb now
    // reporting 128 dumps 64 bytes.
    const CSP_DWORD n = *pcb < capacity ? *pcb : capacity;
    // A zero length writes no dump line.
    if (n) log_PrintBuffer(LOG_DEBUG, nullptr, nullptr, pb, n, "[%s] %s", fn, what);
}

}  // namespace

CSP_EXPORT CSP_BOOL CPAcquireContext(HCRYPTPROV* phProv, const char* sz, CSP_DWORD dwFlags,
                                     VTableProvStruc* vt) {
    CSP_ENTER();
    const char* fn = "CPAcquireContext";
    In(fn, __LINE__);
    EnsureBound();
    // The container name and flags are logged before the call; a null name prints as NULL.
    LOGF(LOG_DEBUG, "[%s] szContainer(%s) dwFlags(%s) (%s:%d)", fn, sz ? sz : "NULL",
         CspAcquireFlagsName(dwFlags).c_str(), kSrc, __LINE__);
    if (vt) {
        LOGF(LOG_DEBUG, "[%s] Version(%u) dwProvType(%s) pszProvName(%s) (%s:%d)", fn, vt->Version,
             CspProvTypeName(vt->dwProvType).c_str(), vt->pszProvName ? vt->pszProvName : "NULL",
             kSrc, __LINE__);
        // The whole 56-byte host record is dumped as raw bytes, its pointer fields included.
        log_PrintBuffer(LOG_DEBUG, nullptr, nullptr, vt, sizeof *vt, "[%s] pVTable", fn);
        // ContextInfo is dumped only when both its pointer and its length are set.
        if (vt->pbContextInfo && vt->cbContextInfo)
            log_PrintBuffer(LOG_DEBUG, nullptr, nullptr, vt->pbContextInfo, vt->cbContextInfo,
                            "[%s] ContextInfo", fn);
    }
    const CSP_BOOL ok = CALL(AcquireContext, phProv, sz, dwFlags, vt);
    // *phProv is read only on success, once the inner entry has filled it.
    if (ok && phProv)
        LOGF(LOG_DEBUG, "[%s] phProv(%#llx) (%s:%d)", fn, (unsigned long long)*phProv, kSrc,
             __LINE__);
    return Out(fn, __LINE__, ok);
}

CSP_EXPORT CSP_BOOL CPReleaseContext(HCRYPTPROV hProv, CSP_DWORD dwFlags) {
    CSP_ENTER();
    const char* fn = "CPReleaseContext";
    In(fn, __LINE__);
    EnsureBound();
    LOGF(LOG_DEBUG, "[%s] hProv(%#llx) dwFlags(%#x) (%s:%d)", fn, (unsigned long long)hProv,
         dwFlags, kSrc, __LINE__);
    // Only the arguments are logged; releasing has no output to show.
    return Out(fn, __LINE__, CALL(ReleaseContext, hProv, dwFlags));
}

CSP_EXPORT CSP_BOOL CPGenKey(HCRYPTPROV hProv, CSP_ALG_ID Algid, CSP_DWORD dwFlags,
                             HCRYPTKEY* phKey) {
    CSP_ENTER();
    const char* fn = "CPGenKey";
    In(fn, __LINE__);
    EnsureBound();
    LOGF(LOG_DEBUG, "[%s] hProv(%#llx) Algid(%s) dwFlags(%#x) (%s:%d)", fn,
         (unsigned long long)hProv, CspAlgName(Algid).c_str(), dwFlags, kSrc, __LINE__);
    // The algorithm is logged by name through CspAlgName, with a formatted fallback for unknown
    // ids.
    const CSP_BOOL ok = CALL(GenKey, hProv, Algid, dwFlags, phKey);
    if (ok && phKey)
        LOGF(LOG_DEBUG, "[%s] phKey(%#llx) (%s:%d)", fn, (unsigned long long)*phKey, kSrc,
             __LINE__);
    return Out(fn, __LINE__, ok);
}

CSP_EXPORT CSP_BOOL CPDeriveKey(HCRYPTPROV hProv, CSP_ALG_ID Algid, HCRYPTHASH hBase,
                                CSP_DWORD dwFlags, HCRYPTKEY* phKey) {
    CSP_ENTER();
    const char* fn = "CPDeriveKey";
    In(fn, __LINE__);
    EnsureBound();
    LOGF(LOG_DEBUG, "[%s] hProv(%#llx) Algid(%s) hBaseData(%#llx) dwFlags(%#x) (%s:%d)", fn,
         (unsigned long long)hProv, CspAlgName(Algid).c_str(), (unsigned long long)hBase, dwFlags,
         kSrc, __LINE__);
    const CSP_BOOL ok = CALL(DeriveKey, hProv, Algid, hBase, dwFlags, phKey);
    if (ok && phKey)
        LOGF(LOG_DEBUG, "[%s] phKey(%#llx) (%s:%d)", fn, (unsigned long long)*phKey, kSrc,
             __LINE__);
    return Out(fn, __LINE__, ok);
}

CSP_EXPORT CSP_BOOL CPDestroyKey(HCRYPTPROV hProv, HCRYPTKEY hKey) {
    CSP_ENTER();
    const char* fn = "CPDestroyKey";
    In(fn, __LINE__);
    EnsureBound();
    LOGF(LOG_DEBUG, "[%s] hProv(%#llx) hKey(%#llx) (%s:%d)", fn, (unsigned long long)hProv,
         (unsigned long long)hKey, kSrc, __LINE__);
    return Out(fn, __LINE__, CALL(DestroyKey, hProv, hKey));
}

CSP_EXPORT CSP_BOOL CPSetKeyParam(HCRYPTPROV hProv, HCRYPTKEY hKey, CSP_DWORD dwParam,
                                  const std::uint8_t* pbData, CSP_DWORD dwFlags) {
    CSP_ENTER();
    const char* fn = "CPSetKeyParam";
    In(fn, __LINE__);
    EnsureBound();
    LOGF(LOG_DEBUG, "[%s] hProv(%#llx) hKey(%#llx) dwParam(%s) dwFlags(%#x) (%s:%d)", fn,
         (unsigned long long)hProv, (unsigned long long)hKey, CspKeyParamName(dwParam).c_str(),
         dwFlags, kSrc, __LINE__);
    // A certificate is dumped only behind its DER header, at most 2048 bytes.
    if (dwParam == 26 && pbData && pbData[0] == 0x30 && pbData[1] == 0x82) {
        // Bytes 2 and 3 hold the big-endian content length after the long form 0x82, and 4 header
        // bytes are added. For example, 0x03 0x10 gives 784 + 4 = 788 bytes.
        const std::size_t len = (std::size_t(pbData[2]) << 8 | pbData[3]) + 4;
        // A certificate longer than 2048 bytes is passed on without any dump.
        if (len <= 2048)
            log_PrintBuffer(LOG_DEBUG, nullptr, nullptr, pbData, len, "[%s] KP_CERTIFICATE", fn);
    }
    return Out(fn, __LINE__, CALL(SetKeyParam, hProv, hKey, dwParam, pbData, dwFlags));
}

CSP_EXPORT CSP_BOOL CPGetKeyParam(HCRYPTPROV hProv, HCRYPTKEY hKey, CSP_DWORD dwParam,
                                  std::uint8_t* pbData, CSP_DWORD* pcbDataLen, CSP_DWORD dwFlags) {
    CSP_ENTER();
    const char* fn = "CPGetKeyParam";
    In(fn, __LINE__);
    EnsureBound();
    LOGF(LOG_DEBUG, "[%s] hProv(%#llx) hKey(%#llx) dwParam(%s) pcbDataLen(%u) dwFlags(%#x) (%s:%d)",
         fn, (unsigned long long)hProv, (unsigned long long)hKey, CspKeyParamName(dwParam).c_str(),
         pcbDataLen ? *pcbDataLen : 0, dwFlags, kSrc, __LINE__);
    // The capacity is saved before the call, because the inner entry overwrites *pcbDataLen with
    // the result length.
    const CSP_DWORD capacity = pcbDataLen ? *pcbDataLen : 0;
    const CSP_BOOL ok = CALL(GetKeyParam, hProv, hKey, dwParam, pbData, pcbDataLen, dwFlags);
    // Dumped only on success; after a failure the buffer contents are not logged.
    if (ok) DumpOut(fn, "pbData", pbData, pcbDataLen, capacity);
    return Out(fn, __LINE__, ok);
}

CSP_EXPORT CSP_BOOL CPSetProvParam(HCRYPTPROV hProv, CSP_DWORD dwParam, const std::uint8_t* pbData,
                                   CSP_DWORD dwFlags) {
    CSP_ENTER();
    const char* fn = "CPSetProvParam";
    In(fn, __LINE__);
    EnsureBound();
    LOGF(LOG_DEBUG, "[%s] hProv(%#llx) dwParam(%#x) dwFlags(%#x) (%s:%d)", fn,
         (unsigned long long)hProv, dwParam, dwFlags, kSrc, __LINE__);
    // dwParam is logged as a number, not by name, and the data is not dumped.
    return Out(fn, __LINE__, CALL(SetProvParam, hProv, dwParam, pbData, dwFlags));
}

CSP_EXPORT CSP_BOOL CPGetProvParam(HCRYPTPROV hProv, CSP_DWORD dwParam, std::uint8_t* pbData,
                                   CSP_DWORD* pcbDataLen, CSP_DWORD dwFlags) {
    CSP_ENTER();
    const char* fn = "CPGetProvParam";
    In(fn, __LINE__);
    EnsureBound();
    LOGF(LOG_DEBUG, "[%s] hProv(%#llx) dwParam(%#x) pcbDataLen(%u) dwFlags(%#x) (%s:%d)", fn,
         (unsigned long long)hProv, dwParam, pcbDataLen ? *pcbDataLen : 0, dwFlags, kSrc, __LINE__);
    const CSP_DWORD capacity = pcbDataLen ? *pcbDataLen : 0;
    // Same capacity rule as GetKeyParam. The reported length is logged as well, since it can
    // differ from the bytes dumped.
    const CSP_BOOL ok = CALL(GetProvParam, hProv, dwParam, pbData, pcbDataLen, dwFlags);
    if (ok) {
        DumpOut(fn, "pbData", pbData, pcbDataLen, capacity);
        if (pcbDataLen)
            LOGF(LOG_DEBUG, "[%s] pcbDataLen(%u) (%s:%d)", fn, *pcbDataLen, kSrc, __LINE__);
    }
    return Out(fn, __LINE__, ok);
}

CSP_EXPORT CSP_BOOL CPSetHashParam(HCRYPTPROV hProv, HCRYPTHASH hHash, CSP_DWORD dwParam,
                                   const std::uint8_t* pbData, CSP_DWORD dwFlags) {
    CSP_ENTER();
    const char* fn = "CPSetHashParam";
    In(fn, __LINE__);
    EnsureBound();
    LOGF(LOG_DEBUG, "[%s] hProv(%#llx) hHash(%#llx) dwParam(%#x) dwFlags(%#x) (%s:%d)", fn,
         (unsigned long long)hProv, (unsigned long long)hHash, dwParam, dwFlags, kSrc, __LINE__);
    return Out(fn, __LINE__, CALL(SetHashParam, hProv, hHash, dwParam, pbData, dwFlags));
}

CSP_EXPORT CSP_BOOL CPGetHashParam(HCRYPTPROV hProv, HCRYPTHASH hHash, CSP_DWORD dwParam,
                                   std::uint8_t* pbData, CSP_DWORD* pcbDataLen, CSP_DWORD dwFlags) {
    CSP_ENTER();
    const char* fn = "CPGetHashParam";
    In(fn, __LINE__);
    EnsureBound();
    LOGF(LOG_DEBUG,
         "[%s] hProv(%#llx) hHash(%#llx) dwParam(%#x) pcbDataLen(%u) dwFlags(%#x) (%s:%d)", fn,
         (unsigned long long)hProv, (unsigned long long)hHash, dwParam,
         pcbDataLen ? *pcbDataLen : 0, dwFlags, kSrc, __LINE__);
    // Neither the hash value nor its buffer is dumped.
    const CSP_BOOL ok = CALL(GetHashParam, hProv, hHash, dwParam, pbData, pcbDataLen, dwFlags);
    // The hash value is logged by its length only.
    if (ok && pcbDataLen)
        LOGF(LOG_DEBUG, "[%s] pcbDataLen(%u) (%s:%d)", fn, *pcbDataLen, kSrc, __LINE__);
    return Out(fn, __LINE__, ok);
}

CSP_EXPORT CSP_BOOL CPExportKey(HCRYPTPROV hProv, HCRYPTKEY hKey, HCRYPTKEY hPubKey,
                                CSP_DWORD dwBlobType, CSP_DWORD dwFlags, std::uint8_t* pbData,
                                CSP_DWORD* pcbDataLen) {
    CSP_ENTER();
    const char* fn = "CPExportKey";
    In(fn, __LINE__);
    EnsureBound();
    LOGF(LOG_DEBUG,
         "[%s] hProv(%#llx) hKey(%#llx) hPubKey(%#llx) dwBlobType(%#x) dwFlags(%#x) (%s:%d)", fn,
         (unsigned long long)hProv, (unsigned long long)hKey, (unsigned long long)hPubKey,
         dwBlobType, dwFlags, kSrc, __LINE__);
    // The key blob is not dumped; only its reported length is logged.
    const CSP_BOOL ok =
        CALL(ExportKey, hProv, hKey, hPubKey, dwBlobType, dwFlags, pbData, pcbDataLen);
    if (ok && pcbDataLen)
        LOGF(LOG_DEBUG, "[%s] pcbDataLen(%u) (%s:%d)", fn, *pcbDataLen, kSrc, __LINE__);
    return Out(fn, __LINE__, ok);
}

CSP_EXPORT CSP_BOOL CPImportKey(HCRYPTPROV hProv, const std::uint8_t* pbData, CSP_DWORD cbDataLen,
                                HCRYPTKEY hPubKey, CSP_DWORD dwFlags, HCRYPTKEY* phKey) {
    CSP_ENTER();
    const char* fn = "CPImportKey";
    In(fn, __LINE__);
    EnsureBound();
    LOGF(LOG_DEBUG, "[%s] hProv(%#llx) cbDataLen(%u) hPubKey(%#llx) dwFlags(%#x) (%s:%d)", fn,
         (unsigned long long)hProv, cbDataLen, (unsigned long long)hPubKey, dwFlags, kSrc,
         __LINE__);
    // The input blob is not dumped; only its length and the new handle are logged.
    const CSP_BOOL ok = CALL(ImportKey, hProv, pbData, cbDataLen, hPubKey, dwFlags, phKey);
    if (ok && phKey)
        LOGF(LOG_DEBUG, "[%s] phKey(%#llx) (%s:%d)", fn, (unsigned long long)*phKey, kSrc,
             __LINE__);
    return Out(fn, __LINE__, ok);
}

CSP_EXPORT CSP_BOOL CPEncrypt(HCRYPTPROV hProv, HCRYPTKEY hKey, HCRYPTHASH hHash, CSP_BOOL fFinal,
                              CSP_DWORD dwFlags, std::uint8_t* pbData, CSP_DWORD* pcbDataLen,
                              CSP_DWORD cbBufLen) {
    CSP_ENTER();
    const char* fn = "CPEncrypt";
    In(fn, __LINE__);
    EnsureBound();
    // The plain text is logged by its length only.
    LOGF(LOG_DEBUG,
         "[%s] hProv(%#llx) hKey(%#llx) hHash(%#llx) Final(%d) dwFlags(%#x) pcbDataLen(%u) "
         "cbBufLen(%u) (%s:%d)",
         fn, (unsigned long long)hProv, (unsigned long long)hKey, (unsigned long long)hHash, fFinal,
         dwFlags, pcbDataLen ? *pcbDataLen : 0, cbBufLen, kSrc, __LINE__);
    const CSP_BOOL ok =
        CALL(Encrypt, hProv, hKey, hHash, fFinal, dwFlags, pbData, pcbDataLen, cbBufLen);
    // Clamps to cbBufLen, the real buffer size, rather than to the length on entry, since the
    // output may be longer than the input.
    if (ok) DumpOut(fn, "pbData", pbData, pcbDataLen, cbBufLen);
    return Out(fn, __LINE__, ok);
}

CSP_EXPORT CSP_BOOL CPDecrypt(HCRYPTPROV hProv, HCRYPTKEY hKey, HCRYPTHASH hHash, CSP_BOOL fFinal,
                              CSP_DWORD dwFlags, std::uint8_t* pbData, CSP_DWORD* pcbDataLen) {
    CSP_ENTER();
    const char* fn = "CPDecrypt";
    In(fn, __LINE__);
    EnsureBound();
    LOGF(LOG_DEBUG,
         "[%s] hProv(%#llx) hKey(%#llx) hHash(%#llx) Final(%d) dwFlags(%#x) pcbDataLen(%u) (%s:%d)",
         fn, (unsigned long long)hProv, (unsigned long long)hKey, (unsigned long long)hHash, fFinal,
         dwFlags, pcbDataLen ? *pcbDataLen : 0, kSrc, __LINE__);
    // The cipher text is dumped before the call, because the same buffer holds the plain text
    // afterwards. The dump uses the length on entry.
    if (pbData && pcbDataLen)
        log_PrintBuffer(LOG_DEBUG, nullptr, nullptr, pbData, *pcbDataLen, "[%s] pbData", fn);
    const CSP_BOOL ok = CALL(Decrypt, hProv, hKey, hHash, fFinal, dwFlags, pbData, pcbDataLen);
    // The plain text is logged by its length only.
    if (ok && pcbDataLen)
        LOGF(LOG_DEBUG, "[%s] pcbDataLen(%u) (%s:%d)", fn, *pcbDataLen, kSrc, __LINE__);
    return Out(fn, __LINE__, ok);
}

CSP_EXPORT CSP_BOOL CPCreateHash(HCRYPTPROV hProv, CSP_ALG_ID Algid, HCRYPTKEY hKey,
                                 CSP_DWORD dwFlags, HCRYPTHASH* phHash) {
    CSP_ENTER();
    const char* fn = "CPCreateHash";
    In(fn, __LINE__);
    EnsureBound();
    LOGF(LOG_DEBUG, "[%s] hProv(%#llx) Algid(%s) hKey(%#llx) dwFlags(%#x) (%s:%d)", fn,
         (unsigned long long)hProv, CspAlgName(Algid).c_str(), (unsigned long long)hKey, dwFlags,
         kSrc, __LINE__);
    // The new hash handle is logged only when the call succeeded and the slot exists.
    const CSP_BOOL ok = CALL(CreateHash, hProv, Algid, hKey, dwFlags, phHash);
    if (ok && phHash)
        LOGF(LOG_DEBUG, "[%s] phHash(%#llx) (%s:%d)", fn, (unsigned long long)*phHash, kSrc,
             __LINE__);
    return Out(fn, __LINE__, ok);
}

CSP_EXPORT CSP_BOOL CPHashData(HCRYPTPROV hProv, HCRYPTHASH hHash, const std::uint8_t* pbData,
                               CSP_DWORD cbDataLen, CSP_DWORD dwFlags) {
    CSP_ENTER();
    const char* fn = "CPHashData";
    In(fn, __LINE__);
    EnsureBound();
    // The data is logged by its length only.
    LOGF(LOG_DEBUG, "[%s] hProv(%#llx) hHash(%#llx) cbDataLen(%u) dwFlags(%#x) (%s:%d)", fn,
         (unsigned long long)hProv, (unsigned long long)hHash, cbDataLen, dwFlags, kSrc, __LINE__);
    // The data bytes are not dumped.
    return Out(fn, __LINE__, CALL(HashData, hProv, hHash, pbData, cbDataLen, dwFlags));
}

CSP_EXPORT CSP_BOOL CPHashSessionKey(HCRYPTPROV hProv, HCRYPTHASH hHash, HCRYPTKEY hKey,
                                     CSP_DWORD dwFlags) {
    CSP_ENTER();
    const char* fn = "CPHashSessionKey";
    In(fn, __LINE__);
    EnsureBound();
    LOGF(LOG_DEBUG, "[%s] hProv(%#llx) hHash(%#llx) hKey(%#llx) dwFlags(%#x) (%s:%d)", fn,
         (unsigned long long)hProv, (unsigned long long)hHash, (unsigned long long)hKey, dwFlags,
         kSrc, __LINE__);
    // No key material is logged, only the two handles.
    return Out(fn, __LINE__, CALL(HashSessionKey, hProv, hHash, hKey, dwFlags));
}

CSP_EXPORT CSP_BOOL CPSignHash(HCRYPTPROV hProv, HCRYPTHASH hHash, CSP_DWORD dwKeySpec,
                               const CSP_WCHAR* desc, CSP_DWORD dwFlags, std::uint8_t* pbSignature,
                               CSP_DWORD* pcbSigLen) {
    CSP_ENTER();
    const char* fn = "CPSignHash";
    In(fn, __LINE__);
    EnsureBound();
    LOGF(LOG_DEBUG, "[%s] hProv(%#llx) hHash(%#llx) dwKeySpec(%s) dwFlags(%#x) (%s:%d)", fn,
         (unsigned long long)hProv, (unsigned long long)hHash, CspKeySpecName(dwKeySpec).c_str(),
         dwFlags, kSrc, __LINE__);
    // The capacity is saved before the call; a null length slot gives 0, and DumpOut then skips
    // the dump.
    const CSP_DWORD capacity = pcbSigLen ? *pcbSigLen : 0;
    const CSP_BOOL ok =
        CALL(SignHash, hProv, hHash, dwKeySpec, desc, dwFlags, pbSignature, pcbSigLen);
    if (ok) DumpOut(fn, "pbSignature", pbSignature, pcbSigLen, capacity);
    return Out(fn, __LINE__, ok);
}

CSP_EXPORT CSP_BOOL CPDestroyHash(HCRYPTPROV hProv, HCRYPTHASH hHash) {
    CSP_ENTER();
    const char* fn = "CPDestroyHash";
    In(fn, __LINE__);
    EnsureBound();
    LOGF(LOG_DEBUG, "[%s] hProv(%#llx) hHash(%#llx) (%s:%d)", fn, (unsigned long long)hProv,
         (unsigned long long)hHash, kSrc, __LINE__);
    // Only the two handles are logged.
    return Out(fn, __LINE__, CALL(DestroyHash, hProv, hHash));
}

CSP_EXPORT CSP_BOOL CPVerifySignature(HCRYPTPROV hProv, HCRYPTHASH hHash,
                                      const std::uint8_t* pbSignature, CSP_DWORD cbSigLen,
                                      HCRYPTKEY hPubKey, const CSP_WCHAR* desc, CSP_DWORD dwFlags) {
    CSP_ENTER();
    const char* fn = "CPVerifySignature";
    In(fn, __LINE__);
    EnsureBound();
    LOGF(LOG_DEBUG,
         "[%s] hProv(%#llx) hHash(%#llx) cbSigLen(%u) hPubKey(%#llx) dwFlags(%#x) (%s:%d)", fn,
         (unsigned long long)hProv, (unsigned long long)hHash, cbSigLen,
         (unsigned long long)hPubKey, dwFlags, kSrc, __LINE__);
    // Dumped with cbSigLen as given, and only when the pointer is set.
    if (pbSignature)
        log_PrintBuffer(LOG_DEBUG, nullptr, nullptr, pbSignature, cbSigLen, "[%s] pbSignature", fn);
    return Out(fn, __LINE__,
               CALL(VerifySignature, hProv, hHash, pbSignature, cbSigLen, hPubKey, desc, dwFlags));
}

CSP_EXPORT CSP_BOOL CPGenRandom(HCRYPTPROV hProv, CSP_DWORD dwLen, std::uint8_t* pbBuffer) {
    CSP_ENTER();
    const char* fn = "CPGenRandom";
    In(fn, __LINE__);
    EnsureBound();
    LOGF(LOG_DEBUG, "[%s] hProv(%#llx) dwLen(%u) (%s:%d)", fn, (unsigned long long)hProv, dwLen,
         kSrc, __LINE__);
    // The random bytes are not logged.
    return Out(fn, __LINE__, CALL(GenRandom, hProv, dwLen, pbBuffer));
}

CSP_EXPORT CSP_BOOL CPGetUserKey(HCRYPTPROV hProv, CSP_DWORD dwKeySpec, HCRYPTKEY* phUserKey) {
    CSP_ENTER();
    const char* fn = "CPGetUserKey";
    In(fn, __LINE__);
    EnsureBound();
    LOGF(LOG_DEBUG, "[%s] hProv(%#llx) dwKeySpec(%s) (%s:%d)", fn, (unsigned long long)hProv,
         CspKeySpecName(dwKeySpec).c_str(), kSrc, __LINE__);
    // *phUserKey is read only after a successful call.
    const CSP_BOOL ok = CALL(GetUserKey, hProv, dwKeySpec, phUserKey);
    if (ok && phUserKey)
        LOGF(LOG_DEBUG, "[%s] phUserKey(%#llx) (%s:%d)", fn, (unsigned long long)*phUserKey, kSrc,
             __LINE__);
    return Out(fn, __LINE__, ok);
}

CSP_EXPORT CSP_BOOL CPGetCSPName(CSP_WCHAR* name) {
    CSP_ENTER();
    const char* fn = "CPGetCSPName";
    In(fn, __LINE__);
    // A null name returns TRUE without calling the table and without a return line.
    if (!name) return CSP_TRUE;  // nothing to copy into
    // Its result is not used; this export returns TRUE either way.
    CALL(GetCSPName, name);
    // Logs kCspNameAnsi rather than the UTF-16 text written into name, which %s could not print.
    LOGF(LOG_DEBUG, "[%s] CSPName(%s) (%s:%d)", fn, kCspNameAnsi, kSrc, __LINE__);
    // The return line is written directly rather than through Out, so the last error is neither
    // logged nor stored again.
    LOGF(LOG_TRACE, "[%s] return (%s:%d)", fn, kSrc, __LINE__);
    return CSP_TRUE;
}
