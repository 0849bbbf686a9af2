// Exported entries of the key and hash objects: the operation contexts that
// create, drive and free them. A handle is the object's address; besides its
// tag it must be found in the table of live objects, so that a stale or
// foreign handle is refused without being read.
#include <pthread.h>

#include <cstring>
#include <mutex>
#include <unordered_map>

#include "KV_HD_Ulvar7/face/face_shape.h"
#include "KV_HD_Ulvar7/keyobj/keyobj_internal.h"
#include "common/crypto/soft_error.h"
#include "platform/fork_renew.h"

using namespace ukface;
using namespace ukkeys;

namespace ukkeys {
namespace {

// Declared ahead because the initializer of g_liveForkSafe below names it before its definition.
void ForgetParentObjects();

// Made anew in a child made by fork, with its fork handler registered at the
// load: nothing of it is made at a first use that such a child could find
// half done.
constinit std::mutex g_liveLock;
// The comma expression first has the lock renewed in a forked child, then installs
// ForgetParentObjects as the child handler; the flag is true only if pthread_atfork returned 0.
// Being a namespace-scope initializer, it runs when the library is loaded, not on first use.
const bool g_liveForkSafe = (kv::plat::RenewInChild(g_liveLock),
                             pthread_atfork(nullptr, nullptr, ForgetParentObjects) == 0);
// Every read or change of g_live in this file goes through this lock.
std::mutex& LiveLock() { return g_liveLock; }
// Made on first use and freed, with the objects the caller left, by the
// library's stop (FreeObjectsLeft). Not a static object: a call still inside
// when the process ends finds it as it was.
std::unordered_map<const void*, ObjKind>* g_live = nullptr;

// Creates the table lazily on the first call after load, after a fork, or after FreeObjectsLeft.
// The caller must already hold LiveLock; RegisterObject, UnregisterObject and IsLiveObject each
// do.
std::unordered_map<const void*, ObjKind>& Live() {
    if (g_live == nullptr) g_live = new std::unordered_map<const void*, ObjKind>;
    return *g_live;
}

// A child made by fork holds none of its parent's key objects: the table
// starts empty there (the parent's, which a thread of the parent may have
// been changing at the fork, is left alone). Its lock is made anew.
void ForgetParentObjects() { g_live = nullptr; }

}  // namespace

// Takes the whole table out under the lock and deletes the objects after releasing it. A register
// after this starts a fresh table instead of adding to the one being emptied.
void FreeObjectsLeft() {
    std::unordered_map<const void*, ObjKind>* left = nullptr;
    {
        std::lock_guard<std::mutex> g(LiveLock());
        // After the swap g_live is null, so the next Live() call makes a new, empty table.
        std::swap(left, g_live);
    }
    // Null when nothing was registered since load, since the last fork, or since the last stop.
    if (left == nullptr) return;
    for (const auto& [p, kind] : *left) {
        void* object = const_cast<void*>(p);
        // The recorded kind picks the concrete type so the matching destructor runs; any kind
        // other than Hash or Sym is deleted as an asymmetric object.
        if (kind == ObjKind::Hash)
            delete static_cast<CHashObject*>(object);
        else if (kind == ObjKind::Sym)
            delete static_cast<CSymKeyObj*>(object);
        else
            delete static_cast<CASymKeyObject*>(object);
    }
    // The objects have been deleted; this releases the table itself.
    delete left;
}

// operator[] overwrites the kind if the same address is registered again, for example after an
// earlier object at that address was freed.
void RegisterObject(const void* p, ObjKind kind) {
    std::lock_guard<std::mutex> g(LiveLock());
    Live()[p] = kind;
}

// Erasing an address that is not in the table changes nothing.
void UnregisterObject(const void* p) {
    std::lock_guard<std::mutex> g(LiveLock());
    Live().erase(p);
}

// Both presence and kind must match. A symmetric handle passed to a hash entry is refused here,
// before its tag is ever read.
bool IsLiveObject(const void* p, ObjKind kind) {
    std::lock_guard<std::mutex> g(LiveLock());
    auto it = Live().find(p);
    return it != Live().end() && it->second == kind;
}

}  // namespace ukkeys

