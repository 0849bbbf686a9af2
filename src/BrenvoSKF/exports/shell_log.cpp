/*
 * Logs each export's arguments around its call, working from the parameter text that
 * include/skf_functions.h gives each export. At load, ClassifyShellEntries splits every export's
 * parameter list into type and name. It gives each parameter a kind, first from its type and its
 * neighbours and then from the per-function overrides. Before logs on entry and After on return;
 * they keep a per-thread nesting depth and a record, filled through InputTaken, of how many bytes
 * of each caller input buffer the implementation read. Input buffers are dumped only as far as
 * that record says, and Settle may replace a failing result when the first argument is a handle.
 */
#include "exports/shell_log.h"

#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <initializer_list>
#include <algorithm>
#include <string>
#include <string_view>
#include <vector>

#include "common/agent_log.h"
#include "core/device.h"
#include "platform/library_life.h"

namespace skf::shell {
namespace {

// Tag written into every line this file logs, after the function's name and the message.
constexpr const char* kFile = "SKF";

// How one parameter is logged; Classify picks one per parameter. Secrets appear only as a pointer,
// with at most a length, never their bytes.
enum class K : uint8_t {
    Skip,       // not logged
    Handle,     // "name(%#lx)"
    Num,        // "name(%d)"
    Hex,        // "name(%#x)"
    Str,        // "name(%s)"
    Secret,     // text secret (PIN): "name(%p)(%d)" with its length
    SecretBuf,  // buffer secret: "name(%p)", its length is the next argument
    PtrOnly,    // "name(%p)"
    InBuf,      // dumped with the length of argument len
    OutBuf,     // dumped after success with *argument len
    OutList,    // a name list: dumped after success with *argument len
    InOutLen,   // ULONG*: the value on entry, and after success
    OutU32,     // ULONG* or BOOL*: after success
    OutHandle,  // handle*: after success
    RsaPubIn,
    RsaPubOut,
    EccPubIn,
    EccPubOut,
    SigIn,  // r and s, 64 bytes each
    SigOut,
    Sig128In,  // the whole signature, 128 bytes
    Sig128Out,
    CipherIn,  // X, Y, HASH, Cipher
    CipherOut,
    Cipher165In,  // the 165 bytes of the blob
    EnvIn,
    Fixed132In,   // an ECC public key dumped whole
    Fixed268In,   // an RSA public key dumped whole
    DevInfoOut,   // 294 bytes, zeroed before the call
    FileInfoOut,  // 44 bytes
    PriEccBlob,   // "name(%p)(68)"
    IvIn,         // BLOCKCIPHERPARAM by value
};

// One parsed parameter. type has its spaces removed ("ULONG *" becomes "ULONG*"); len is the index
// of the argument holding this buffer's length, or -1 when there is none.
struct Param {
    std::string type;
    std::string name;
    K kind = K::Skip;
    int len = -1;  // index of the paired length argument
};

// One export: its name and its parameter text as given to SKF_FN, and p, the parameters parsed
// from that text, empty until ClassifyShellEntries runs.
struct Entry {
    const char* name;
    const char* params;
    std::vector<Param> p;
};

// Lasting: a call still inside when the process ends logs its return after
// exit() has destroyed the library's ordinary static objects.
kv::plat::Lasting<std::vector<Entry>> g_entries{std::initializer_list<Entry>{
#define SKF_FN(entry, name, impl, params, args) {#name, #params, {}},
#include "skf_functions.h"
}};

bool Has(std::string_view s, std::string_view part) {
    return s.find(part) != std::string_view::npos;
}

// The handle types logged as numbers; a pointer to one of them (the type plus '*') is classified
// as an output handle.
bool IsHandleType(const std::string& t) {
    return t == "DEVHANDLE" || t == "HAPPLICATION" || t == "HCONTAINER" || t == "HANDLE";
}

// Strips spaces and parentheses at both ends only, so "(void)" becomes "void" and the last
// parameter loses the list's closing ')'.
std::string Trim(std::string s) {
    while (!s.empty() && (s.front() == ' ' || s.front() == '(')) s.erase(s.begin());
    while (!s.empty() && (s.back() == ' ' || s.back() == ')')) s.pop_back();
    return s;
}

// "(DEVHANDLE hDev, ULONG *pulLen)" -> {"DEVHANDLE","hDev"}, {"ULONG*","pulLen"}.
std::vector<Param> Split(const char* params) {
    std::vector<Param> out;
    std::string all = Trim(params);
    // An empty list or "void" gives no parameters at all.
    if (all == "void" || all.empty()) return out;
    std::size_t start = 0;
    // Each pass takes the text up to the next comma; the last piece, with no comma after it, ends
    // the loop through the break below.
    while (start <= all.size()) {
        std::size_t comma = all.find(',', start);
        std::string one =
            Trim(all.substr(start, comma == std::string::npos ? std::string::npos : comma - start));
        // The name follows the last space or '*': in "ULONG *pulLen" the cut is at 6, giving name
        // "pulLen" and type "ULONG *", which the loop below makes "ULONG*". With neither
        // character, cut is npos and cut + 1 wraps to 0, so the whole piece becomes the name and
        // the type is empty.
        std::size_t cut = one.find_last_of(" *");
        Param p;
        p.name = one.substr(cut + 1);
        std::string type = one.substr(0, cut + 1);
        for (char c : type)
            if (c != ' ') p.type += c;
        out.push_back(p);
        if (comma == std::string::npos) break;
        start = comma + 1;
    }
    return out;
}

// Function-specific kinds: structures, secrets and plain text.
struct Override {
    const char* function;
    const char* param;
    K kind;
};
// A Skip here on a BYTE* leaves the len that its type gave, so a following ULONG* is still
// classified as that buffer's length and logged, while the buffer's bytes never are.
constexpr Override kOverrides[] = {
    {"SKF_WaitForDevEvent", "szDevName", K::Skip},
    {"SKF_GetDevInfo", "pDevInfo", K::DevInfoOut},
    {"SKF_Transmit", "pbCommand", K::Skip},
    {"SKF_Transmit", "pbData", K::Skip},
    {"SKF_ChangeDevAuthKey", "pbKeyValue", K::SecretBuf},
    {"SKF_DevAuth", "pbAuthData", K::SecretBuf},
    {"SKF_GetFileInfo", "pFileInfo", K::FileInfoOut},
    {"SKF_ReadFile", "pbOutData", K::Skip},
    {"SKF_WriteFile", "pbData", K::Skip},
    {"SKF_GenRandom", "pbRandom", K::Skip},
    {"SKF_GenRSAKeyPair", "pBlob", K::RsaPubOut},
    {"SKF_RSAVerify", "pRSAPubKeyBlob", K::RsaPubIn},
    {"SKF_RSAExportSessionKey", "pPubKey", K::RsaPubIn},
    {"SKF_GenECCKeyPair", "pBlob", K::EccPubOut},
    {"SKF_ImportECCKeyPair", "pEnvelopedKeyBlob", K::EnvIn},
    {"SKF_ECCSignData", "pSignature", K::SigOut},
    {"SKF_ECCVerify", "pECCPubKeyBlob", K::EccPubIn},
    {"SKF_ECCVerify", "pSignature", K::SigIn},
    {"SKF_ExtECCEncrypt", "pECCPubKeyBlob", K::EccPubIn},
    {"SKF_ExtECCEncrypt", "pbPlainText", K::Skip},
    {"SKF_ExtECCEncrypt", "pCipherText", K::CipherOut},
    {"SKF_Encrypt", "pbData", K::Skip},
    {"SKF_EncryptUpdate", "pbData", K::Skip},
    {"SKF_Decrypt", "pbData", K::Skip},
    {"SKF_DecryptUpdate", "pbData", K::Skip},
    {"SKF_DigestInit", "pPubKey", K::Fixed132In},
    {"SKF_SetSymmKey", "pbKey", K::PtrOnly},
    {"SKF_PrvKeyDecrypt", "pbData", K::Skip},
    {"SKF_ExtECCVerify", "pECCPubKeyBlob", K::EccPubIn},
    {"SKF_ExtECCVerify", "pSignature", K::Sig128In},
    {"SKF_ExtECCDecrypt", "pECCPriKeyBlob", K::PriEccBlob},
    {"SKF_ExtECCDecrypt", "pCipherText", K::Cipher165In},
    {"SKF_ExtECCSign", "pECCPriKeyBlob", K::PriEccBlob},
    {"SKF_ExtECCSign", "pSignature", K::Sig128Out},
    {"SKF_ExtRSAPriKeyOperation", "pbOutput", K::Skip},
    {"SKFEX_ECCDecrypt", "pCipherText", K::CipherIn},
    {"SKFEX_ECCDecrypt", "pbData", K::Skip},
    {"SKF_RSAPrvKeyDecrypt", "pbData", K::Skip},
    {"SKF_ECCExportSessionKeyByHandle", "pPubKey", K::Fixed132In},
    {"SKF_ECCExportSessionKeyByHandle", "pData", K::CipherOut},
    {"SKF_RSAExportSessionKeyByHandle", "pPubKey", K::Fixed268In},
    {"SKF_AsyPrvKeyDecrypt", "pCipherText", K::PtrOnly},
    {"SKF_AsyPrvKeyDecrypt", "pbData", K::Skip},
    {"SKF_ECCSignRawData", "pbRawData", K::Skip},
    {"SKF_ECCSignRawData", "pSignature", K::Sig128Out},
    {"SKF_RSASignRawData", "pbRawData", K::Skip},
};

// Plain text that decryption writes: length only, whatever the function.
bool IsPlainOut(const std::string& name) {
    // These names lose their dump in every export, even without an override; their length argument
    // is still logged.
    return name == "pbOut" || name == "pbPlainText" || name == "pbDecryptedData";
}

// Parameters are classified in order, so each sees its predecessor's len already set: that is how
// a ULONG* after an output buffer knows it is that buffer's length.
void Classify(Entry& e) {
    e.p = Split(e.params);
    for (std::size_t i = 0; i < e.p.size(); ++i) {
        Param& p = e.p[i];
        const Param* next = i + 1 < e.p.size() ? &e.p[i + 1] : nullptr;
        const std::string& t = p.type;
        if (IsHandleType(t)) {
            p.kind = K::Handle;
        } else if (t.back() == '*' && IsHandleType(t.substr(0, t.size() - 1))) {
            p.kind = K::OutHandle;
        } else if (t == "ULONG" || t == "DWORD" || t == "BOOL") {
            // Algorithm ids (names holding "AlgId" or "AlgID") print in hex; every other ULONG,
            // DWORD or BOOL as a signed decimal.
            p.kind = Has(p.name, "AlgId") || Has(p.name, "AlgID") ? K::Hex : K::Num;
        } else if (t == "LPSTR") {
            // A name list out, with its size in and out.
            if (next != nullptr && next->type == "ULONG*" &&
                (next->name == "pulSize" || next->name == "pulDevNameLen")) {
                p.kind = K::OutList;
                p.len = static_cast<int>(i + 1);
            } else {
                p.kind = Has(p.name, "Pin") || Has(p.name, "PIN") ? K::Secret : K::Str;
            }
        } else if (t == "BYTE*") {
            // A byte buffer followed by a plain length is input; followed by a length pointer it
            // is output. Either way len points at the next argument, and a BYTE* followed by
            // anything else stays Skip.
            if (next != nullptr && (next->type == "ULONG" || next->type == "DWORD")) {
                p.kind = K::InBuf;
                p.len = static_cast<int>(i + 1);
            } else if (next != nullptr && next->type == "ULONG*") {
                p.kind = IsPlainOut(p.name) ? K::Skip : K::OutBuf;
                p.len = static_cast<int>(i + 1);
            }
        } else if (t == "ULONG*" || t == "BOOL*") {
            const Param* prev = i > 0 ? &e.p[i - 1] : nullptr;
            // A ULONG* or BOOL* whose predecessor is a buffer with len pointing here is that
            // buffer's length, logged on entry and after success; any other is a value the call
            // only writes.
            bool lengthOfOutput = prev != nullptr &&
                                  (prev->type == "BYTE*" || prev->type == "LPSTR") &&
                                  prev->len == static_cast<int>(i);
            p.kind = lengthOfOutput ? K::InOutLen : K::OutU32;
        } else if (t == "BLOCKCIPHERPARAM") {
            p.kind = K::IvIn;
        }
        // Overrides come last and win over the type-based kind, but leave len as the type gave it.
        for (const Override& o : kOverrides)
            if (std::strcmp(o.function, e.name) == 0 && p.name == o.param) p.kind = o.kind;
    }
}

// Classified while the library loads (ClassifyShellEntries), before any
// export can run and before any other thread of the library exists: no
// once-flag that a child made by fork could find held by a parent's thread.
const Entry& EntryOf(int entry) { return (*g_entries)[entry]; }

// What the implementation behind the shells took of the caller's input
// buffers on this thread (the calls in progress: an export may call another).
struct Taken {
    const void* data;
    std::size_t len;
};
// Records kept per outermost call; InputTaken drops any report beyond the 16th.
constexpr int kMaxTaken = 16;
// depth counts shells entered and not yet left on this thread; count resets when the outermost
// Before starts and when the outermost After ends, so nested exports add to the outer call's
// record.
struct CallInputs {
    int depth = 0;
    int count = 0;
    Taken taken[kMaxTaken];
};
thread_local CallInputs t_inputs;

// How many bytes of the caller's buffer at data the call took (0: none).
std::size_t TakenOf(const void* data) {
    // The largest length recorded for exactly this address wins; a buffer never reported, or
    // reported at another address, yields 0 and so is not dumped.
    std::size_t n = 0;
    for (int i = 0; i < t_inputs.count; ++i)
        if (t_inputs.taken[i].data == data && t_inputs.taken[i].len > n) n = t_inputs.taken[i].len;
    return n;
}

// Reads a ULONG through memcpy, so any alignment of the caller's pointer works; a null pointer
// reads as 0.
uint32_t U32At(const void* p) {
    uint32_t v = 0;
    if (p != nullptr) std::memcpy(&v, p, sizeof v);
    return v;
}

void Append(std::string* line, const char* fmt, ...) __attribute__((format(printf, 2, 3)));
// Formats one item into at most 511 characters (vsnprintf cuts longer text) and joins it to the
// line with ", ".
void Append(std::string* line, const char* fmt, ...) {
    char buf[512];
    va_list ap;
    va_start(ap, fmt);
    std::vsnprintf(buf, sizeof buf, fmt, ap);
    va_end(ap);
    if (!line->empty()) *line += ", ";
    *line += buf;
}

void Dump(const char* fn, const char* what, const void* data, std::size_t len) {
    // Nothing is logged for a null buffer or a zero length, which is how a buffer the call did not
    // take stays out of the log.
    if (data == nullptr || len == 0) return;
    log_PrintBuffer(LOG_DEBUG, nullptr, nullptr, data, len, "[%s] %s(%d) (%s:%d)", fn, what,
                    static_cast<int>(len), kFile, __LINE__);
}

void DumpField(const char* fn, const std::string& name, const char* field, const uint8_t* data,
               std::size_t len) {
    std::string what = name + field;
    Dump(fn, what.c_str(), data, len);
}

// Logs the key's bit length and algorithm, then its modulus and exponent at their full fixed
// sizes, whatever BitLen says.
void DumpRsaPub(const char* fn, const std::string& name, const void* p) {
    if (p == nullptr) return;
    const auto* b = static_cast<const RSAPUBLICKEYBLOB*>(p);
    log_Print(LOG_DEBUG, nullptr, nullptr, "[%s] RSAPUBLICKEYBLOB BitLen(%d) AlgID(%#x) (%s:%d)",
              fn, static_cast<int>(b->BitLen), b->AlgID, kFile, __LINE__);
    DumpField(fn, name, "->Modulus", b->Modulus, sizeof b->Modulus);
    DumpField(fn, name, "->PublicExponent", b->PublicExponent, sizeof b->PublicExponent);
}

void DumpEccPub(const char* fn, const std::string& name, const void* p) {
    if (p == nullptr) return;
    const auto* b = static_cast<const ECCPUBLICKEYBLOB*>(p);
    log_Print(LOG_DEBUG, nullptr, nullptr, "[%s] %s->BitLen(%d) (%s:%d)", fn, name.c_str(),
              static_cast<int>(b->BitLen), kFile, __LINE__);
    DumpField(fn, name, "->XCoordinate", b->XCoordinate, sizeof b->XCoordinate);
    DumpField(fn, name, "->YCoordinate", b->YCoordinate, sizeof b->YCoordinate);
}

// r and s are dumped at their full fixed sizes.
void DumpSig(const char* fn, const std::string& name, const void* p) {
    if (p == nullptr) return;
    const auto* s = static_cast<const ECCSIGNATUREBLOB*>(p);
    DumpField(fn, name, "->r", s->r, sizeof s->r);
    DumpField(fn, name, "->s", s->s, sizeof s->s);
}

// The cipher's length is the caller's claim: its bytes are dumped as far as
// the call took them (an output blob: as far as the call wrote them).
void DumpCipher(const char* fn, const std::string& name, const void* p, bool output) {
    if (p == nullptr) return;
    const auto* c = static_cast<const ECCCIPHERBLOB*>(p);
    DumpField(fn, name, "->XCoordinate", c->XCoordinate, sizeof c->XCoordinate);
    DumpField(fn, name, "->YCoordinate", c->YCoordinate, sizeof c->YCoordinate);
    DumpField(fn, name, "->HASH", c->HASH, sizeof c->HASH);
    // Example: CipherLen 3000 with 200 bytes taken dumps 200; an output blob with CipherLen 3000
    // dumps 1024.
    std::size_t n = c->CipherLen;
    if (!output) n = std::min(n, TakenOf(c->Cipher));
    if (n > 1024) n = 1024;
    DumpField(fn, name, "->Cipher", c->Cipher, n);
}

// The input buffers whose length the caller gives, after the call: as far as
// the call took them, never by the caller's length alone (a length the call
// refused is not read here either).
void DumpInputs(const Entry& e, const ArgVal* a, int count) {
    // Runs on failure as well as success, since After calls it before looking at the result.
    const char* fn = e.name;
    for (int i = 0; i < count && i < static_cast<int>(e.p.size()); ++i) {
        const Param& p = e.p[i];
        if (p.kind == K::InBuf) {
            // Example: ulDataLen 4096 when the call took only 32 bytes dumps 32; when it took
            // none, nothing is dumped.
            const std::size_t n =
                std::min(static_cast<std::size_t>(a[p.len].num), TakenOf(a[i].ptr));
            Dump(fn, p.name.c_str(), a[i].ptr, n);
        } else if (p.kind == K::CipherIn && a[i].ptr != nullptr) {
            const auto* c = static_cast<const ECCCIPHERBLOB*>(a[i].ptr);
            const std::size_t n = std::min<std::size_t>(c->CipherLen, TakenOf(c->Cipher));
            DumpField(fn, p.name, "->Cipher", c->Cipher, n > 1024 ? 1024 : n);
        }
    }
}

}  // namespace

// Parses and classifies every entry once; FillSkfFuncTable calls it while the library loads, and
// every later use only reads the entries.
void ClassifyShellEntries() {
    for (Entry& e : *g_entries) Classify(e);
}

// Success, an export without arguments, or one whose first parameter is not a Handle (or is null)
// keeps its result; otherwise the error and the handle go to RemovedOr, whose value is returned.
ULONG Settle(int entry, ULONG rc, const ArgVal* a, int count) {
    if (rc == SAR_OK || count == 0) return rc;
    const Entry& e = EntryOf(entry);
    if (e.p.empty() || e.p[0].kind != K::Handle || a[0].ptr == nullptr) return rc;
    return RemovedOr(rc, a[0].ptr);
}

// Called by the implementation as it reads a caller's buffer; ignored outside any shell (depth 0)
// and for a null or empty buffer.
void InputTaken(const void* data, std::size_t len) {
    if (data == nullptr || len == 0 || t_inputs.depth == 0) return;
    if (t_inputs.count < kMaxTaken) t_inputs.taken[t_inputs.count++] = Taken{data, len};
}

void Before(int entry, const ArgVal* a, int count) {
    // The outermost shell on this thread starts a fresh record; a nested one keeps adding to the
    // outer call's.
    if (t_inputs.depth++ == 0) t_inputs.count = 0;
    const Entry& e = EntryOf(entry);
    const char* fn = e.name;
    log_Print(LOG_TRACE, nullptr, nullptr, "[%s] in (%s:%d)", fn, kFile, __LINE__);
    std::string line;
    for (int i = 0; i < count && i < static_cast<int>(e.p.size()); ++i) {
        const Param& p = e.p[i];
        const char* n = p.name.c_str();
        switch (p.kind) {
            case K::Handle:
                Append(&line, "%s(%#lx)", n, reinterpret_cast<unsigned long>(a[i].ptr));
                break;
            case K::Num:
                Append(&line, "%s(%d)", n, static_cast<int>(a[i].num));
                break;
            case K::Hex:
                Append(&line, "%s(%#x)", n, static_cast<unsigned>(a[i].num));
                break;
            case K::Str:
                Append(&line, "%s(%s)", n,
                       a[i].ptr ? static_cast<const char*>(a[i].ptr) : "(null)");
                break;
            // A PIN shows only its address and its length, counted up to 256 characters.
            case K::Secret:
                Append(&line, "%s(%p)(%d)", n, a[i].ptr,
                       a[i].ptr
                           ? static_cast<int>(::strnlen(static_cast<const char*>(a[i].ptr), 256))
                           : 0);
                break;
            case K::SecretBuf:
            case K::PtrOnly:
                Append(&line, "%s(%p)", n, a[i].ptr);
                break;
            // A private key blob shows its address and the blob's fixed size, never its bytes.
            case K::PriEccBlob:
                Append(&line, "%s(%p)(%d)", n, a[i].ptr,
                       static_cast<int>(sizeof(ECCPRIVATEKEYBLOB)));
                break;
            // The length the caller offers, read on entry; a null pointer is left out of the line.
            case K::InOutLen:
                if (a[i].ptr) Append(&line, "%s(%d)", n, static_cast<int>(U32At(a[i].ptr)));
                break;
            case K::IvIn:
                if (a[i].ptr) {
                    const auto* bp = static_cast<const BLOCKCIPHERPARAM*>(a[i].ptr);
                    Append(&line, "PaddingType(%d)", static_cast<int>(bp->PaddingType));
                    Append(&line, "FeedBitLen(%d)", static_cast<int>(bp->FeedBitLen));
                }
                break;
            default:
                break;
        }
    }
    if (!line.empty())
        log_Print(LOG_DEBUG, nullptr, nullptr, "[%s] %s (%s:%d)", fn, line.c_str(), kFile,
                  __LINE__);
    // Second pass: structures get their own log lines after the one-line summary of scalars.
    for (int i = 0; i < count && i < static_cast<int>(e.p.size()); ++i) {
        const Param& p = e.p[i];
        switch (p.kind) {
            case K::RsaPubIn:
                DumpRsaPub(fn, p.name, a[i].ptr);
                break;
            case K::EccPubIn:
                DumpEccPub(fn, p.name, a[i].ptr);
                break;
            case K::SigIn:
                DumpSig(fn, p.name, a[i].ptr);
                break;
            case K::Sig128In:
                Dump(fn, p.name.c_str(), a[i].ptr, sizeof(ECCSIGNATUREBLOB));
                break;
            case K::CipherIn:
                if (a[i].ptr) {
                    // The fixed fields now; the cipher bytes after the call.
                    const auto* c = static_cast<const ECCCIPHERBLOB*>(a[i].ptr);
                    DumpField(fn, p.name, "->XCoordinate", c->XCoordinate, sizeof c->XCoordinate);
                    DumpField(fn, p.name, "->YCoordinate", c->YCoordinate, sizeof c->YCoordinate);
                    DumpField(fn, p.name, "->HASH", c->HASH, sizeof c->HASH);
                }
                break;
            case K::Cipher165In:
                Dump(fn, p.name.c_str(), a[i].ptr, sizeof(ECCCIPHERBLOB));
                break;
            case K::Fixed132In:
                Dump(fn, p.name.c_str(), a[i].ptr, sizeof(ECCPUBLICKEYBLOB));
                break;
            case K::Fixed268In:
                Dump(fn, p.name.c_str(), a[i].ptr, sizeof(RSAPUBLICKEYBLOB));
                break;
            case K::EnvIn:
                if (a[i].ptr) {
                    const auto* env = static_cast<const ENVELOPEDKEYBLOB*>(a[i].ptr);
                    log_Print(LOG_DEBUG, nullptr, nullptr,
                              "[%s] PENVELOPEDKEYBLOB Version(%d) Bits(%d) SymmAlgId(%#x) (%s:%d)",
                              fn, static_cast<int>(env->Version), static_cast<int>(env->ulBits),
                              env->ulSymmAlgID, kFile, __LINE__);
                    Dump(fn, "cbEncryptedPriKey", env->cbEncryptedPriKey,
                         sizeof env->cbEncryptedPriKey);
                    // The envelope's cipher is input, so its bytes are cut to what the call took.
                    DumpCipher(fn, "ECCCipherBlob", &env->ECCCipherBlob, false);
                    DumpEccPub(fn, "PENVELOPEDKEYBLOB.PubKey", &env->PubKey);
                }
                break;
            case K::IvIn:
                if (a[i].ptr) {
                    const auto* bp = static_cast<const BLOCKCIPHERPARAM*>(a[i].ptr);
                    std::string what = p.name + ".IV";
                    // The IV dump is capped at MAX_IV_LEN whatever IVLen claims.
                    Dump(fn, what.c_str(), bp->IV, bp->IVLen > MAX_IV_LEN ? MAX_IV_LEN : bp->IVLen);
                }
                break;
            case K::DevInfoOut:
                // The whole structure is cleared before the call.
                if (a[i].ptr) std::memset(const_cast<void*>(a[i].ptr), 0, sizeof(DEVINFO));
                break;
            default:
                break;
        }
    }
}

void After(int entry, ULONG rc, const ArgVal* a, int count) {
    const Entry& e = EntryOf(entry);
    const char* fn = e.name;
    // Input dumps read this thread's record, so they must run before the depth drops: at depth 0
    // the record is cleared.
    DumpInputs(e, a, count);
    if (--t_inputs.depth == 0) t_inputs.count = 0;
    // A failure logs only its code: no outputs and no closing trace line.
    if (rc != SAR_OK) {
        log_Print(LOG_ERROR, nullptr, nullptr, "[%s] %s[0x%08x] (%s:%d)", fn, fn, rc, kFile,
                  __LINE__);
        return;
    }
    std::string line;
    for (int i = 0; i < count && i < static_cast<int>(e.p.size()); ++i) {
        const Param& p = e.p[i];
        const char* n = p.name.c_str();
        // Null output pointers are skipped in this pass only; the dumps below check their own
        // pointers.
        if (a[i].ptr == nullptr) continue;
        switch (p.kind) {
            case K::InOutLen:
            case K::OutU32:
                Append(&line, "%s(%d)", n, static_cast<int>(U32At(a[i].ptr)));
                break;
            case K::OutHandle: {
                const void* h = nullptr;
                // The handle is copied out with memcpy, the size of a pointer, from wherever the
                // caller's handle variable lies.
                std::memcpy(&h, a[i].ptr, sizeof h);
                Append(&line, "%s(%#lx)", n, reinterpret_cast<unsigned long>(h));
                break;
            }
            default:
                break;
        }
    }
    if (!line.empty())
        log_Print(LOG_DEBUG, nullptr, nullptr, "[%s] %s (%s:%d)", fn, line.c_str(), kFile,
                  __LINE__);
    for (int i = 0; i < count && i < static_cast<int>(e.p.size()); ++i) {
        const Param& p = e.p[i];
        switch (p.kind) {
            case K::OutBuf:
            case K::OutList:
                // An output buffer or name list is dumped with the length the call wrote back to
                // its length argument; with no length pointer nothing is dumped.
                if (a[p.len].ptr) Dump(fn, p.name.c_str(), a[i].ptr, U32At(a[p.len].ptr));
                break;
            case K::RsaPubOut:
                DumpRsaPub(fn, p.name, a[i].ptr);
                break;
            case K::EccPubOut:
                DumpEccPub(fn, p.name, a[i].ptr);
                break;
            case K::SigOut:
                DumpSig(fn, p.name, a[i].ptr);
                break;
            case K::Sig128Out:
                Dump(fn, p.name.c_str(), a[i].ptr, sizeof(ECCSIGNATUREBLOB));
                break;
            case K::CipherOut:
                DumpCipher(fn, p.name, a[i].ptr, true);
                break;
            case K::DevInfoOut:
                Dump(fn, p.name.c_str(), a[i].ptr, sizeof(DEVINFO));
                break;
            case K::FileInfoOut:
                Dump(fn, p.name.c_str(), a[i].ptr, sizeof(FILEATTRIBUTE));
                break;
            default:
                break;
        }
    }
    log_Print(LOG_TRACE, nullptr, nullptr, "[%s] return (%s:%d)", fn, kFile, __LINE__);
}

}  // namespace skf::shell
