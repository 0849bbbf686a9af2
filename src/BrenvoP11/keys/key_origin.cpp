#include "keys/key_origin.h"

#include <algorithm>
#include <cstring>

#include "BrenvoSKF/include/skf_api.h"
#include "attrstore/attr_store.h"
#include "common/crypto/sha256.h"
#include "device/key_blocks.h"
#include "device/skf_name.h"
#include "device/token_lock.h"
#include "device/ulvar_dev.h"
#include "log/p11_log.h"
#include "object/p11_object.h"
#include "platform/waits.h"

namespace p11keys {
namespace {

constexpr std::uint8_t kMagic[2] = {'K', 'O'};
constexpr std::uint8_t kVersion = 1;
constexpr std::size_t kHead = 4;
constexpr std::size_t kCheck = 4;

void Digest(const std::uint8_t* a, std::size_t an, const std::uint8_t* b, std::size_t bn,
            std::uint8_t out[32]) {
    Sha256Ctx h;
    sha256_init(&h);
    sha256_update(&h, a, an);
    sha256_update(&h, b, bn);
    sha256_final(out, &h);
}

Fingerprint Of(std::uint8_t alg, const std::uint8_t* key, std::size_t length) {
    const std::uint8_t head[3] = {kMagic[0], kMagic[1], alg};
    std::uint8_t d[32];
    Digest(head, sizeof head, key, length, d);
    Fingerprint f;
    std::memcpy(f.data(), d, f.size());
    return f;
}

void CheckOf(const std::uint8_t* bytes, std::size_t length, std::uint8_t out[kCheck]) {
    std::uint8_t d[32];
    Digest(bytes, length, nullptr, 0, d);
    std::memcpy(out, d, kCheck);
}

// The back end and token of a key whose back end keeps the list (a test's
// stand-in back end keeps none).
CUlvarDev* BackendOf(CStorageObject& key, DevTokenCtx** ctx) {
    *ctx = key.TokenCtx();
    auto* dev = dynamic_cast<CUlvarDev*>(key.Dev());
    return *ctx != nullptr ? dev : nullptr;
}

// A file longer than this is read no further: it is another's (damaged).
constexpr std::size_t kReadMax = 4096;

// A result that is the token's own failure (it failed, went away, or could
// not be asked), never the file's.
bool TokenFailure(std::uint32_t e) {
    return IsDeviceFailure(e) || e == kDevRelayLost || e == SAR_DEVICE_REMOVED;
}

// The list file of the open application. The token's answer stands for the
// file's state: SAR_OK (bytes read, at most kReadMax of them), or
// SAR_FILE_NOT_EXIST; any other failure leaves *size 0.
struct ListFile {
    std::uint32_t e = SAR_OK;
    std::uint32_t size = 0;  // the file's size on the token
    std::vector<std::uint8_t> bytes;
    bool Exists() const { return e != SAR_FILE_NOT_EXIST; }
    // Written by this library (or damaged in place): its size is the list's.
    bool Ours() const { return e == SAR_OK && size == kOriginFileSize; }
    KeyOrigins List() const {
        if (e == SAR_FILE_NOT_EXIST) return KeyOrigins();
        if (e != SAR_OK) {
            KeyOrigins damaged;
            damaged.damaged = true;
            return damaged;
        }
        return ParseKeyOrigins(bytes.data(), bytes.size());
    }
};

ListFile ReadList(CUlvarDev& dev, DevTokenCtx* ctx) {
    const kv::skf::SKFFunctionList* t = dev.FuncList();
    ListFile f;
    FILEATTRIBUTE info{};
    f.e = KV_SKF_CALL(t, SKF_GetFileInfo, ctx->hApp, SkfName(kKeyOriginFile).data(), &info);
    if (f.e != SAR_OK) return f;
    f.size = info.FileSize;
    // The whole file where it may be the list; a longer one is damaged
    // whatever it holds (its first bytes are read all the same).
    const std::size_t want = std::min<std::size_t>(f.size, kReadMax);
    f.bytes.assign(want, 0);
    ULONG got = static_cast<ULONG>(want);
    if (want != 0)
        f.e = KV_SKF_CALL(t, SKF_ReadFile, ctx->hApp, SkfName(kKeyOriginFile).data(), 0,
                          static_cast<ULONG>(want), f.bytes.data(), &got);
    f.bytes.resize(f.e == SAR_OK ? std::min<std::size_t>(got, want) : 0);
    return f;
}

void Keep(DevTokenCtx* ctx, const ListFile& f) {
    // What a listing reads: the bytes when they may be the list, else a
    // damaged list (one byte reads so).
    std::memset(ctx->keyOriginBytes, 0, sizeof ctx->keyOriginBytes);
    const bool asRead = f.e == SAR_OK && f.bytes.size() <= sizeof ctx->keyOriginBytes;
    const std::size_t n = asRead ? f.bytes.size() : 1;
    if (asRead && n != 0) std::memcpy(ctx->keyOriginBytes, f.bytes.data(), n);
    if (!asRead) ctx->keyOriginBytes[0] = 0xFF;
    ctx->keyOriginLen = static_cast<std::uint32_t>(n);
    ctx->keyOriginRead = true;
}

// The fingerprint of a public key as the SKF export gives it.
bool BlobFingerprint(std::uint32_t type, const std::vector<BYTE>& blob, ULONG len, Fingerprint* f) {
    if (type == 1 && len >= sizeof(RSAPUBLICKEYBLOB) && blob.size() >= sizeof(RSAPUBLICKEYBLOB)) {
        const auto* b = reinterpret_cast<const RSAPUBLICKEYBLOB*>(blob.data());
        *f = RsaFingerprint(b->Modulus, sizeof b->Modulus);
        return true;
    }
    if (type == 2 && len >= sizeof(ECCPUBLICKEYBLOB) && blob.size() >= sizeof(ECCPUBLICKEYBLOB)) {
        const auto* b = reinterpret_cast<const ECCPUBLICKEYBLOB*>(blob.data());
        *f = Sm2Fingerprint(b->XCoordinate + 32, b->YCoordinate + 32);
        return true;
    }
    return false;
}

// The fingerprints of every private key of the token application (open in
// the context). *complete: whether every container was read. CKR_OK or the
// token's failure.
CK_RV KeysOnToken(CUlvarDev& dev, DevTokenCtx* ctx, std::vector<Fingerprint>* out, bool* complete) {
    static constexpr const char* kLogFn = "p11keys::KeysOnToken";
    const kv::skf::SKFFunctionList* t = dev.FuncList();
    out->clear();
    std::vector<std::string> names;
    std::uint32_t e = CUlvarDev::Store(ctx).ContainerAddresses(&names);
    *complete = e == SAR_OK;
    if (TokenFailure(e)) return DevResult(e);
    for (const std::string& name : names) {
        HCONTAINER h = nullptr;
        e = KV_SKF_CALL(t, SKF_OpenContainer, ctx->hApp, SkfName(name).data(), &h);
        if (e != SAR_OK) {
            if (TokenFailure(e)) return DevResult(e);
            *complete = false;
            continue;
        }
        ULONG type = 0;
        e = KV_SKF_CALL(t, SKF_GetContainerType, h, &type);
        for (int sign = 0; sign < 2 && e == SAR_OK; ++sign) {
            std::vector<BYTE> blob(1024);
            ULONG len = static_cast<ULONG>(blob.size());
            const std::uint32_t x =
                KV_SKF_CALL(t, SKF_ExportPublicKey, h, sign != 0 ? TRUE : FALSE, blob.data(), &len);
            Fingerprint f;
            if (x == SAR_OK && BlobFingerprint(type, blob, len, &f)) {
                if (std::find(out->begin(), out->end(), f) == out->end()) out->push_back(f);
            } else if (x == SAR_FAIL || TokenFailure(x)) {
                e = x;  // a pair the container lacks has a code of its own
            }
        }
        KV_SKF_CLOSE(t, SKF_CloseContainer, h);
        if (TokenFailure(e)) return DevResult(e);
        if (e != SAR_OK) {
            P11LOG(LOG_WARN, "container keys not read [%#x]", e);
            *complete = false;
        }
    }
    return CKR_OK;
}

// Whether the token keeps a data-object place free beside a new list file.
CK_RV RoomBeside(DevTokenCtx* ctx, bool* room) {
    CP11AttrStore::TokenListing listing;
    const CK_RV rv = CUlvarDev::Store(ctx).ListToken(&listing);
    *room = rv == CKR_OK && listing.Places() + 2 <= p11attr::kFiles;
    return rv;
}

// Writes the list under the token's lock, application open: in place over
// the library's own file, or as a new file where the token keeps a place
// free beside it (room). A file of another size (another program's) stays
// as it is. *written: whether the token holds the list now. CKR_OK or the
// token's failure.
CK_RV WriteList(CUlvarDev& dev, DevTokenCtx* ctx, const ListFile& file, bool room,
                const std::vector<Fingerprint>& list, bool* written) {
    static constexpr const char* kLogFn = "p11keys::NoteImportedInClear";
    const kv::skf::SKFFunctionList* t = dev.FuncList();
    *written = false;
    if (file.Exists() && !file.Ours()) {
        P11LOG(LOG_WARN, "%s is not this library's (%u bytes, [%#x]): left as it is",
               kKeyOriginFile, file.size, file.e);
        return CKR_OK;
    }
    const std::vector<std::uint8_t> bytes = KeyOriginBytes(list);
    std::uint32_t e = SAR_OK;
    if (!file.Exists()) {
        if (!room) {
            P11LOG(LOG_WARN, "%s not made: it would take the token's last data-object place",
                   kKeyOriginFile);
            return CKR_OK;
        }
        // Read by every program that lists the keys, written by the user.
        e = KV_SKF_CALL(t, SKF_CreateFile, ctx->hApp, SkfName(kKeyOriginFile).data(),
                        static_cast<ULONG>(bytes.size()), SECURE_ANYONE_ACCOUNT,
                        SECURE_USER_ACCOUNT);
    }
    if (e == SAR_OK)
        e = KV_SKF_CALL(t, SKF_WriteFile, ctx->hApp, SkfName(kKeyOriginFile).data(), 0,
                        const_cast<std::uint8_t*>(bytes.data()), static_cast<ULONG>(bytes.size()));
    if (TokenFailure(e)) return DevResult(e);
    if (e != SAR_OK) {
        P11LOG(LOG_WARN, "%s not written [%#x]", kKeyOriginFile, e);
        return CKR_OK;
    }
    *written = true;
    return CKR_OK;
}

}  // namespace

Fingerprint RsaFingerprint(const std::uint8_t* modulus, std::size_t length) {
    const std::span<const std::uint8_t> m = Magnitude({modulus, length});
    return Of(1, m.data(), m.size());
}

Fingerprint Sm2Fingerprint(const std::uint8_t* x, const std::uint8_t* y) {
    const std::vector<std::uint8_t> point = Sm2PublicValue({x, 32}, {y, 32});
    return Of(2, point.data(), point.size());
}

bool KeyOrigins::ImportedInClear(const Fingerprint& f) const {
    return damaged || std::find(imported.begin(), imported.end(), f) != imported.end();
}

KeyOrigins ParseKeyOrigins(const std::uint8_t* bytes, std::size_t length) {
    KeyOrigins out;
    // Only the list's own size holds a list (zeros: none yet); anything else
    // at its name is damaged or another's.
    if (bytes == nullptr || length != kOriginFileSize) {
        out.damaged = true;
        return out;
    }
    if (std::all_of(bytes, bytes + length, [](std::uint8_t b) { return b == 0; })) return out;
    // The check covers every byte before it, the count and the unused room
    // too: a changed count never reads as a shorter list.
    constexpr std::size_t body = kOriginFileSize - kCheck;
    std::uint8_t check[kCheck];
    if (bytes[0] != kMagic[0] || bytes[1] != kMagic[1] || bytes[2] != kVersion ||
        bytes[3] > kOriginMax) {
        out.damaged = true;
        return out;
    }
    CheckOf(bytes, body, check);
    if (std::memcmp(check, bytes + body, kCheck) != 0) {
        out.damaged = true;
        return out;
    }
    for (std::size_t i = 0; i < bytes[3]; ++i) {
        Fingerprint f;
        std::memcpy(f.data(), bytes + kHead + i * kFingerprintLen, kFingerprintLen);
        out.imported.push_back(f);
    }
    return out;
}

std::vector<std::uint8_t> KeyOriginBytes(const std::vector<Fingerprint>& imported) {
    const std::size_t n = std::min(imported.size(), kOriginMax);
    std::vector<std::uint8_t> out(kOriginFileSize, 0);
    out[0] = kMagic[0];
    out[1] = kMagic[1];
    out[2] = kVersion;
    out[3] = static_cast<std::uint8_t>(n);
    for (std::size_t i = 0; i < n; ++i)
        std::memcpy(out.data() + kHead + i * kFingerprintLen,
                    imported[imported.size() - n + i].data(), kFingerprintLen);
    CheckOf(out.data(), kOriginFileSize - kCheck, out.data() + kOriginFileSize - kCheck);
    return out;
}

bool NextKeyOrigins(const KeyOrigins& now, const std::vector<Fingerprint>* onToken,
                    const Fingerprint& f, std::vector<Fingerprint>* next) {
    auto on = [&](const Fingerprint& g) {
        return std::find(onToken->begin(), onToken->end(), g) != onToken->end();
    };
    std::vector<Fingerprint> out;
    if (now.damaged) {
        // Every key the token holds reads as given in clear now, and keeps
        // that answer.
        if (onToken == nullptr) return false;
        out = *onToken;
    } else {
        for (const Fingerprint& g : now.imported)
            if (onToken == nullptr || on(g)) out.push_back(g);
    }
    out.erase(std::remove(out.begin(), out.end(), f), out.end());
    out.push_back(f);
    if (out.size() > kOriginMax) out.erase(out.begin(), out.end() - kOriginMax);
    *next = std::move(out);
    return true;
}

CK_RV ImportInClear(CStorageObject& key, const Fingerprint& f,
                    const std::function<CK_RV()>& import) {
    static constexpr const char* kLogFn = "p11keys::NoteImportedInClear";
    DevTokenCtx* ctx = nullptr;
    CUlvarDev* dev = BackendOf(key, &ctx);
    if (dev == nullptr) return import();
    const kv::skf::SKFFunctionList* t = dev->FuncList();
    // The list is written and the key imported under one holding of the
    // lock: whoever writes the list next finds the key on the token, and no
    // other program's entry is lost between this read and this write.
    TokenLock lock(*dev, ctx, kv::skf::IsBound(t, kv::skf::slot::SKF_LockDev),
                   static_cast<std::uint32_t>(kv::plat::WaitMs(kv::plat::kDeviceMutexWaitMs)));
    if (lock.Result() != SAR_OK) {
        P11LOG(LOG_ERROR, "---->SKF_LockDev Error . Code is : 0x%08x", lock.Result());
        return DevResult(lock.Result());
    }
    CK_RV rv = dev->OpenApp(ctx);
    if (rv != CKR_OK) return rv;
    ListFile file = ReadList(*dev, ctx);
    if (TokenFailure(file.e)) {
        dev->CloseApp(ctx);
        P11LOG(LOG_ERROR, "%s not read [%#x]", kKeyOriginFile, file.e);
        return DevResult(file.e);
    }
    const KeyOrigins now = file.List();
    std::vector<Fingerprint> keys, next;
    // The keys on the token matter to a list that is there to be rewritten;
    // the places in use to one that is not there yet (counted over every
    // application, which the listing opens itself).
    bool complete = false, room = false;
    if (file.Ours()) rv = KeysOnToken(*dev, ctx, &keys, &complete);
    if (!file.Exists()) {
        dev->CloseApp(ctx);
        rv = RoomBeside(ctx, &room);
        if (rv == CKR_OK) rv = dev->OpenApp(ctx);
        if (rv != CKR_OK) return rv;
    }
    bool written = false;
    if (rv == CKR_OK && NextKeyOrigins(now, complete ? &keys : nullptr, f, &next)) {
        if (now.damaged)
            P11LOG(LOG_WARN, "%s damaged: every key on the token listed", kKeyOriginFile);
        rv = WriteList(*dev, ctx, file, room, next, &written);
    }
    dev->CloseApp(ctx);
    if (rv != CKR_OK) return rv;
    if (written) {
        file = ListFile();
        file.size = static_cast<std::uint32_t>(kOriginFileSize);
        file.bytes = KeyOriginBytes(next);
        P11LOG(LOG_DEBUG, "%s: %zu keys given in clear", kKeyOriginFile, next.size());
    } else {
        P11LOG(LOG_WARN, "%s keeps no entry of this key", kKeyOriginFile);
    }
    // What this process reads of the list from now on.
    ctx->keyOriginListed = file.Exists();
    Keep(ctx, file);
    return import();
}

CK_RV ReadOrigin(CStorageObject& key, const Fingerprint& f) {
    static constexpr const char* kLogFn = "p11keys::ReadOrigin";
    DevTokenCtx* ctx = nullptr;
    CUlvarDev* dev = BackendOf(key, &ctx);
    if (dev == nullptr || !ctx->keyOriginListed) return CKR_OK;
    if (!ctx->keyOriginRead) {
        CK_RV rv = dev->OpenApp(ctx);
        if (rv != CKR_OK) return rv;
        const ListFile file = ReadList(*dev, ctx);
        dev->CloseApp(ctx);
        // Only the token's own failure fails the listing: a file that cannot
        // be read reads as damaged.
        if (TokenFailure(file.e)) {
            P11LOG(LOG_ERROR, "%s not read [%#x]", kKeyOriginFile, file.e);
            return DevResult(file.e);
        }
        if (file.e != SAR_OK && file.Exists())
            P11LOG(LOG_WARN, "%s not read [%#x]: every key as given in clear", kKeyOriginFile,
                   file.e);
        if (!file.Exists()) {
            ctx->keyOriginListed = false;  // gone since the token was listed
            return CKR_OK;
        }
        Keep(ctx, file);
    }
    const KeyOrigins list = ParseKeyOrigins(ctx->keyOriginBytes, ctx->keyOriginLen);
    if (!list.ImportedInClear(f)) return CKR_OK;
    CK_RV rv = key.SetBoolAttr(CKA_ALWAYS_SENSITIVE, false);
    if (rv == CKR_OK) rv = key.SetBoolAttr(CKA_NEVER_EXTRACTABLE, false);
    return rv;
}

CK_RV YieldPlace(CStorageObject& object, const std::function<CK_RV()>& write, CK_RV* result) {
    static constexpr const char* kLogFn = "p11keys::YieldPlace";
    DevTokenCtx* ctx = nullptr;
    CUlvarDev* dev = BackendOf(object, &ctx);
    if (dev == nullptr) return CKR_OK;
    const kv::skf::SKFFunctionList* t = dev->FuncList();
    // No other program meets the token without the list while the write
    // tries the place.
    TokenLock lock(*dev, ctx, kv::skf::IsBound(t, kv::skf::slot::SKF_LockDev),
                   static_cast<std::uint32_t>(kv::plat::WaitMs(kv::plat::kDeviceMutexWaitMs)));
    if (lock.Result() != SAR_OK) return DevResult(lock.Result());
    CK_RV rv = dev->OpenApp(ctx);
    if (rv != CKR_OK) return rv;
    const ListFile file = ReadList(*dev, ctx);
    std::uint32_t e = file.e;
    // Only the library's own file gives way; another program's stays.
    const bool ours = file.Ours();
    if (ours) e = KV_SKF_CALL(t, SKF_DeleteFile, ctx->hApp, SkfName(kKeyOriginFile).data());
    dev->CloseApp(ctx);
    if (!ours || e != SAR_OK) return TokenFailure(e) ? DevResult(e) : CKR_OK;
    ctx->keyOriginListed = false;
    ctx->keyOriginRead = false;
    *result = write();
    if (*result == CKR_OK) {
        P11LOG(LOG_INFO, "%s gave its place to a data object", kKeyOriginFile);
        return CKR_OK;
    }
    // The write finds no room even so: the list takes its place back, as it was.
    rv = dev->OpenApp(ctx);
    if (rv != CKR_OK) return rv;
    e = KV_SKF_CALL(t, SKF_CreateFile, ctx->hApp, SkfName(kKeyOriginFile).data(),
                    static_cast<ULONG>(file.bytes.size()), SECURE_ANYONE_ACCOUNT,
                    SECURE_USER_ACCOUNT);
    if (e == SAR_OK)
        e = KV_SKF_CALL(t, SKF_WriteFile, ctx->hApp, SkfName(kKeyOriginFile).data(), 0,
                        const_cast<std::uint8_t*>(file.bytes.data()),
                        static_cast<ULONG>(file.bytes.size()));
    dev->CloseApp(ctx);
    ctx->keyOriginListed = e == SAR_OK;
    P11LOG(e == SAR_OK ? LOG_INFO : LOG_ERROR, "%s back in its place [%#x]", kKeyOriginFile, e);
    return TokenFailure(e) ? DevResult(e) : CKR_OK;
}

}  // namespace p11keys