namespace {

// Trace line for a handle that fails the table or tag check.
constexpr char kHandleLine[] = "---->UKLR_HANDLE_INVALID......\n";
// Trace line shared by every entry that reports the buffer size it needs.
constexpr char kSmallLine[] = "---->UKLR_BUFFER_TOO_SMALL......\n";

// The entry's host call and its starting and end lines; a refused argument
// ends it without the end line, as for the token entries. A call refused
// (false: the library's stop has begun) writes no line and answers
// kLibraryClosed at once.
struct EntryLines {
    // Members are initialized in declaration order, and end reads call, so call must stay declared
    // first.
    const kv::plat::HostCall call;  // made first, before any line
    const char* name;
    bool end;
    // The starting line, and later the end line, are written only when the host call was accepted.
    explicit EntryLines(const char* n) : name(n), end(static_cast<bool>(call)) {
        if (end) Line(name, " starting......\n");
    }
    // Runs on every return after acceptance, so early refusals still get their end line unless
    // ParamRefused cleared end.
    ~EntryLines() {
        if (end) Line(name, " end......\n");
    }
    explicit operator bool() const { return static_cast<bool>(call); }
};

// Clears end, so a null-argument refusal ends with the parameter line and no end line.
uint32_t ParamRefused(EntryLines& lines) {
    lines.end = false;
    uktrace::Debug(kParamLine);
    return UKLR_PARAM_VALUE;
}

// Leaves EntryLines::end set, so a refused handle still gets the entry's end line.
uint32_t HandleRefused() {
    uktrace::Write(kHandleLine);
    return UKLR_HANDLE_INVALID;
}

// && short-circuits, so the tag is read only from an address found in the live table.
bool SymLive(CSymKeyObj* k) { return IsLiveObject(k, ObjKind::Sym) && k->tag == kTagSym; }
bool AsymLive(CASymKeyObject* k) {
    // An asymmetric object may carry either the software or the hardware tag.
    return IsLiveObject(k, ObjKind::Asym) && (k->tag == kTagSoft || k->tag == kTagHard);
}
bool HashLive(CHashObject* h) { return IsLiveObject(h, ObjKind::Hash) && h->tag == kTagHash; }

// Removes the address from the table before deleting, so once the memory is released the handle is
// no longer accepted.
template <class T>
void Free(T* obj) {
    UnregisterObject(obj);
    delete obj;
}

// ---- symmetric ----

uint32_t SymInit(UkTokenContext* h, const UkSymKeyParam* param, CSymKeyObj** ph,
                 uint32_t direction) {
    // Only no padding or PKCS padding is accepted.
    if (param->padding != kUkPadNone && param->padding != kUkPadPkcs) {
        uktrace::Write("---->UKLR_INVALID_FLAG......\n");
        return UKLR_INVALID_FLAG;
    }
    // Only the low nibble selects the mode; higher bits are ignored here.
    const uint32_t mode = param->mode & 0x0F;
    // The missing-IV check comes before the mode check, so CBC without an IV answers PARAM_VALUE
    // rather than FLAG_SUPPORTED.
    if (mode == kUkModeCbc && param->iv == nullptr) {
        uktrace::Write("---->UKLR_PARAM_VALUE(iv)......\n");
        return UKLR_PARAM_VALUE;
    }
    // Any low-nibble value other than ECB or CBC is refused.
    if (mode != kUkModeEcb && mode != kUkModeCbc) {
        uktrace::Write("---->UKLR_FLAG_SUPPORTED(EncMode)......\n");
        return UKLR_FLAG_SUPPORTED;
    }
    // A key longer than the key field is refused before anything is copied.
    if (param->keyLen > kUkMaxSymKeyLen) {
        uktrace::Write("---->UKLR_KEY_LENGTH.....\n");
        return UKLR_KEY_LENGTH;
    }
    // A zero-length key may come with a null pointer; SetKey then gets the zeroed buffer with
    // length 0.
    if (param->keyLen > 0 && param->key == nullptr) return UKLR_PARAM_VALUE;
    // A fixed-size local copy, zero-filled, so SetKey never reads past the caller's key.
    uint8_t key[kUkMaxSymKeyLen] = {};
    if (param->keyLen > 0) std::memcpy(key, param->key, param->keyLen);
    uint8_t iv[16] = {};
    // DES and 3DES take an 8-byte IV, all other algorithms 16. For DES-CBC, bytes 0..7 are copied
    // and bytes 8..15 stay zero.
    if (mode == kUkModeCbc)
        std::memcpy(iv, param->iv,
                    param->algId == kUkAlgDes || param->algId == kUkAlg3Des ? 8 : 16);
    // A null return means algId names no supported algorithm.
    CSymKeyObj* obj = MakeSymKeyObject(param->algId);
    if (obj == nullptr) {
        // The copied key is wiped on every return path after the copy.
        soft_wipe(key, sizeof key);
        uktrace::Write("---->UKLR_ALG_SUPPORT.....\n");
        return UKLR_ALG_SUPPORT;
    }
    obj->token = h;
    uint32_t rc = obj->SetKey(key, param->keyLen);
    // Wiped right after SetKey, whether it succeeded or not.
    soft_wipe(key, sizeof key);
    if (rc != UKLR_OK) {
        uktrace::Write("---->UKLR_KEY_LENGTH.....\n");
        // Plain delete, not Free: the object was never registered.
        delete obj;
        return rc;
    }
    // ECB gets a null IV, and the local IV is wiped right after Init.
    rc = obj->Init(direction, param->padding, mode, mode == kUkModeCbc ? iv : nullptr);
    soft_wipe(iv, sizeof iv);
    if (rc != UKLR_OK) {
        uktrace::Write(direction == kDirEncrypt ? "---->Init(Enc).....\n"
                                                : "---->Init(Dec).....\n");
        delete obj;
        return rc;
    }
    // Only fully initialized objects enter the table, so no failed object is ever reachable as a
    // handle.
    RegisterObject(obj, ObjKind::Sym);
    *ph = obj;
    return UKLR_OK;
}

uint32_t SymUpdate(const char* name, CSymKeyObj* k, const BYTE* in, DWORD inLen, BYTE* out,
                   DWORD* pOutLen, uint32_t direction) {
    EntryLines lines(name);
    if (!lines) return kLibraryClosed;
    if (k == nullptr || in == nullptr || out == nullptr || pOutLen == nullptr)
        return ParamRefused(lines);
    // Checked only after the null checks, so a null handle answers PARAM_VALUE rather than
    // HANDLE_INVALID.
    if (!SymLive(k)) return HandleRefused();
    // An object made by EncInit is refused by the decrypt entries, and the reverse.
    if (k->direction != direction) {
        uktrace::Write("---->UKLR_CRYPT_ERROR_INIT......\n");
        return UKLR_CRYPT_ERROR_INIT;
    }
    // When the buffer is too small, the needed size is written back and the object is left
    // unchanged, so the caller can retry with more room.
    const uint32_t n = k->GetOutLen(inLen);
    if (*pOutLen < n) {
        *pOutLen = n;
        uktrace::Write(kSmallLine);
        return UKLR_BUFFER_TOO_SMALL;
    }
    // Update sets *pOutLen to the bytes actually written.
    uint32_t rc = k->Update(in, inLen, out, pOutLen);
    if (rc != UKLR_OK) {
        uktrace::Write(direction == kDirEncrypt ? "---->uk_SymSoftEncUpdate......\n"
                                                : "---->Update......\n");
        uktrace::WriteCode(rc);
    }
    return rc;
}

uint32_t SymFinal(const char* name, CSymKeyObj* k, BYTE* out, DWORD* pOutLen, uint32_t direction) {
    EntryLines lines(name);
    if (!lines) return kLibraryClosed;
    if (k == nullptr || out == nullptr || pOutLen == nullptr) return ParamRefused(lines);
    if (!SymLive(k)) return HandleRefused();
    if (k->direction != direction) {
        uktrace::Write("---->UKLR_CRYPT_ERROR_INIT......\n");
        return UKLR_CRYPT_ERROR_INIT;
    }
    // FinalLen gives the room Final needs; a too-small buffer leaves the object live for a retry.
    const uint32_t n = k->FinalLen();
    if (*pOutLen < n) {
        *pOutLen = n;
        uktrace::Write(kSmallLine);
        return UKLR_BUFFER_TOO_SMALL;
    }
    uint32_t rc = k->Final(out, pOutLen);
    // An encrypting object is freed whatever Final returned, so its handle is invalid after this
    // call.
    if (direction == kDirEncrypt) {
        Free(k);
        return rc;
    }
    // A failed decrypt Final answers UKLR_SOFT_DECRYPT and does not free the object, which stays
    // registered.
    if (rc != UKLR_OK) {
        uktrace::Write("---->Dec pad Error(soft)");
        uktrace::WriteCode(rc);
        return UKLR_SOFT_DECRYPT;
    }
    // Only a successful decrypt Final frees the object.
    Free(k);
    return UKLR_OK;
}

// ---- asymmetric ----

uint32_t AsymCheck(CASymKeyObject* k, uint32_t useBit) {
    // The handle is checked before its use field is read.
    if (!AsymLive(k)) return HandleRefused();
    // The key's use must equal the requested use exactly.
    if (k->use != useBit) {
        uktrace::Write("---->UKLR_CRYPT_ERROR_INIT......\n");
        return UKLR_CRYPT_ERROR_INIT;
    }
    return UKLR_OK;
}

}  // namespace

