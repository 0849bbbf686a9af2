/*
 * Simulates a token driver's function table in memory, so code under test can be run against
 * configurable tokens, applications, containers and files. Install stores the Fake in a file-wide
 * pointer and fills the slot table with the free functions below, which reach their shared state
 * through that pointer; Install must therefore run before any slot is called. Application,
 * container and key handles are heap objects recorded in the Fake's live set and counted in
 * openHandles, while a device handle is the token pointer itself and only moves the count. Several
 * functions append to calls so tests can check which operations ran and in what order, and
 * per-object fields inject failures or awkward output.
 */
#include "fake_skf.h"

#include <cstdio>
#include <cstring>
#include <utility>

#include "common/crypto/sm4.h"
#include "common/suite_settings.h"

namespace fake {
namespace {

Fake* g_fake = nullptr;

// Holds the application's name, not a pointer to it, and AppOf looks the app up on every call.
// verified belongs to this handle only, so a PIN checked through one handle does not permit
// deletions through another.
struct AppHandle : FakeHandle {
    AppHandle(FakeToken* t, std::string n) : token(t), name(std::move(n)) {}
    FakeToken* token;
    std::string name;
    bool verified = false;
};
// Name and type are copied when the container is opened; GetContainerType reports this copy.
struct ConHandle : FakeHandle {
    ConHandle(std::string n, std::uint32_t t) : name(std::move(n)), type(t) {}
    std::string name;
    std::uint32_t type;
};
struct KeyHandle : FakeHandle {
    std::uint8_t key[16];
};

template <class H>
H* Track(H* h) {
    // Recording the handle lets ~Fake free anything the code under test never closed, and the
    // count lets tests check that every open was matched by a close.
    g_fake->live.insert(h);
    ++g_fake->openHandles;
    return h;
}

// Undoes Track. Device handles were never added to live, so they must not come here.
void Release(FakeHandle* h) {
    g_fake->live.erase(h);
    delete h;
    --g_fake->openHandles;
}

// Returns the first app whose name matches, or null when the handle is null or the app has since
// been deleted.
FakeApp* AppOf(AppHandle* h) {
    if (h == nullptr) return nullptr;
    for (FakeApp& a : h->token->apps)
        if (a.name == h->name) return &a;
    return nullptr;
}

// Builds a list of names, each followed by a zero byte, plus one closing zero: {"A","BC"} gives
// "A\0BC\0\0", length 6, and an empty list gives length 1. A size query reports the exact length,
// but the filling call demands secondCallGrows more, so a positive value fails that call with a
// larger size.
ULONG ListOut(const std::vector<std::string>& names, LPSTR buf, ULONG* size) {
    std::string multi;
    for (const std::string& n : names) multi += n + '\0';
    multi += '\0';
    if (buf == nullptr) {
        *size = static_cast<ULONG>(multi.size());
        return SAR_OK;
    }
    ULONG need = static_cast<ULONG>(multi.size()) + g_fake->secondCallGrows;
    if (*size < need) {
        *size = need;
        return SAR_BUFFER_TOO_SMALL;
    }
    std::memcpy(buf, multi.data(), multi.size());
    // Bytes past the returned length that a reader must not take.
    std::size_t junk = std::min<std::size_t>(g_fake->junkAfterList.size(), *size - multi.size());
    std::memcpy(buf + multi.size(), g_fake->junkAfterList.data(), junk);
    *size = static_cast<ULONG>(multi.size());
    return SAR_OK;
}

// Has no size-query path, so buf must point to storage. A non-empty enumDevOverride is returned
// verbatim in place of the token serials.
ULONG EnumDev(BOOL, LPSTR buf, ULONG* size) {
    g_fake->calls.push_back("EnumDev");
    std::string multi = g_fake->enumDevOverride;
    if (multi.empty()) {
        for (const FakeToken& t : g_fake->tokens) multi += t.serial + '\0';
        multi += '\0';
    }
    // On failure *size is left unchanged rather than set to the needed length.
    if (*size < multi.size()) return SAR_BUFFER_TOO_SMALL;
    std::memcpy(buf, multi.data(), multi.size());
    *size = static_cast<ULONG>(multi.size());
    return SAR_OK;
}

// An unknown serial fails without touching the count.
ULONG ConnectDev(LPSTR name, DEVHANDLE* h) {
    FakeToken* t = g_fake->Find(name);
    if (t == nullptr) return SAR_FAIL;
    *h = t;
    ++g_fake->openHandles;
    return SAR_OK;
}

ULONG DisConnectDev(DEVHANDLE h) {
    // Only the count is checked back; the handle is not matched to a ConnectDev.
    if (h == nullptr) return SAR_INVALIDHANDLEERR;
    --g_fake->openHandles;
    return SAR_OK;
}

ULONG GetDevInfo(DEVHANDLE h, DEVINFO* info) {
    auto* t = static_cast<FakeToken*>(h);
    // A nonzero injected result is returned before info is touched.
    if (t->devInfoResult != 0) return t->devInfoResult;
    std::memset(info, 0, sizeof *info);
    // At most 32 bytes are copied into the zeroed struct, so a label or serial of 32 or more
    // characters leaves no terminating zero within them.
    std::memcpy(info->Label, t->label.data(), std::min<std::size_t>(t->label.size(), 32));
    std::memcpy(info->SerialNumber, t->serial.data(), std::min<std::size_t>(t->serial.size(), 32));
    info->HWVersion = {t->hw[0], t->hw[1]};
    info->FirmwareVersion = {t->fw[0], t->fw[1]};
    info->DevAuthAlgId = SGD_SM4_ECB;
    return SAR_OK;
}

ULONG SetLabel(DEVHANDLE h, LPSTR label) {
    // A 32-character label is accepted; 33 fails and the old label stays.
    if (std::strlen(label) > 32) return SAR_NAMELENERR;
    static_cast<FakeToken*>(h)->label = label;
    return SAR_OK;
}

ULONG GenRandom(DEVHANDLE h, BYTE* out, ULONG len) {
    auto* t = static_cast<FakeToken*>(h);
    // Output is fixed, not random: 0xC0, 0xC1 and so on, wrapping in a byte, so the 65th byte
    // (0xC0 + 64) is 0x00.
    for (ULONG i = 0; i < len; ++i) out[i] = static_cast<BYTE>(0xC0 + i);
    // Only an 8-byte request becomes the challenge that DevAuth checks, so authentication needs
    // GenRandom(h, buf, 8) first.
    if (len == 8) std::memcpy(t->challenge, out, 8);
    return SAR_OK;
}

ULONG SetSymmKey(DEVHANDLE, BYTE* key, ULONG alg, HANDLE* h) {
    if (alg != SGD_SM4_ECB) return SAR_NOTSUPPORTYETERR;
    auto* k = Track(new KeyHandle);
    std::memcpy(k->key, key, 16);
    *h = k;
    return SAR_OK;
}

// Accepts any parameters; Encrypt does not depend on this call.
ULONG EncryptInit(HANDLE, BLOCKCIPHERPARAM) { return SAR_OK; }

void Sm4(const std::uint8_t key[16], const std::uint8_t in[16], std::uint8_t out[16]) {
    std::uint32_t rk[32];
    sm4_key_schedule(rk, key, 0);
    sm4_crypt_block(in, out, rk);
}

ULONG Encrypt(HANDLE h, BYTE* in, ULONG len, BYTE* out, ULONG* outLen) {
    // Exactly one 16-byte block is handled per call.
    if (len != 16 || *outLen < 16) return SAR_INDATALENERR;
    Sm4(static_cast<KeyHandle*>(h)->key, in, out);
    *outLen = 16;
    return SAR_OK;
}

ULONG CloseHandle(HANDLE h) {
    Release(static_cast<KeyHandle*>(h));
    return SAR_OK;
}

ULONG DevAuth(DEVHANDLE h, BYTE* data, ULONG len) {
    auto* t = static_cast<FakeToken*>(h);
    std::uint8_t block[16] = {}, expect[16];
    std::memcpy(block, t->challenge, 8);
    // The expected answer is the 8-byte challenge padded with eight zero bytes, enciphered under
    // the token's devAuthKey; after GenRandom(8) the block is C0..C7 followed by 00 x8.
    Sm4(t->devAuthKey, block, expect);
    if (len != 16 || std::memcmp(expect, data, 16) != 0) return SAR_FAIL;
    // Creating and deleting applications require this flag; nothing shown here clears it.
    t->authenticated = true;
    return SAR_OK;
}

ULONG EnumApplication(DEVHANDLE h, LPSTR buf, ULONG* size) {
    std::vector<std::string> names;
    for (const FakeApp& a : static_cast<FakeToken*>(h)->apps) names.push_back(a.name);
    return ListOut(names, buf, size);
}

ULONG CreateApplication(DEVHANDLE h, LPSTR name, LPSTR soPin, DWORD soRetries, LPSTR userPin,
                        DWORD userRetries, DWORD rights, HAPPLICATION* out) {
    auto* t = static_cast<FakeToken*>(h);
    if (!t->authenticated) return SAR_FAIL;
    FakeApp a;
    a.name = name;
    a.soPin = soPin;
    a.userPin = userPin;
    a.soRetries = soRetries;
    // One count sets the current retries and the maximum that a correct PIN restores.
    a.userRetries = a.retries = a.maxRetries = userRetries;
    a.rights = rights;
    // Names are not checked for duplicates; AppOf would find only the first of two equal names.
    t->apps.push_back(a);
    *out = Track(new AppHandle(t, name));
    return SAR_OK;
}

ULONG DeleteApplication(DEVHANDLE h, LPSTR name) {
    auto* t = static_cast<FakeToken*>(h);
    // The call is recorded before the authentication check, so refused attempts are visible too.
    g_fake->calls.push_back(std::string("DeleteApplication ") + name);
    if (!t->authenticated) return SAR_FAIL;
    for (auto it = t->apps.begin(); it != t->apps.end(); ++it)
        if (it->name == name) {
            // Handles still open on the removed app now resolve to null through AppOf.
            t->apps.erase(it);
            return SAR_OK;
        }
    return SAR_APPLICATION_NOT_EXISTS;
}

ULONG OpenApplication(DEVHANDLE h, LPSTR name, HAPPLICATION* out) {
    auto* t = static_cast<FakeToken*>(h);
    g_fake->calls.push_back(std::string("OpenApplication ") + name);
    for (FakeApp& a : t->apps)
        if (a.name == name) {
            // openFails lets an app appear in the list yet refuse to open.
            if (a.openFails) return SAR_FAIL;
            *out = Track(new AppHandle(t, name));
            return SAR_OK;
        }
    return SAR_APPLICATION_NOT_EXISTS;
}

ULONG CloseApplication(HAPPLICATION h) {
    Release(static_cast<AppHandle*>(h));
    return SAR_OK;
}

ULONG VerifyPIN(HAPPLICATION h, ULONG type, LPSTR pin, ULONG* retries) {
    FakeApp* a = AppOf(static_cast<AppHandle*>(h));
    // Only PIN type 1 is accepted.
    if (a == nullptr || type != 1) return SAR_INVALIDPARAMERR;
    if (a->retries == 0) return SAR_PIN_LOCKED;
    // With maxRetries 3, two wrong PINs leave 1 and return SAR_PIN_INCORRECT; the third returns
    // SAR_PIN_LOCKED, after which even the right PIN is refused. *retries is written only on a
    // wrong PIN.
    if (a->userPin != pin) {
        --a->retries;
        *retries = a->retries;
        return a->retries == 0 ? SAR_PIN_LOCKED : SAR_PIN_INCORRECT;
    }
    a->retries = a->maxRetries;
    static_cast<AppHandle*>(h)->verified = true;
    return SAR_OK;
}

ULONG ChangePIN(HAPPLICATION h, ULONG type, LPSTR oldPin, LPSTR newPin, ULONG* retries) {
    // The old PIN goes through full verification, so a wrong one consumes a retry.
    ULONG r = VerifyPIN(h, type, oldPin, retries);
    if (r != SAR_OK) return r;
    FakeApp* a = AppOf(static_cast<AppHandle*>(h));
    a->userPin = newPin;
    a->isDefault = false;
    return SAR_OK;
}

ULONG GetPINInfo(HAPPLICATION h, ULONG, ULONG* maxRetries, ULONG* remaining, BOOL* isDefault) {
    FakeApp* a = AppOf(static_cast<AppHandle*>(h));
    // The PIN type is ignored; an injected result replaces all outputs.
    if (a->pinInfoResult != 0) return a->pinInfoResult;
    *maxRetries = a->maxRetries;
    *remaining = a->retries;
    *isDefault = a->isDefault ? TRUE : FALSE;
    return SAR_OK;
}

ULONG EnumContainer(HAPPLICATION h, LPSTR buf, ULONG* size) {
    // Uses ListOut, so secondCallGrows and junkAfterList apply here as well.
    return ListOut(AppOf(static_cast<AppHandle*>(h))->containers, buf, size);
}

ULONG OpenContainer(HAPPLICATION h, LPSTR name, HCONTAINER* out) {
    FakeApp* a = AppOf(static_cast<AppHandle*>(h));
    // A name in unopenable fails even when it is listed.
    if (a->unopenable.count(name) != 0) return SAR_FAIL;
    for (const std::string& c : a->containers)
        if (c == name) {
            auto it = a->types.find(c);
            *out = Track(new ConHandle(c, it != a->types.end() ? it->second : 2u));
            return SAR_OK;
        }
    return SAR_FAIL;
}

ULONG CloseContainer(HCONTAINER h) {
    Release(static_cast<ConHandle*>(h));
    return SAR_OK;
}

ULONG GetContainerType(HCONTAINER h, ULONG* type) {
    *type = static_cast<ConHandle*>(h)->type;
    return SAR_OK;
}

ULONG DeleteContainer(HAPPLICATION h, LPSTR name) {
    auto* ah = static_cast<AppHandle*>(h);
    FakeApp* a = AppOf(ah);
    g_fake->calls.push_back(std::string("DeleteContainer ") + name);
    // The PIN must have been verified through this same handle; the attempt is already recorded.
    if (!ah->verified) return SAR_USER_NOT_LOGGED_IN;
    for (auto it = a->containers.begin(); it != a->containers.end(); ++it)
        if (*it == name) {
            a->containers.erase(it);
            return SAR_OK;
        }
    return SAR_FAIL;
}

ULONG EnumFiles(HAPPLICATION h, LPSTR buf, ULONG* size) {
    std::vector<std::string> names;
    for (const FakeFile& f : AppOf(static_cast<AppHandle*>(h))->files) names.push_back(f.name);
    return ListOut(names, buf, size);
}

ULONG GetFileInfo(HAPPLICATION h, LPSTR name, FILEATTRIBUTE* info) {
    for (const FakeFile& f : AppOf(static_cast<AppHandle*>(h))->files)
        if (f.name == name) {
            // unreadable yields SAR_FAIL, distinct from the not-found result.
            if (f.unreadable) return SAR_FAIL;
            std::memset(info, 0, sizeof *info);
            std::memcpy(info->FileName, f.name.data(), std::min<std::size_t>(f.name.size(), 32));
            info->FileSize = f.size;
            // Rights are fixed values for every file.
            info->ReadRights = 0x10;
            info->WriteRights = 0x11;
            return SAR_OK;
        }
    return SAR_FILE_NOT_EXIST;
}

ULONG DeleteFile(HAPPLICATION h, LPSTR name) {
    auto* ah = static_cast<AppHandle*>(h);
    FakeApp* a = AppOf(ah);
    g_fake->calls.push_back(std::string("DeleteFile ") + name);
    // Same order as container deletion: record, then require a verified handle.
    if (!ah->verified) return SAR_USER_NOT_LOGGED_IN;
    for (auto it = a->files.begin(); it != a->files.end(); ++it)
        if (it->name == name) {
            a->files.erase(it);
            return SAR_OK;
        }
    return SAR_FILE_NOT_EXIST;
}

}  // namespace

Fake::~Fake() {
    // Frees only handles Track recorded and Release never removed; tokens used as device handles
    // are not deleted here.
    for (FakeHandle* h : live) delete h;
}

FakeToken& Fake::AddToken(const std::string& serial) {
    FakeToken& t = tokens.emplace_back();
    t.serial = serial;
    // Each token starts with the suite's factory device-authentication key, which DevAuth checks
    // against.
    std::memcpy(t.devAuthKey, SuiteSettings_Get().factoryDevAuthKey.data(), 16);
    return t;
}

FakeToken* Fake::Find(const std::string& serial) {
    // Returns the first token with that serial, or null.
    for (FakeToken& t : tokens)
        if (t.serial == serial) return &t;
    return nullptr;
}

Fake* Current() { return g_fake; }

void Install(Fake* f, kv::skf::SKFFunctionList& list) {
    g_fake = f;
    // Zeroing first leaves every slot not listed below null.
    std::memset(&list, 0, sizeof list);
    namespace s = kv::skf::slot;
    auto put = [&list](std::size_t slot, auto fn) {
        // Each function pointer is stored as void*; a caller must cast it back to the matching
        // signature before calling.
        list.slot[slot] = reinterpret_cast<void*>(fn);
    };
    put(s::SKF_EnumDev, &EnumDev);
    put(s::SKF_ConnectDev, &ConnectDev);
    put(s::SKF_DisConnectDev, &DisConnectDev);
    put(s::SKF_GetDevInfo, &GetDevInfo);
    put(s::SKF_SetLabel, &SetLabel);
    put(s::SKF_GenRandom, &GenRandom);
    put(s::SKF_SetSymmKey, &SetSymmKey);
    put(s::SKF_EncryptInit, &EncryptInit);
    put(s::SKF_Encrypt, &Encrypt);
    put(s::SKF_CloseHandle, &CloseHandle);
    put(s::SKF_DevAuth, &DevAuth);
    put(s::SKF_EnumApplication, &EnumApplication);
    put(s::SKF_CreateApplication, &CreateApplication);
    put(s::SKF_DeleteApplication, &DeleteApplication);
    put(s::SKF_OpenApplication, &OpenApplication);
    put(s::SKF_CloseApplication, &CloseApplication);
    put(s::SKF_VerifyPIN, &VerifyPIN);
    put(s::SKF_ChangePIN, &ChangePIN);
    put(s::SKF_GetPINInfo, &GetPINInfo);
    put(s::SKF_EnumContainer, &EnumContainer);
    put(s::SKF_OpenContainer, &OpenContainer);
    put(s::SKF_CloseContainer, &CloseContainer);
    put(s::SKF_GetContainerType, &GetContainerType);
    put(s::SKF_DeleteContainer, &DeleteContainer);
    put(s::SKF_EnumFiles, &EnumFiles);
    put(s::SKF_GetFileInfo, &GetFileInfo);
    put(s::SKF_DeleteFile, &DeleteFile);
}

std::vector<std::string> Numbered(const std::string& prefix, int count) {
    std::vector<std::string> out;
    for (int i = 0; i < count; ++i) {
        char b[16];
        // The suffix is zero-padded to two digits: prefix "c" and count 3 give c00, c01, c02; from
        // 100 on it has three digits.
        std::snprintf(b, sizeof b, "%02d", i);
        out.push_back(prefix + b);
    }
    return out;
}

}  // namespace fake
