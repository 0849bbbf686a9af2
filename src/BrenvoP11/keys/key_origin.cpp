#include "keys/key_origin.h"

#include <algorithm>
#include <cstring>

#include "BrenvoSKF/include/skf_api.h"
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

// Reads the list file of the open application into bytes (its length
// kept): SAR_OK, SAR_FILE_NOT_EXIST, or the SKF failure.
std::uint32_t ReadList(CUlvarDev& dev, DevTokenCtx* ctx, std::vector<std::uint8_t>* bytes) {
    bytes->assign(kOriginFileSize, 0);
    ULONG got = static_cast<ULONG>(bytes->size());
    const std::uint32_t e =
        KV_SKF_CALL(dev.FuncList(), SKF_ReadFile, ctx->hApp, SkfName(kKeyOriginFile).data(), 0,
                    static_cast<ULONG>(bytes->size()), bytes->data(), &got);
    bytes->resize(e == SAR_OK ? std::min<std::size_t>(got, bytes->size()) : 0);
    return e;
}

void Keep(DevTokenCtx* ctx, const std::vector<std::uint8_t>& bytes) {
    const std::size_t n = std::min(bytes.size(), sizeof ctx->keyOriginBytes);
    std::memset(ctx->keyOriginBytes, 0, sizeof ctx->keyOriginBytes);
    if (n != 0) std::memcpy(ctx->keyOriginBytes, bytes.data(), n);
    ctx->keyOriginLen = static_cast<std::uint32_t>(n);
    ctx->keyOriginRead = true;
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
    if (bytes == nullptr ||
        std::all_of(bytes, bytes + length, [](std::uint8_t b) { return b == 0; }))
        return out;
    // The check covers every byte before it, the count and the unused room
    // too: a changed count never reads as a shorter list.
    constexpr std::size_t body = kOriginFileSize - kCheck;
    std::uint8_t check[kCheck];
    if (length < kOriginFileSize || bytes[0] != kMagic[0] || bytes[1] != kMagic[1] ||
        bytes[2] != kVersion || bytes[3] > kOriginMax) {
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

CK_RV NoteImportedInClear(CStorageObject& key, const Fingerprint& f) {
    static constexpr const char* kLogFn = "p11keys::NoteImportedInClear";
    DevTokenCtx* ctx = nullptr;
    CUlvarDev* dev = BackendOf(key, &ctx);
    if (dev == nullptr) return CKR_OK;
    const kv::skf::SKFFunctionList* t = dev->FuncList();
    // Another program's entry written between this read and this write
    // would be lost: the token's lock holds both apart.
    TokenLock lock(*dev, ctx, kv::skf::IsBound(t, kv::skf::slot::SKF_LockDev),
                   static_cast<std::uint32_t>(kv::plat::WaitMs(kv::plat::kDeviceMutexWaitMs)));
    if (lock.Result() != SAR_OK) {
        P11LOG(LOG_ERROR, "---->SKF_LockDev Error . Code is : 0x%08x", lock.Result());
        return DevResult(lock.Result());
    }
    CK_RV rv = dev->OpenApp(ctx);
    if (rv != CKR_OK) return rv;
    std::vector<std::uint8_t> bytes;
    std::uint32_t e = ReadList(*dev, ctx, &bytes);
    const bool exists = e == SAR_OK;
    KeyOrigins list;
    if (exists) list = ParseKeyOrigins(bytes.data(), bytes.size());
    if (list.damaged) {
        // Written anew: the keys it named read as generated from now on.
        P11LOG(LOG_WARN, "%s damaged: written anew", kKeyOriginFile);
        list = KeyOrigins();
    }
    if (exists || e == SAR_FILE_NOT_EXIST) e = SAR_OK;
    if (e == SAR_OK && !list.ImportedInClear(f)) {
        list.imported.push_back(f);
        bytes = KeyOriginBytes(list.imported);
        // Read by every program that lists the keys, written by the user.
        if (!exists)
            e = KV_SKF_CALL(t, SKF_CreateFile, ctx->hApp, SkfName(kKeyOriginFile).data(),
                            static_cast<ULONG>(bytes.size()), SECURE_ANYONE_ACCOUNT,
                            SECURE_USER_ACCOUNT);
        if (e == SAR_OK)
            e = KV_SKF_CALL(t, SKF_WriteFile, ctx->hApp, SkfName(kKeyOriginFile).data(), 0,
                            bytes.data(), static_cast<ULONG>(bytes.size()));
    }
    dev->CloseApp(ctx);
    if (e != SAR_OK) {
        P11LOG(LOG_ERROR, "%s not written [%#x]", kKeyOriginFile, e);
        return DevResult(e);
    }
    ctx->keyOriginListed = true;
    Keep(ctx, bytes);
    P11LOG(LOG_DEBUG, "%s: %zu keys given in clear", kKeyOriginFile, list.imported.size());
    return CKR_OK;
}

CK_RV ReadOrigin(CStorageObject& key, const Fingerprint& f) {
    static constexpr const char* kLogFn = "p11keys::ReadOrigin";
    DevTokenCtx* ctx = nullptr;
    CUlvarDev* dev = BackendOf(key, &ctx);
    if (dev == nullptr || !ctx->keyOriginListed) return CKR_OK;
    if (!ctx->keyOriginRead) {
        CK_RV rv = dev->OpenApp(ctx);
        if (rv != CKR_OK) return rv;
        std::vector<std::uint8_t> bytes;
        const std::uint32_t e = ReadList(*dev, ctx, &bytes);
        dev->CloseApp(ctx);
        // Gone since the token was listed: nothing is known.
        if (e != SAR_OK && e != SAR_FILE_NOT_EXIST) {
            P11LOG(LOG_ERROR, "%s not read [%#x]", kKeyOriginFile, e);
            return DevReadResult(e);
        }
        Keep(ctx, bytes);
    }
    const KeyOrigins list = ParseKeyOrigins(ctx->keyOriginBytes, ctx->keyOriginLen);
    if (!list.ImportedInClear(f)) return CKR_OK;
    CK_RV rv = key.SetBoolAttr(CKA_ALWAYS_SENSITIVE, false);
    if (rv == CKR_OK) rv = key.SetBoolAttr(CKA_NEVER_EXTRACTABLE, false);
    return rv;
}

}  // namespace p11keys