extern "C" {

// TokenEntry refuses a null token, param or ph before taking the token mutex, then runs SymInit
// while holding it.
UK_EXPORT DWORD RZ771_SymKeyEncInit(UkTokenContext* h, const UkSymKeyParam* param,
                                    CSymKeyObj** ph) {
    return TokenEntry("SymKeyEncInit", h, param != nullptr && ph != nullptr,
                      "---->uk_SymKeyEncInit ......\n",
                      [&] { return SymInit(h, param, ph, kDirEncrypt); });
}

UK_EXPORT DWORD RZ771_SymKeyDecInit(UkTokenContext* h, const UkSymKeyParam* param,
                                    CSymKeyObj** ph) {
    return TokenEntry("SymKeyDecInit", h, param != nullptr && ph != nullptr,
                      "---->uk_SymKeyDecInit ......\n",
                      [&] { return SymInit(h, param, ph, kDirDecrypt); });
}

UK_EXPORT DWORD RZ771_SymKeyEncUpdate(CSymKeyObj* k, const BYTE* in, DWORD inLen, BYTE* out,
                                      DWORD* pOutLen) {
    return SymUpdate("SymKeyEncUpdate", k, in, inLen, out, pOutLen, kDirEncrypt);
}

UK_EXPORT DWORD RZ771_SymKeyDecUpdate(CSymKeyObj* k, const BYTE* in, DWORD inLen, BYTE* out,
                                      DWORD* pOutLen) {
    return SymUpdate("SymKeyDecUpdate", k, in, inLen, out, pOutLen, kDirDecrypt);
}

UK_EXPORT DWORD RZ771_SymKeyEncFinal(CSymKeyObj* k, BYTE* out, DWORD* pOutLen) {
    return SymFinal("SymKeyEncFinal", k, out, pOutLen, kDirEncrypt);
}

UK_EXPORT DWORD RZ771_SymKeyDecFinal(CSymKeyObj* k, BYTE* out, DWORD* pOutLen) {
    return SymFinal("SymKeyDecFinal", k, out, pOutLen, kDirDecrypt);
}

UK_EXPORT DWORD RZ771_AsymKeyInit(UkTokenContext* h, const UkAsymKeyParam* param,
                                  CASymKeyObject** ph) {
    // && short-circuits, so param->key is read only when param is non-null.
    return TokenEntry("AsymKeyInit", h, param != nullptr && ph != nullptr && param->key != nullptr,
                      "---->uk_AsymKeyInit ......\n", [&]() -> uint32_t {
                          if (param->padding != kUkPadNone && param->padding != kUkPadPkcs) {
                              uktrace::Write("---->UKLR_INVALID_FLAG......\n");
                              return UKLR_INVALID_FLAG;
                          }
                          // The high nibble of useKind chooses a software or hardware object; only
                          // the low nibble is passed on as the key's use.
                          const bool soft = (param->useKind & 0xF0) == kUkKindSoftware;
                          CASymKeyObject* obj =
                              MakeAsymKeyObject(soft ? kTagSoft : kTagHard, param->algId);
                          if (obj == nullptr) {
                              uktrace::Write("---->UKLR_KEY_TYPE_SUPPORT......\n");
                              return UKLR_KEY_TYPE_SUPPORT;
                          }
                          uint32_t rc = obj->SetKey(h, param->keySize, param->useKind & 0x0F,
                                                    param->padding, param->key);
                          if (rc != UKLR_OK) {
                              uktrace::Write("---->SetKeyValue(ASYM)......\n");
                              // The object is not registered yet, so a plain delete is enough.
                              delete obj;
                              return rc;
                          }
                          RegisterObject(obj, ObjKind::Asym);
                          *ph = obj;
                          return UKLR_OK;
                      });
}

// The only entry in this file that frees an asymmetric object; the operations below never free
// one.
UK_EXPORT DWORD RZ771_AsymKeyFinal(CASymKeyObject* k) {
    EntryLines lines("AsymKeyFinal");
    if (!lines) return kLibraryClosed;
    if (k == nullptr) return ParamRefused(lines);
    if (!AsymLive(k)) {
        HandleRefused();
        uktrace::Write("---->uk_AsymKeyFinal ......\n");
        return UKLR_HANDLE_INVALID;
    }
    Free(k);
    return UKLR_OK;
}

// Unlike the symmetric entries, a null out is a size query: the needed length is written back and
// no operation runs.
static DWORD PubOrPriv(const char* name, CASymKeyObject* k, const BYTE* in, DWORD inLen, BYTE* out,
                       DWORD* pOutLen, uint32_t useBit) {
    EntryLines lines(name);
    if (!lines) return kLibraryClosed;
    if (k == nullptr || in == nullptr || pOutLen == nullptr) return ParamRefused(lines);
    uint32_t rc = AsymCheck(k, useBit);
    if (rc != UKLR_OK) return rc;
    const uint32_t n = k->GetOutLen(inLen);
    if (out == nullptr) {
        *pOutLen = n;
        return UKLR_OK;
    }
    if (*pOutLen < n) {
        *pOutLen = n;
        uktrace::Write(kSmallLine);
        return UKLR_BUFFER_TOO_SMALL;
    }
    // useBit already matched k->use in AsymCheck, so it decides between public encryption and
    // private decryption.
    rc = useBit == kUkUseEncrypt ? k->PubEncrypt(in, inLen, out, pOutLen)
                                 : k->PriDecrypt(in, inLen, out, pOutLen);
    if (rc != UKLR_OK) {
        uktrace::Write(useBit == kUkUseEncrypt ? "---->Encrypt(ASYM)......\n"
                                               : "---->Decrypt(ASYM)......\n");
        uktrace::WriteCode(rc);
    }
    return rc;
}

UK_EXPORT DWORD RZ771_PubkeyEnc(CASymKeyObject* k, const BYTE* in, DWORD inLen, BYTE* out,
                                DWORD* pOutLen) {
    return PubOrPriv("PubkeyEnc", k, in, inLen, out, pOutLen, kUkUseEncrypt);
}

UK_EXPORT DWORD RZ771_PrikeyDec(CASymKeyObject* k, const BYTE* in, DWORD inLen, BYTE* out,
                                DWORD* pOutLen) {
    return PubOrPriv("PrikeyDec", k, in, inLen, out, pOutLen, kUkUseDecrypt);
}

UK_EXPORT DWORD RZ771_PrikeySign(CASymKeyObject* k, DWORD displayFlag, BYTE hashAlg,
                                 const BYTE* data, DWORD dataLen, BYTE* sig, DWORD* pSigLen) {
    EntryLines lines("PrikeySign");
    if (!lines) return kLibraryClosed;
    if (k == nullptr || data == nullptr || sig == nullptr || pSigLen == nullptr)
        return ParamRefused(lines);
    uint32_t rc = AsymCheck(k, kUkUseSign);
    if (rc != UKLR_OK) return rc;
    const uint32_t n = k->GetOutLen(dataLen);
    if (*pSigLen < n) {
        *pSigLen = n;
        uktrace::Write(kSmallLine);
        return UKLR_BUFFER_TOO_SMALL;
    }
    // The hash algorithm stays stored on the object for later calls.
    k->hashAlg = hashAlg;
    // Only a hardware key with displayFlag 1 goes through the confirm path: message set, dialog
    // run, then the result read into sig. Every other case signs directly.
    if (displayFlag == 1 && k->tag == kTagHard) {
        rc = k->SetSignMessage(data, dataLen);
        if (rc != UKLR_OK) {
            uktrace::Write("---->SetSignMessage......\n");
            return rc;
        }
        // A dialog failure returns its code with no extra trace line.
        rc = RunConfirmDialog(k);
        if (rc != UKLR_OK) return rc;
        rc = k->GetConfirmResult(sig, pSigLen);
        if (rc != UKLR_OK) {
            uktrace::Write("---->uk_PrikeySign ......\n");
            uktrace::WriteCode(rc);
        }
        return rc;
    }
    rc = k->Sign(displayFlag, data, dataLen, sig, pSigLen);
    if (rc != UKLR_OK) {
        uktrace::Write("---->Sign(ASYM)......\n");
        uktrace::WriteCode(rc);
    }
    return rc;
}

// RSA: data is the signature and the recovered block content is written to
// sig (*pSigLen its room, then its length). SM2: data is the digest, sig r || s.
UK_EXPORT DWORD RZ771_PubkeyVerify(CASymKeyObject* k, const BYTE* data, DWORD dataLen, BYTE* sig,
                                   DWORD* pSigLen) {
    EntryLines lines("PubkeyVerify");
    if (!lines) return kLibraryClosed;
    if (k == nullptr || data == nullptr || sig == nullptr || pSigLen == nullptr)
        return ParamRefused(lines);
    uint32_t rc = AsymCheck(k, kUkUseVerify);
    if (rc != UKLR_OK) return rc;
    // GetOutLen is applied to the signature or digest length to size the recovered output.
    const uint32_t n = k->GetOutLen(dataLen);
    if (*pSigLen < n) {
        *pSigLen = n;
        uktrace::Write(kSmallLine);
        return UKLR_BUFFER_TOO_SMALL;
    }
    rc = k->Verify(data, dataLen, sig, pSigLen);
    if (rc != UKLR_OK) {
        uktrace::Write("---->Verify(ASYM)......\n");
        uktrace::WriteCode(rc);
    }
    return rc;
}

UK_EXPORT DWORD RZ771_HashInit(UkTokenContext* h, DWORD algId, CHashObject** ph) {
    // Only ph is checked among the arguments; algId is judged by MakeHashObject.
    return TokenEntry("HashInit", h, ph != nullptr, "---->uk_HashInit ......\n", [&]() -> uint32_t {
        CHashObject* obj = MakeHashObject(algId);
        if (obj == nullptr) {
            uktrace::Write("---->UKLR_ALG_SUPPORT......\n");
            return UKLR_ALG_SUPPORT;
        }
        // Initialized before registering, so a registered hash object is always ready for Update.
        obj->Init();
        RegisterObject(obj, ObjKind::Hash);
        *ph = obj;
        return UKLR_OK;
    });
}

UK_EXPORT DWORD RZ771_HashUpdate(CHashObject* hh, const BYTE* data, DWORD len) {
    EntryLines lines("HashUpdate");
    if (!lines) return kLibraryClosed;
    // A non-null data with len 0 is accepted and passed on to Update.
    if (hh == nullptr || data == nullptr) return ParamRefused(lines);
    if (!HashLive(hh)) {
        HandleRefused();
        uktrace::Write("---->uk_HashUpdate ......\n");
        return UKLR_HANDLE_INVALID;
    }
    hh->Update(data, len);
    return UKLR_OK;
}

UK_EXPORT DWORD RZ771_HashFinal(CHashObject* hh, BYTE* digest, DWORD* pLen) {
    EntryLines lines("HashFinal");
    if (!lines) return kLibraryClosed;
    if (hh == nullptr || digest == nullptr || pLen == nullptr) return ParamRefused(lines);
    // A too-small digest buffer gets the digest length written back and leaves the object live;
    // after Final the object is freed and its handle is no longer accepted.
    if (!HashLive(hh)) return HandleRefused();
    const uint32_t n = hh->GetDigestLen();
    if (*pLen < n) {
        *pLen = n;
        uktrace::Write(kSmallLine);
        return UKLR_BUFFER_TOO_SMALL;
    }
    hh->Final(digest, pLen);
    Free(hh);
    return UKLR_OK;
}

}  // extern "C"
