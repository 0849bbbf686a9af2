// The library's face: the function table, the environment entries, the
// common shape of the entries that work on a token (debugger lines, argument
// checks, the token's DeviceMutex around the inner operation, error line),
// and the library's start and stop.
#include <cstdlib>
#include <cstring>
#include <string>

#include "KV_HD_Ulvar7/face/face_shape.h"
#include "KV_HD_Ulvar7/keyobj/keyobj_internal.h"
#include "KV_HD_Ulvar7/link/internal.h"
#include "KV_HD_Ulvar7/store/store.h"
#include "KV_HD_Ulvar7/trace.h"
#include "platform/library_life.h"

using namespace uklr;
using namespace ukface;

namespace {

// The one table every caller of ukGetFunctionList gets a pointer to. It has static storage, so it
// starts zeroed, and it is filled again on each ukGetFunctionList call.
UkFunctionList g_table;

}  // namespace

extern "C" {

// ---- environment ----

namespace {

// 1..19 characters of letters, digits, '_', '.' and '-' (the names the
// service takes).
bool IsRelayNameText(const char* s) {
    // strnlen is bounded by kMaxRelayName, so a string with no NUL is never read past that limit.
    // A length that reaches the limit means no terminator was found within it, and the name is
    // refused.
    const size_t n = ::strnlen(s, kMaxRelayName);
    if (n == 0 || n >= kMaxRelayName) return false;
    for (size_t i = 0; i < n; ++i) {
        const char c = s[i];
        if (!((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
              c == '_' || c == '.' || c == '-'))
            return false;
    }
    return true;
}

}  // namespace

// Each entry first takes a HostCall and returns kLibraryClosed when it is refused, so no entry
// runs once the stop has closed the library to host calls. InitEnv opens the trace, writes the
// banner, picks the relay name and opens the service connection under it.
UK_EXPORT DWORD RZ771_InitEnv(const char* relayName) {
    const kv::plat::HostCall call;
    if (!call) return kLibraryClosed;
    uktrace::SetTraceFile();
    const std::string stars(43, '*');
    const std::string blank = "*" + std::string(41, ' ') + "*";
    const std::string lines[] = {stars,
                                 blank,
                                 blank,
                                 "*      UKEY V2.0 Lib Log File             *",
                                 blank,
                                 "*        ------> is error                 *",
                                 "*        ======> is the run route         *",
                                 blank,
                                 stars,
                                 std::string(43, ' '),
                                 std::string(43, ' ')};
    for (const std::string& l : lines) uktrace::Debug((l + "\n").c_str());
    uktrace::Debug("InitEnv starting......\n");
    const char* name = kDefaultRelayName;
    // A given name is used whenever it is shorter than kMaxRelayName; only its length is checked
    // here, not its characters. A non-null name that is too long falls back to kDefaultRelayName
    // and does not consult the environment.
    if (relayName != nullptr && ::strnlen(relayName, kMaxRelayName) < kMaxRelayName) {
        name = relayName;
    } else if (relayName == nullptr) {
        // A service started under another relay name (tests, demonstrations)
        // for the libraries that ask for the default one; the socket is still
        // taken only from root or the caller himself.
        const char* env = ::secure_getenv("KVSOFT_RELAY_NAME");
        // secure_getenv gives null in a process running with raised privileges, so the override
        // then has no effect. An environment value that fails IsRelayNameText also leaves the
        // default in place.
        if (env != nullptr && IsRelayNameText(env)) name = env;
    }
    // The service's result is returned as it is; the error branch only writes trace lines.
    uint32_t rc = UK_Srv_InitSrvEvent(name);
    if (rc != UKLR_OK) {
        uktrace::Write("---->UK_Srv_InitSrvEvent. Error \n");
        uktrace::WriteCode(rc);
        uktrace::Write("---->uk_dev_InitEnv......\n");
    }
    uktrace::Debug("InitEnv End........\n");
    return rc;
}

// Once admitted by the HostCall, FinalEnv always returns UKLR_OK, whatever uk_dev_FinalEnv does.
UK_EXPORT DWORD RZ771_FinalEnv(void* /*reserved*/) {
    const kv::plat::HostCall call;
    if (!call) return kLibraryClosed;
    uktrace::Debug("FinalEnv starting......\n");
    uk_dev_FinalEnv();
    uktrace::Debug("FinalEnv End........\n");
    return UKLR_OK;
}

// Touches nothing of the library, so it needs no host call: its one answer
// holds after the stop as well.
UK_EXPORT DWORD RZ771_DisplayStr(void) { return UKLR_FUNCTION_SUPPORT; }

// TokenEntry still checks the handle and takes the token's mutex. An inner success is turned into
// UKLR_FUNCTION_SUPPORT, so the caller never sees 0, while handle or mutex errors from TokenEntry
// pass through unchanged.
UK_EXPORT DWORD RZ771_SendMsgWithCertRefresh(UkTokenContext* hToken) {
    DWORD rc = TokenEntry("SendMsgWithCertRefresh", hToken, true, "", [] {
        uk_SendMsgWithCertRefresh();  // the answer is not examined
        return UKLR_OK;
    });
    return rc == UKLR_OK ? UKLR_FUNCTION_SUPPORT : rc;
}

// ---- stubs: the token has no such function ----

UK_EXPORT DWORD RZ771_ActivateToken(UkTokenContext* hToken, DWORD, DWORD, const void* p, BYTE n) {
    // The third argument of StubEntry is each stub's argument check. ActivateToken accepts a
    // non-null p with n from 0 to 16.
    return StubEntry("ActivateToken", hToken, p != nullptr && n <= 16,
                     "---->uk_ActivateToken ......\n", true, kParamLineShort);
}
UK_EXPORT DWORD RZ771_AppendRecord(UkTokenContext* hToken, const void* record) {
    return StubEntry("AppendRecord", hToken, record != nullptr, "---->uk_AppendRecord ......\n");
}
UK_EXPORT DWORD RZ771_DelFile(UkTokenContext* hToken) {
    return StubEntry("DelFile", hToken, true, "---->uk_DelFile ......\n");
}
UK_EXPORT DWORD RZ771_GetFileList(UkTokenContext* hToken, DWORD, void* list) {
    return StubEntry("GetFileList", hToken, list != nullptr, "---->uk_GetFileList ......\n");
}
UK_EXPORT DWORD RZ771_GetFileStatus(UkTokenContext* hToken, void* p, void* q) {
    return StubEntry("GetFileStatus", hToken, p != nullptr && q != nullptr,
                     "---->uk_GetFileStatus ......\n");
}
UK_EXPORT DWORD RZ771_SetFileStatus(UkTokenContext* hToken, void* p, void* q) {
    return StubEntry("SetFileStatus", hToken, p != nullptr && q != nullptr,
                     "---->uk_SetFileStatus ......\n");
}
UK_EXPORT DWORD RZ771_UnlockPIN(UkTokenContext* hToken, DWORD, const void* p, DWORD n) {
    // UnlockPIN is the only stub here that passes false for StubEntry's fifth argument, where the
    // others leave it at its default.
    return StubEntry("UnlockPIN", hToken, p != nullptr && n != 0, "---->uk_UnlockPIN ......\n",
                     false);
}
UK_EXPORT DWORD RZ771_InterAuth(UkTokenContext* hToken, DWORD, const void* p, DWORD n) {
    // InterAuth passes its argument check only with exactly 16 bytes.
    return StubEntry("InterAuth", hToken, p != nullptr && n == 16, "---->uk_InterAuth ......\n");
}
UK_EXPORT DWORD RZ771_GenerateSecretKey(UkTokenContext* hToken, DWORD, DWORD, void* p) {
    return StubEntry("GenerateSecretKey", hToken, p != nullptr,
                     "---->uk_GenerateSecretKey ......\n");
}
UK_EXPORT DWORD RZ771_ExportPrivateKey(UkTokenContext* hToken, DWORD, void* p, void* q) {
    return StubEntry("ExportPrivateKey", hToken, p != nullptr && q != nullptr,
                     "---->uk_ExportPrivateKey ......\n");
}
UK_EXPORT DWORD RZ771_ExportSecretKey(UkTokenContext* hToken, DWORD, void* p, void* q) {
    return StubEntry("ExportSecretKey", hToken, p != nullptr && q != nullptr,
                     "---->uk_ExportSecretKey ......\n");
}
UK_EXPORT DWORD RZ771_ImportSecretKey(UkTokenContext* hToken, DWORD, void* p, void* q) {
    return StubEntry("ImportSecretKey", hToken, p != nullptr && q != nullptr,
                     "---->uk_ImportSecretKey ......\n");
}

// ---- no-ops: the mutex only ----

UK_EXPORT DWORD RZ771_Logout(UkTokenContext* hToken) { return NoOpEntry("LogOut", hToken, true); }
// NoOpEntry takes only the handle and the argument check; the trace name of Logout is spelled
// "LogOut".
UK_EXPORT DWORD RZ771_EnumSymObj(UkTokenContext* hToken, DWORD, void* p) {
    return NoOpEntry("EnumSymObj", hToken, p != nullptr);
}
UK_EXPORT DWORD RZ771_CreateSymObj(UkTokenContext* hToken, void* p) {
    return NoOpEntry("CreateSymObj", hToken, p != nullptr);
}
UK_EXPORT DWORD RZ771_DeleteSymObj(UkTokenContext* hToken, void* p) {
    return NoOpEntry("DeleteSymObj", hToken, p != nullptr);
}
UK_EXPORT DWORD RZ771_ReadSymObj(UkTokenContext* hToken, void* p) {
    return NoOpEntry("ReadSymObj", hToken, p != nullptr);
}
UK_EXPORT DWORD RZ771_WriteSymObj(UkTokenContext* hToken, void* p) {
    return NoOpEntry("WriteSymObj", hToken, p != nullptr);
}

// ---- PINs, authentication, transport key, label and information ----

UK_EXPORT DWORD RZ771_SetTransKey(UkTokenContext* h, DWORD, BYTE keyId, const BYTE* key,
                                  DWORD keyLen) {
    // Only the key pointer is checked at the face; keyId and keyLen go to uk_dev_SetTransKey as
    // given.
    return TokenEntry("SetTransKey", h, key != nullptr, "---->uk_dev_SetTransKey ......\n",
                      [&] { return uk_dev_SetTransKey(h, keyId, key, keyLen); });
}
UK_EXPORT DWORD RZ771_GetDevLabel(UkTokenContext* h, char* label, DWORD* pLen) {
    return TokenEntry(
        "GetDevLabel", h, label != nullptr && pLen != nullptr, "---->uk_dev_GetDevLabel \n",
        [&] { return uk_dev_GetDevLabel(h, label, pLen); }, kParamLineShort);
}
UK_EXPORT DWORD RZ771_SetDevLabel(UkTokenContext* h, const char* label, DWORD len) {
    return TokenEntry(
        "SetDevLabel", h, label != nullptr && len > 0, "---->uk_dev_SetDevLabel \n",
        [&] { return uk_dev_SetDevLabel(h, label, len); }, kParamLineShort);
}
UK_EXPORT DWORD RZ771_GetDevInfo(UkTokenContext* h, UkDevInfo* info) {
    return TokenEntry("GetDevInfo", h, info != nullptr, "---->uk_dev_GetDevInfo ......\n",
                      [&] { return uk_dev_GetDevInfo(h, info); });
}
UK_EXPORT DWORD RZ771_CreatePIN(UkTokenContext* h, const BYTE* attrs, const BYTE* pin,
                                DWORD pinLen) {
    return TokenEntry("CreatePIN", h, attrs != nullptr && pin != nullptr && pinLen > 0,
                      "---->uk_CreatePIN ......\n",
                      [&] { return uk_CreatePIN(h, attrs, pin, pinLen); });
}
UK_EXPORT DWORD RZ771_ModifyPIN(UkTokenContext* h, DWORD, BYTE pinId, const BYTE* oldPin,
                                DWORD oldLen, const BYTE* newPin, DWORD newLen) {
    return TokenEntry("ModifyPIN", h,
                      oldPin != nullptr && oldLen > 0 && newPin != nullptr && newLen > 0,
                      "---->uk_ModifyPIN ......\n", [&] {
                          // The application DF is selected only when both PINs fit kUkMaxPin, and
                          // the result of that selection is not examined. uk_ModifyPIN is called
                          // either way, so over-long PINs get its own answer.
                          if (oldLen <= kUkMaxPin && newLen <= kUkMaxPin) uk_SelectAPPDF(h);
                          return uk_ModifyPIN(h, pinId, oldPin, oldLen, newPin, newLen);
                      });
}
UK_EXPORT DWORD RZ771_ResetPIN(UkTokenContext* h, DWORD, BYTE pinId, const BYTE* newPin,
                               DWORD len) {
    return TokenEntry("ReSetPIN", h, newPin != nullptr && len > 0, "---->uk_ReSetPIN ......\n",
                      [&] {
                          // As in Login, an over-long PIN skips the selection and is left for
                          // uk_ReSetPIN to refuse.
                          if (len <= kUkMaxPin) uk_SelectAPPDF(h);
                          return uk_ReSetPIN(h, pinId, newPin, len);
                      });
}
UK_EXPORT DWORD RZ771_Login(UkTokenContext* h, DWORD, BYTE pinId, const BYTE* pin, DWORD len) {
    return TokenEntry("Login", h, pin != nullptr && len > 0, "---->uk_Login ......\n", [&] {
        // A PIN that the command cannot carry is refused before anything is sent.
        if (len <= kUkMaxPin) uk_SelectAPPDF(h);
        return uk_Login(h, pinId, pin, len);
    });
}
UK_EXPORT DWORD RZ771_GetRetryTimes(UkTokenContext* h, DWORD, BYTE pinId, DWORD* pResult) {
    return TokenEntry("GetRetryTimes", h, pResult != nullptr, "---->uk_GetRetryTimes ......\n",
                      [&] { return uk_GetRetryTimes(h, pinId, pResult); });
}
UK_EXPORT DWORD RZ771_ExterAuth(UkTokenContext* h, BYTE keyId, const BYTE* key, DWORD keyLen) {
    // ExterAuth accepts only a 16-byte key.
    return TokenEntry("ExterAuth", h, key != nullptr && keyLen == 16, "---->uk_ExterAuth ......\n",
                      [&] { return uk_ExterAuth(h, keyId, key, keyLen); });
}

// ---- files ----

UK_EXPORT DWORD RZ771_CreateCOSFile(UkTokenContext* h, const UkFileCreateInfo* info) {
    return TokenEntry("CreateCOSFile", h, info != nullptr, "---->uk_CreateCOSFile ......\n",
                      [&] { return uk_CreateCOSFile(h, info); });
}
UK_EXPORT DWORD RZ771_SelectFile(UkTokenContext* h, BYTE flag, const BYTE* fid) {
    // The identifier is checked inside, after the flag.
    return TokenEntry("SelectFile", h, true, "---->uk_SelectFile ......\n",
                      [&] { return uk_SelectFile(h, flag, fid); });
}
UK_EXPORT DWORD RZ771_ReadFile(UkTokenContext* h, DWORD offset, BYTE* buf, DWORD* pLen) {
    // Because && evaluates left to right, *pLen is read only after pLen has been found non-null; a
    // requested length of 0 is refused as a bad argument.
    return TokenEntry("ReadFile", h, buf != nullptr && pLen != nullptr && *pLen > 0,
                      "---->uk_ReadFile ......\n", [&] {
                          // SettleSelected is given the requested offset and length before the
                          // read. A non-zero result is returned as it is, and nothing is read.
                          uint32_t rc = ukstore::SettleSelected(h, offset, *pLen);
                          return rc == UKLR_OK ? uk_ReadFile(h, offset, buf, pLen) : rc;
                      });
}
UK_EXPORT DWORD RZ771_WriteFile(UkTokenContext* h, DWORD offset, const BYTE* data, DWORD len) {
    return TokenEntry("WriteFile", h, data != nullptr && len > 0, "---->uk_WriteFile ......\n",
                      [&] { return uk_WriteFile(h, offset, data, len); });
}
UK_EXPORT DWORD RZ771_ReadRecord(UkTokenContext* h, BYTE recordNo, BYTE* buf, DWORD* pLen) {
    return TokenEntry("ReadRecord", h, buf != nullptr && pLen != nullptr,
                      "---->uk_ReadRecord ......\n", [&] {
                          // A record read settles the selected file over a fixed span, offset 0
                          // and length 0x10000, whatever the record number.
                          uint32_t rc = ukstore::SettleSelected(h, 0, 0x10000);
                          return rc == UKLR_OK ? uk_ReadRecord(h, recordNo, buf, pLen) : rc;
                      });
}
UK_EXPORT DWORD RZ771_UpdateRecord(UkTokenContext* h, BYTE recordNo, const BYTE* data, DWORD len) {
    return TokenEntry("UpdateRecord", h, data != nullptr, "---->uk_UpdateRecord ......\n",
                      [&] { return uk_UpdateRecord(h, recordNo, data, len); });
}
UK_EXPORT DWORD RZ771_DeleteRecord(UkTokenContext* h, BYTE recordNo) {
    return TokenEntry("DeleteRecord", h, true, "---->uk_DeleteRecord ......\n",
                      [&] { return uk_DeleteRecord(h, recordNo); });
}

// ---- algorithms, random numbers and keys ----

UK_EXPORT DWORD RZ771_EnumAlg(UkTokenContext* h, DWORD* algIds, DWORD* pCount) {
    // The handle is checked and its mutex taken, but uk_EnumAlg gets no token. Only pCount is
    // required here; algIds may be null at the face.
    return TokenEntry("EnumAlg", h, pCount != nullptr, "---->uk_EnumAlg ......\n",
                      [&] { return uk_EnumAlg(algIds, pCount); });
}
UK_EXPORT DWORD RZ771_GetAlgInfo(UkTokenContext* h, DWORD algId, UkAlgInfo* info) {
    return TokenEntry("GetAlgInfo", h, info != nullptr, "---->uk_GetAlgInfo ......\n",
                      [&] { return uk_GetAlgInfo(algId, info); });
}
UK_EXPORT DWORD RZ771_GenRandom(UkTokenContext* h, BYTE* buf, DWORD len) {
    // Only requests of 1 to 512 bytes reach the token.
    return TokenEntry("GenRandom", h, buf != nullptr && len >= 1 && len <= 512,
                      "---->uk_TokenGenRandom ......\n",
                      [&] { return uk_TokenGenRandom(h, buf, len); });
}
UK_EXPORT DWORD RZ771_GenerateKeyPair(UkTokenContext* h, DWORD algId, DWORD bits, DWORD, DWORD,
                                      const UkFid* pub, const UkFid* pri) {
    return TokenEntry("GenerateKeyPair", h, pub != nullptr && pri != nullptr,
                      "---->uk_GenerateKeyPair ......\n",
                      [&] { return uk_GenerateKeyPair(h, algId, bits, pub, pri); });
}
UK_EXPORT DWORD RZ771_ImportPrivateKey(UkTokenContext* h, DWORD algId, const UkFid* fid,
                                       const UkPriKeyBlob* key) {
    return TokenEntry("ImportPrivateKey", h, fid != nullptr && key != nullptr,
                      "---->uk_ImportPrivateKey ......\n", [&] {
                          // The application DF is selected before every private key import,
                          // whatever the key length, and the result of that selection is not
                          // examined. The public key import below does the same.
                          uk_SelectAPPDF(h);
                          return uk_ImportPrivateKeyPair(h, algId, fid, key);
                      });
}
UK_EXPORT DWORD RZ771_ExportPublicKey(UkTokenContext* h, DWORD algId, const UkFid* fid,
                                      UkPubKeyBlob* key) {
    return TokenEntry("ExportPublicKey", h, fid != nullptr && key != nullptr,
                      "---->uk_ExportPublicKey ......\n",
                      [&] { return uk_ExportPublicKey(h, algId, fid, key); });
}
UK_EXPORT DWORD RZ771_ImportPublicKey(UkTokenContext* h, DWORD algId, const UkFid* fid,
                                      const UkPubKeyBlob* key) {
    return TokenEntry("ImportPublicKey", h, fid != nullptr && key != nullptr,
                      "---->uk_ImportPublicKey ......\n", [&] {
                          uk_SelectAPPDF(h);
                          return uk_ImportPublicKeyPair(h, algId, fid, key);
                      });
}

// ---- token commands not carried by this build yet: arguments checked,
// ---- the mutex taken and given back, UKLR_FUNCTION_SUPPORT ----

UK_EXPORT DWORD RZ771_InitTokenFile(UkTokenContext* h, const BYTE* soPin, DWORD soPinLen,
                                    DWORD soMaxTries, const BYTE* userPin, DWORD userPinLen,
                                    DWORD userMaxTries, const char* label, void* progressWnd) {
    // No argument is checked at the face; the PINs, label and progress window all go to
    // uk_InitTokenFile unchecked.
    return TokenEntry("InitTokenFile", h, true, "---->uk_InitTokenFile ......\n", [&] {
        return uk_InitTokenFile(h, soPin, soPinLen, soMaxTries, userPin, userPinLen, userMaxTries,
                                label, progressWnd);
    });
}
UK_EXPORT DWORD RZ771_DeleteMF(UkTokenContext* h) {
    return TokenEntry("DeleteMF", h, true, "---->uk_DeleteMF ......\n",
                      [&] { return uk_DeleteMF(h); });
}
UK_EXPORT DWORD RZ771_SelectAppDF(UkTokenContext* h) {
    return TokenEntry("SelectAPPDF", h, true, "---->uk_SelectAPPDF ......\n",
                      [&] { return uk_SelectAPPDF(h); });
}
// ---- the table ----

UK_EXPORT DWORD ukGetFunctionList(UkFunctionList** ppList) {
    // A null ppList is accepted: the table is still filled and UKLR_OK returned, but no pointer is
    // handed back. Filling again on each call writes the same values, so repeated calls are
    // harmless.
    const kv::plat::HostCall call;
    if (!call) return kLibraryClosed;
    g_table.version = kUkFunctionListVersion;
    std::memset(g_table.padding, 0, sizeof g_table.padding);
// The expansion follows UK_ENTRIES in order, so each field gets the RZ771_ export of the same
// name, and the static_asserts in the header hold the offsets at 8 + 8 * i.
#define UK_FILL(name, params) g_table.name = &RZ771_##name;
    UK_ENTRIES(UK_FILL)
#undef UK_FILL
    if (ppList != nullptr) *ppList = &g_table;
    return UKLR_OK;
}

}  // extern "C"

namespace {

// The library's stop: when it is unloaded, or when the process ends with it
// still loaded. With a call inside (a thread of the host or of the SKF
// library in a token exchange, on the token's DeviceMutex, in a signing
// confirmation), only the process's end can be under way: everything is
// left as it is, for the end of the process to free, and nothing is waited
// for. Otherwise what the caller left is freed (key and hash objects, token
// contexts), the relay connection is closed as FinalEnv closes it, and the
// lasting objects go.
void UkLibraryStop() {
    // CloseToHostCalls returns false when a call is still inside; the stop then leaves everything
    // for the end of the process to free.
    if (!kv::plat::CloseToHostCalls()) return;
    // The freeing goes in this order: leftover key and hash objects, then token contexts, then the
    // relay connection (as FinalEnv closes it), and the lasting objects last.
    ukkeys::FreeObjectsLeft();
    FreeTokensLeft();
    uk_dev_FinalEnv();
    kv::plat::FreeLasting();
}

// Nothing is started at load (no thread, no token touched): the stop is
// registered, the start's last and only step.
__attribute__((constructor)) void UkLibraryStart() { kv::plat::RegisterStop(UkLibraryStop); }

}  // namespace
