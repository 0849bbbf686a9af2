// CUlvarDev: key pairs on the token. A container holds at most a signature
// pair and an encryption pair of one algorithm. Signature pairs are generated
// on the token; encryption pairs are made in software and brought in as an
// envelope that only the container's signature key opens; keys an
// application creates travel the same enveloped road. Every container made
// here gets a record (label, CKA_ID) in the attribute store.
#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "BrenvoSKF/include/skf_api.h"
#include "BrenvoSKF/include/skf_suite.h"
#include "common/pk/bignum.h"
#include "common/pk/rsa.h"
#include "common/pk/rsa_pri_der.h"
#include "common/pk/sm2.h"
#include "attrstore/attr_store.h"
#include "attrstore/hidden_names.h"
#include "device/key_blocks.h"
#include "device/ulvar_keys.h"
#include "attrstore/p11_attr_image.h"
#include "device/skf_name.h"
#include "device/token_ctx.h"
#include "device/token_lock.h"
#include "device/ulvar_dev.h"
#include "log/p11_log.h"
#include "platform/memory.h"
#include "platform/text.h"

using namespace p11keys;

namespace {

constexpr std::uint32_t kSgdSm4Ecb = 0x401;
constexpr std::uint32_t kSgdSm2_1 = 0x20200;
constexpr std::uint32_t kSgdRsa = 0x00010000;
constexpr CK_RV kNteFail = 0x80090020UL;
constexpr CK_RV kKeyTypeRefused = 0x80000210UL;
constexpr CK_RV kOtherAlgorithm = 0x80000068UL;
constexpr CK_RV kPairExists = 0x8000020DUL;
constexpr std::size_t kMaxName = 127;

// Wipes a buffer when it goes out of scope.
struct Secret {
    std::vector<std::uint8_t> b;
    explicit Secret(std::size_t n) : b(n, 0) {}
    ~Secret() { kv::plat::SecureWipe(b.data(), b.size()); }
    std::uint8_t* data() { return b.data(); }
};

// The key's label and CKA_ID as the token binding stores them.
struct KeyNames {
    std::string label;
    std::vector<std::uint8_t> id;
    bool signPair = false;
};

// Label and id checks shared by generation and import. signPair: forced
// (generation of a signature pair) or decided by a trailing "#1".
CK_RV TakeNames(const char* kLogFn, CK_KEY_TYPE keyType, const char* label, const CK_BYTE* id,
                CK_ULONG idLen, bool forceSign, bool forceEnc, KeyNames& out) {
    if (label == nullptr || (id == nullptr && idLen != 0)) return DEV_RV_BINDING_FAILURE;
    const std::size_t labelLen = ::strnlen(label, kMaxName + 1);
    // The id is binary: its whole length counts, "#1" included.
    std::size_t n = id == nullptr ? 0 : idLen;
    if (labelLen > kMaxName || n > kMaxName + 2) {
        P11LOG(LOG_ERROR, "---->label len %zu or keyIDlen %zu too big", labelLen, n);
        return DEV_RV_BINDING_FAILURE;
    }
    if (keyType != kKeyRsa && keyType != kKeySm2) return kKeyTypeRefused;
    const bool suffix = n >= 2 && id[n - 2] == '#' && id[n - 1] == '1';
    out.signPair = !forceEnc && (forceSign || (suffix && n > 2));
    if (out.signPair) {
        if (n < 2) {
            P11LOG(LOG_ERROR, "---->signature pair id of %zu bytes", n);
            return DEV_RV_BINDING_FAILURE;
        }
        if (suffix) n -= 2;
    }
    if (n > kMaxName) return DEV_RV_BINDING_FAILURE;
    out.label.assign(label, labelLen);
    out.id.assign(id, id + n);
    P11LOG(LOG_INFO, "label=%s keyID=%s(%zu) %s IsEnc=%d", out.label.c_str(),
           kv::plat::HexEncode(id, n, kv::plat::HexCase::Upper).c_str(), n,
           keyType == kKeyRsa ? "RSA" : "SM2", out.signPair ? 0 : 1);
    return CKR_OK;
}

// A container as a key operation found or made it.
struct Place {
    p11attr::ContRecord record{};
    std::string name;     // its SKF name
    bool exists = false;  // found among the token application's records
    bool created = false;
    bool pending = false;  // made under its hidden name, no record yet
};

// How a new container is made: under its label, under its hidden name
// until its keys are in (renamed then), as a session key pair's, or not at
// all (a container only looked for).
enum class Make { Plain, Pending, Session, None };

CK_ULONG Ref(bool signPair, CK_ULONG kind, std::uint8_t index) {
    return (signPair ? kRefSignPair : kRefEncPair) | kind | index;
}

}  // namespace

void p11keys::CloseKeyContainer(CUlvarDev& dev, DevTokenCtx* ctx) {
    if (ctx->hContainer != nullptr)
        KV_SKF_CLOSE(dev.FuncList(), SKF_CloseContainer, ctx->hContainer);
    ctx->hContainer = nullptr;
    dev.CloseApp(ctx);
}

namespace {

// Finds the key's container (label equal, or CKA_ID equal when one is
// given) or creates it with its record; leaves the application and the
// container open in ctx. refuseExisting: a generation, which refuses a pair
// the container already holds. Make::None: a container not found is not
// made, and nothing is left open (place.exists false).
CK_RV FindOrMakeContainer(CUlvarDev& dev, DevTokenCtx* ctx, CK_KEY_TYPE keyType,
                          const KeyNames& names, bool refuseExisting, Make how, Place& place) {
    static constexpr const char* kLogFn = "CUlvarDev::GenKeyPair";
    const kv::skf::SKFFunctionList* t = dev.FuncList();
    p11attr::P11AttrImage image;
    CK_RV rv = dev.ReadObjAttr(ctx, image);
    if (rv != CKR_OK) {
        P11LOG(LOG_ERROR, "---->p11_EnumCont Error . Code is : 0x%08lx", rv);
        return rv | DEV_RV_SKF_FLAG;
    }
    const std::string tokenApp = p11attr::FieldText(ctx->tokenAppName, sizeof ctx->tokenAppName);
    const p11attr::ContRecord* found = nullptr;
    for (std::size_t i = 0; i < image.contCount && i < p11attr::kConts && found == nullptr; ++i) {
        const p11attr::ContRecord& r = image.conts[i];
        if (image.contUsed[i] != 1 || p11attr::FieldText(r.app) != tokenApp) continue;
        const bool sameLabel = p11attr::FieldText(r.label) == names.label;
        // An empty id names no container.
        const bool sameId = !names.id.empty() && r.idLen == names.id.size() &&
                            std::memcmp(r.id, names.id.data(), r.idLen) == 0;
        // A session key pair's container is its own, and no other's.
        if (how != Make::Session && !p11hidden::IsHidden(p11attr::FieldText(r.name)) &&
            (sameLabel || sameId))
            found = &r;
    }
    // A container whose signing pair answers the container's identifier as
    // it stands takes no exchange pair, which would answer it too.
    if (found != nullptr && !names.signPair && CUlvarDev::Store(ctx).SigningPairId(*found)) {
        P11LOG(LOG_ERROR, "container %s: its identifier names its signing pair",
               p11attr::FieldText(found->name).c_str());
        return CKR_TEMPLATE_INCONSISTENT;
    }
    if (found == nullptr && how == Make::None) {
        P11LOG(LOG_DEBUG, "contExist=0");
        return CKR_OK;
    }
    rv = dev.OpenApp(ctx);
    if (rv != CKR_OK) return rv;
    P11LOG(LOG_DEBUG, "contExist=%d", found != nullptr ? 1 : 0);
    std::uint32_t e;
    if (found != nullptr) {
        place.exists = true;
        place.record = *found;
        place.name = CUlvarDev::Store(ctx).ContainerName(*found);
        e = KV_SKF_CALL(t, SKF_OpenContainer, ctx->hApp, SkfName(place.name).data(),
                        &ctx->hContainer);
        if (e != SAR_OK) {
            P11LOG(LOG_ERROR, "----->SKF_OpenContainer %s ERR[%#x]", place.record.name, e);
            ctx->hContainer = nullptr;
            dev.CloseApp(ctx);
            return DevResult(e);
        }
        ULONG type = 0;
        e = KV_SKF_CALL(t, SKF_GetContainerType, ctx->hContainer, &type);
        if (e != SAR_OK) {
            P11LOG(LOG_ERROR, "----->SKF_GetContainerType %s ERR[%#x]", place.record.name, e);
            CloseKeyContainer(dev, ctx);
            return DevResult(e);
        }
        const ULONG want = keyType == kKeyRsa ? 1 : 2;
        if (type != 0 && type != want) {
            P11LOG(LOG_ERROR, "alg type and key err");
            CloseKeyContainer(dev, ctx);
            return kOtherAlgorithm;
        }
        if (type != 0 && refuseExisting) {
            std::vector<BYTE> encBlob(2048), sigBlob(2048);
            ULONG encLen = 2048, sigLen = 2048;
            bool enc = KV_SKF_CALL(t, SKF_ExportPublicKey, ctx->hContainer, FALSE, encBlob.data(),
                                   &encLen) == SAR_OK;
            const bool sig = KV_SKF_CALL(t, SKF_ExportPublicKey, ctx->hContainer, TRUE,
                                         sigBlob.data(), &sigLen) == SAR_OK;
            if (enc && sig && encLen == sigLen && encLen <= encBlob.size() &&
                std::memcmp(encBlob.data(), sigBlob.data(), encLen) == 0)
                enc = false;
            if (names.signPair ? sig : enc) {
                P11LOG(LOG_ERROR, "---->param err, IsEnc:%d, keyEnc:%d, keySign:%d",
                       names.signPair ? 0 : 1, enc, sig);
                CloseKeyContainer(dev, ctx);
                return kPairExists;
            }
        }
        return CKR_OK;
    }

    // A new container, named by the label (with the id in object-id mode).
    p11attr::ContRecord& r = place.record;
    if (names.label.empty() || names.label.size() >= sizeof r.name) {
        P11LOG(LOG_ERROR, "----->label of %zu bytes names no container", names.label.size());
        dev.CloseApp(ctx);
        return DEV_RV_BINDING_FAILURE;
    }
    p11attr::PutField(r.name, names.label);
    p11attr::PutField(r.app, tokenApp);
    p11attr::PutField(r.label, names.label);
    r.idLen = static_cast<std::uint8_t>(names.id.size());
    if (!names.id.empty()) std::memcpy(r.id, names.id.data(), names.id.size());
    place.name = CUlvarDev::Store(ctx).ContainerName(r);
    if (how == Make::Pending) {
        // Made under its hidden name with its id; renamed once its keys are
        // in, so that no program ever sees it empty under its label.
        place.name =
            p11hidden::PendingContainer(names.label) + place.name.substr(names.label.size());
    }
    e = KV_SKF_CALL(t, SKF_CreateContainer, ctx->hApp, SkfName(place.name).data(),
                    &ctx->hContainer);
    if (e != SAR_OK) {
        P11LOG(LOG_ERROR, "----->SKF_CreateContainer %s ERR[%#x]", names.label.c_str(), e);
        ctx->hContainer = nullptr;
        dev.CloseApp(ctx);
        return DevResult(e);
    }
    place.created = true;
    if (how == Make::Pending) {
        place.pending = true;
        return CKR_OK;  // application and container stay open
    }
    CloseKeyContainer(dev, ctx);
    rv = dev.p11_OptCont(ctx, &r, CUlvarDev::kOptCreate, nullptr);
    if (rv != CKR_OK) {
        P11LOG(LOG_ERROR, "---->p11_OptCont CREATE Error . Code is : 0x%08lx", rv);
        // The container goes again: no record, no container.
        if (dev.OpenApp(ctx) == CKR_OK) {
            KV_SKF_CALL(t, SKF_DeleteContainer, ctx->hApp, SkfName(place.name).data());
            dev.CloseApp(ctx);
        }
        place.created = false;
        return rv;
    }
    rv = dev.OpenApp(ctx);
    if (rv == CKR_OK) {
        e = KV_SKF_CALL(t, SKF_OpenContainer, ctx->hApp, SkfName(place.name).data(),
                        &ctx->hContainer);
        if (e != SAR_OK) {
            ctx->hContainer = nullptr;
            dev.CloseApp(ctx);
            rv = DevResult(e);
        }
    }
    return rv;
}

// Removes a container (and its record) that a failed operation created.
void DropCreated(CUlvarDev& dev, DevTokenCtx* ctx, Place& place) {
    static constexpr const char* kLogFn = "CUlvarDev::GenKeyPair";
    if (!place.created) return;
    CloseKeyContainer(dev, ctx);
    if (dev.OpenApp(ctx) == CKR_OK) {
        const std::uint32_t e =
            KV_SKF_CALL(dev.FuncList(), SKF_DeleteContainer, ctx->hApp, SkfName(place.name).data());
        dev.CloseApp(ctx);
        if (e != SAR_OK) P11LOG(LOG_ERROR, "----->SKF_DeleteContainer ERR[%#x]", e);
    }
    if (!place.pending &&
        dev.p11_OptCont(ctx, &place.record, CUlvarDev::kOptDelete, nullptr) != CKR_OK)
        P11LOG(LOG_ERROR, "---->p11_OptCont DELETE of the new record failed");
    place.created = false;
}

// A container made under its hidden name takes its label, then its record.
CK_RV FinishPending(CUlvarDev& dev, DevTokenCtx* ctx, Place& place, const KeyNames& names) {
    static constexpr const char* kLogFn = "CUlvarDev::GenKeyPair";
    if (!place.pending) return CKR_OK;
    CK_RV rv = dev.OpenApp(ctx);
    if (rv != CKR_OK) return rv;
    std::uint8_t tokenIndex = 0;
    rv = CUlvarDev::Store(ctx).RenameHiddenContainer(p11hidden::PendingContainer(names.label),
                                                     names.label, names.id, &tokenIndex);
    dev.CloseApp(ctx);
    if (rv != CKR_OK) return rv;
    place.pending = false;
    place.name = CUlvarDev::Store(ctx).ContainerName(place.record);
    place.record.tokenIndex = tokenIndex;
    rv = dev.p11_OptCont(ctx, &place.record, CUlvarDev::kOptCreate, nullptr);
    if (rv != CKR_OK) P11LOG(LOG_ERROR, "---->p11_OptCont CREATE Error . Code is : 0x%08lx", rv);
    return rv;
}

// Sets the context's import container to the place's SKF name.
bool SetImportContainer(DevTokenCtx* ctx, const Place& place) {
    std::memset(ctx->importContainer, 0, sizeof ctx->importContainer);
    if (place.name.size() > sizeof ctx->importContainer) return false;
    std::memcpy(ctx->importContainer, place.name.data(), place.name.size());
    return true;
}

}  // namespace

CK_RV p11keys::dev_GenExtECCKey(ECCPUBLICKEYBLOB* pub, ECCPRIVATEKEYBLOB* pri) {
    static constexpr const char* kLogFn = "CUlvarDev::dev_GenExtECCKey";
    Sm2PrivateKey d{};
    Sm2PublicKey p{};
    const std::uint32_t e = SM2_GenKey(&d, &p);
    if (e != 0) {
        kv::plat::SecureWipe(&d, sizeof d);
        P11LOG(LOG_ERROR, "---->KV_SM2_GenKey enc Error . Code is : 0x%08x", e);
        return kNteFail;
    }
    std::memset(pub, 0, sizeof *pub);
    std::memset(pri, 0, sizeof *pri);
    pub->BitLen = 256;
    std::memcpy(pub->XCoordinate + 32, p.x, 32);
    std::memcpy(pub->YCoordinate + 32, p.y, 32);
    pri->BitLen = 256;
    std::memcpy(pri->PrivateKey + 32, d.d, 32);
    kv::plat::SecureWipe(&d, sizeof d);
    return CKR_OK;
}

namespace {

// The public key of a pair as the container exports it; false when absent.
bool ExportPair(const kv::skf::SKFFunctionList* t, HCONTAINER h, bool signPair,
                std::vector<BYTE>& blob) {
    blob.assign(2048, 0);
    ULONG len = static_cast<ULONG>(blob.size());
    if (KV_SKF_CALL(t, SKF_ExportPublicKey, h, signPair ? TRUE : FALSE, blob.data(), &len) !=
            SAR_OK ||
        len > blob.size())
        return false;
    blob.resize(len);
    return true;
}

// The public key of the container's signing pair; false when it has none
// (the SKF export of the signing key answers the exchange key then).
bool SigningKeyOf(const kv::skf::SKFFunctionList* t, HCONTAINER h, std::vector<BYTE>& blob) {
    std::vector<BYTE> exchange;
    return ExportPair(t, h, true, blob) && !(ExportPair(t, h, false, exchange) && exchange == blob);
}

// Generates a signing pair in the open container of ctx (the container
// stays open). The SKF result.
std::uint32_t GenerateSigningPair(CUlvarDev& dev, DevTokenCtx* ctx, CK_KEY_TYPE keyType,
                                  CK_ULONG modulusBits) {
    static constexpr const char* kLogFn = "CUlvarDev::GenKeyPair";
    const kv::skf::SKFFunctionList* t = dev.FuncList();
    std::vector<BYTE> made(keyType == kKeyRsa ? sizeof(RSAPUBLICKEYBLOB)
                                              : sizeof(ECCPUBLICKEYBLOB));
    std::uint32_t e;
    if (keyType == kKeyRsa) {
        e = KV_SKF_CALL(t, SKF_GenRSAKeyPair, ctx->hContainer, static_cast<ULONG>(modulusBits),
                        reinterpret_cast<RSAPUBLICKEYBLOB*>(made.data()));
        P11LOG(e == SAR_OK ? LOG_INFO : LOG_ERROR, "%s[%#x]",
               e == SAR_OK ? "gen rsa sign ok" : "----->SKF_GenRSAKeyPair ERR", e);
    } else {
        e = KV_SKF_CALL(t, SKF_GenECCKeyPair, ctx->hContainer, kSgdSm2_1,
                        reinterpret_cast<ECCPUBLICKEYBLOB*>(made.data()));
        P11LOG(e == SAR_OK ? LOG_INFO : LOG_ERROR, "%s[%#x]",
               e == SAR_OK ? "gen sm2 sign ok" : "----->SKF_GenECCKeyPair ERR", e);
    }
    return e;
}

// The key an import is wrapped under: the container's signing key; an
// exchange pair's import needs it there. Wrapping under the key the pair
// holds keeps that key until the token switches to the new one: a cut import
// leaves the old key or the new one, never a key nobody has. A signing
// pair's import into a container without one is wrapped under a key the SKF
// library makes for that one import in the pair's files and counts nowhere
// (SKFEX_GenImportWrapKey; the import, or the container's close, ends it):
// a cut leaves the container without a signing key or with the imported one.
std::uint32_t WrappingKey(CUlvarDev& dev, DevTokenCtx* ctx, CK_KEY_TYPE keyType,
                          bool encryptionPair, CK_ULONG bits, std::vector<BYTE>& wrapping) {
    static constexpr const char* kLogFn = "CUlvarDev::dev_ImportKeyPair";
    const char* alg = keyType == kKeyRsa ? "rsa" : "sm2";
    const std::size_t need =
        keyType == kKeyRsa ? sizeof(RSAPUBLICKEYBLOB) : sizeof(ECCPUBLICKEYBLOB);
    if (SigningKeyOf(dev.FuncList(), ctx->hContainer, wrapping)) {
        // The container's keys are of one algorithm: a signing key of the
        // other one wraps nothing of this key.
        if (wrapping.size() != need) {
            P11LOG(LOG_ERROR, "---->signing public key of %zu bytes: not %s", wrapping.size(), alg);
            return SAR_FAIL;
        }
        P11LOG(LOG_DEBUG, "export %s sign pub ok", alg);
        return SAR_OK;
    }
    if (encryptionPair) {
        P11LOG(LOG_ERROR, "---->SKF_ExportPublicKey Error . Code is : 0x%08x",
               static_cast<unsigned>(SAR_KEYNOTFOUNTERR));
        return SAR_KEYNOTFOUNTERR;
    }
    P11LOG(LOG_INFO, "container without signing pair: a wrapping key for the import");
    wrapping.assign(need, 0);
    ULONG len = static_cast<ULONG>(need);
    const std::uint32_t e = KV_SKF_SUITE_CALL(
        dev.FuncList(), SKFEX_GenImportWrapKey, ctx->hContainer,
        keyType == kKeyRsa ? kSgdRsa : kSgdSm2_1, static_cast<ULONG>(bits), wrapping.data(), &len);
    if (e != SAR_OK || len != need) {
        P11LOG(LOG_ERROR, "---->SKFEX_GenImportWrapKey Error . Code is : 0x%08x", e);
        return e != SAR_OK ? e : SAR_FAIL;
    }
    P11LOG(LOG_DEBUG, "%s wrapping key ok", alg);
    return SAR_OK;
}

}  // namespace

CK_RV p11keys::dev_ImportKeyPair(CUlvarDev& dev, DevTokenCtx* ctx, CK_KEY_TYPE keyType,
                                 bool encryptionPair, const void* pubBlob, CK_ULONG pubLen,
                                 const void* priBlob, CK_ULONG priLen) {
    static constexpr const char* kLogFn = "CUlvarDev::dev_ImportKeyPair";
    TokenLock lock(dev, ctx, true);
    if (lock.Result() != SAR_OK) {
        P11LOG(LOG_ERROR, "---->SKF_LockDev Error . Code is : 0x%08x", lock.Result());
        return DevResult(lock.Result());
    }
    return dev_ImportKeyPair_NoDevLock(dev, ctx, keyType, encryptionPair, pubBlob, pubLen, priBlob,
                                       priLen);
}

CK_RV p11keys::dev_ImportKeyPair_NoDevLock(CUlvarDev& dev, DevTokenCtx* ctx, CK_KEY_TYPE keyType,
                                           bool encryptionPair, const void* pubBlob,
                                           CK_ULONG pubLen, const void* priBlob, CK_ULONG priLen) {
    static constexpr const char* kLogFn = "CUlvarDev::dev_ImportKeyPair";
    const kv::skf::SKFFunctionList* t = dev.FuncList();
    if (keyType != kKeyRsa && keyType != kKeySm2) return CKR_KEY_TYPE_INCONSISTENT;
    // The whole key, or nothing reaches the token.
    const bool whole = keyType == kKeySm2
                           ? pubBlob != nullptr && pubLen == sizeof(ECCPUBLICKEYBLOB) &&
                                 priBlob != nullptr && priLen == sizeof(ECCPRIVATEKEYBLOB)
                           : priBlob != nullptr && priLen == sizeof(RsaPriKeyBlob);
    if (!whole) {
        P11LOG(LOG_ERROR, "---->dev_ImportKeyPair %s: no whole key",
               keyType == kKeySm2 ? "sm2" : "rsa");
        return DEV_RV_BINDING_FAILURE;
    }
    CK_RV rv = dev.OpenApp(ctx);
    if (rv != CKR_OK) return rv;
    std::uint32_t e =
        KV_SKF_CALL(t, SKF_OpenContainer, ctx->hApp,
                    SkfName(std::string(ctx->importContainer, sizeof ctx->importContainer)).data(),
                    &ctx->hContainer);
    if (e != SAR_OK) {
        P11LOG(LOG_ERROR, "---->SKF_OpenContainer Error . Code is : 0x%08x", e);
        ctx->hContainer = nullptr;
        dev.CloseApp(ctx);
        return DevResult(e);
    }
    HCONTAINER h = ctx->hContainer;
    const char* pairName = encryptionPair ? "enc" : "sign";
    std::vector<BYTE> wrapping;

    if (keyType == kKeySm2) {
        P11LOG(LOG_DEBUG, "---->dev_ImportKeyPair sm2 key pair");
        const auto* pub = static_cast<const ECCPUBLICKEYBLOB*>(pubBlob);
        const auto* pri = static_cast<const ECCPRIVATEKEYBLOB*>(priBlob);
        e = WrappingKey(dev, ctx, keyType, encryptionPair, 256, wrapping);
        if (e == SAR_OK) {
            // The envelope with room for the 16-byte wrapped session key.
            std::vector<std::uint8_t> envBytes(sizeof(ENVELOPEDKEYBLOB) + 16, 0);
            auto* env = reinterpret_cast<ENVELOPEDKEYBLOB*>(envBytes.data());
            HANDLE session = nullptr;
            e = KV_SKF_CALL(t, SKF_ECCExportSessionKey, h, kSgdSm4Ecb,
                            reinterpret_cast<ECCPUBLICKEYBLOB*>(wrapping.data()),
                            &env->ECCCipherBlob, &session);
            if (e != SAR_OK) {
                P11LOG(LOG_ERROR, "---->SKF_ECCExportSessionKey Error . Code is : 0x%08x", e);
            } else {
                BLOCKCIPHERPARAM param{};
                e = KV_SKF_CALL(t, SKF_EncryptInit, session, param);
                if (e != SAR_OK) {
                    P11LOG(LOG_ERROR, "---->SKF_EncryptInit Error . Code is : 0x%08x", e);
                } else {
                    ULONG outLen = sizeof env->cbEncryptedPriKey;
                    e = KV_SKF_CALL(t, SKF_Encrypt, session, const_cast<BYTE*>(pri->PrivateKey),
                                    static_cast<ULONG>(sizeof pri->PrivateKey),
                                    env->cbEncryptedPriKey, &outLen);
                    if (e != SAR_OK)
                        P11LOG(LOG_ERROR, "---->SKF_Encrypt Error . Code is : 0x%08x", e);
                }
                KV_SKF_CLOSE(t, SKF_CloseHandle, session);
            }
            if (e == SAR_OK) {
                env->Version = 1;
                env->ulSymmAlgID = kSgdSm4Ecb;
                std::memcpy(&env->PubKey, pub, sizeof env->PubKey);
                env->ulBits = env->PubKey.BitLen;
                if (!encryptionPair) KV_SKF_CALL(t, SKF_ImportSignKeyPairOn, h);
                e = KV_SKF_CALL(t, SKF_ImportECCKeyPair, h, env);
                if (e != SAR_OK)
                    P11LOG(LOG_ERROR, "---->SKF_ImportECCKeyPair Error . Code is : 0x%08x", e);
                else
                    P11LOG(LOG_INFO, "import sm2 %s ok", pairName);
            }
            kv::plat::SecureWipe(envBytes.data(), envBytes.size());
        }
        CloseKeyContainer(dev, ctx);
        return DevResult(e);
    }

    const auto* blob = static_cast<const RsaPriKeyBlob*>(priBlob);
    Secret der(RSA_PRI_DER_MAX);
    std::uint32_t derLen = 0;
    e = RsaPriBlobToDer(blob, der.data(), RSA_PRI_DER_MAX, &derLen);
    if (e != 0)
        P11LOG(LOG_ERROR, "---->RsaPriBlobToDer Error . Code is : 0x%08x", e);
    else
        e = WrappingKey(dev, ctx, keyType, encryptionPair, blob->bitLen, wrapping);
    std::vector<std::uint8_t> wrapped(2048), sealed(2048);
    ULONG wrappedLen = 2048, sealedLen = 2048;
    if (e == SAR_OK) {
        HANDLE session = nullptr;
        e = KV_SKF_CALL(t, SKF_RSAExportSessionKey, h, kSgdSm4Ecb,
                        reinterpret_cast<RSAPUBLICKEYBLOB*>(wrapping.data()), wrapped.data(),
                        &wrappedLen, &session);
        if (e != SAR_OK) {
            P11LOG(LOG_ERROR, "---->SKF_RSAExportSessionKey Error . Code is : 0x%08x", e);
        } else {
            BLOCKCIPHERPARAM param{};
            param.PaddingType = 1;
            e = KV_SKF_CALL(t, SKF_EncryptInit, session, param);
            if (e != SAR_OK) {
                P11LOG(LOG_ERROR, "---->SKF_EncryptInit Error . Code is : 0x%08x", e);
            } else {
                e = KV_SKF_CALL(t, SKF_Encrypt, session, der.data(), derLen, sealed.data(),
                                &sealedLen);
                if (e != SAR_OK) P11LOG(LOG_ERROR, "---->SKF_Encrypt Error . Code is : 0x%08x", e);
            }
            KV_SKF_CLOSE(t, SKF_CloseHandle, session);
        }
    }
    if (e == SAR_OK && (wrappedLen > wrapped.size() || sealedLen > sealed.size())) e = SAR_FAIL;
    if (e == SAR_OK) {
        if (!encryptionPair) KV_SKF_CALL(t, SKF_ImportSignKeyPairOn, h);
        e = KV_SKF_CALL(t, SKF_ImportRSAKeyPair, h, kSgdSm4Ecb, wrapped.data(), wrappedLen,
                        sealed.data(), sealedLen);
        if (e != SAR_OK)
            P11LOG(LOG_ERROR, "---->SKF_ImportRSAKeyPair Error . Code is : 0x%08x", e);
        else
            P11LOG(LOG_INFO, "import rsa %s ok", pairName);
    }
    CloseKeyContainer(dev, ctx);
    return DevResult(e);
}

namespace {

// An exchange pair made in software and imported enveloped under the
// signing key of the place's container (closed on entry).
CK_RV GenerateExchangePair(CUlvarDev& dev, DevTokenCtx* ctx, CK_KEY_TYPE keyType,
                           CK_ULONG modulusBits, const Place& place) {
    static constexpr const char* kLogFn = "CUlvarDev::GenKeyPair";
    CK_RV rv;
    if (!SetImportContainer(ctx, place)) {
        rv = DEV_RV_BINDING_FAILURE;
    } else if (keyType == kKeyRsa) {
        Secret blob(sizeof(RSAPRIVATEKEYBLOB));
        auto* pri = reinterpret_cast<RSAPRIVATEKEYBLOB*>(blob.data());
        const std::uint32_t e = KV_SKF_CALL(dev.FuncList(), SKF_GenExtRSAKey, ctx->hDev,
                                            static_cast<ULONG>(modulusBits), pri);
        if (e != SAR_OK) {
            P11LOG(LOG_ERROR, "---->SKF_GenExtRSAKey enc Error . Code is : 0x%08x", e);
            rv = DevResult(e);
        } else {
            rv = dev_ImportKeyPair(dev, ctx, keyType, true, nullptr, 0, pri, sizeof *pri);
            if (rv != CKR_OK)
                P11LOG(LOG_ERROR, "---->dev_ImportKeyPair rsa enc Error . Code is : 0x%08lx", rv);
            else
                P11LOG(LOG_INFO, "gen rsa enc ok");
        }
    } else {
        ECCPUBLICKEYBLOB pub{};
        Secret pri(sizeof(ECCPRIVATEKEYBLOB));
        auto* priBlob = reinterpret_cast<ECCPRIVATEKEYBLOB*>(pri.data());
        rv = dev_GenExtECCKey(&pub, priBlob);
        if (rv != CKR_OK) {
            P11LOG(LOG_ERROR, "---->DF_GenExtECCKey enc Error . Code is : 0x%08lx", rv);
        } else {
            rv = dev_ImportKeyPair(dev, ctx, keyType, true, &pub, sizeof pub, priBlob,
                                   sizeof *priBlob);
            if (rv != CKR_OK)
                P11LOG(LOG_ERROR, "---->dev_ImportKeyPair sm2 enc Error . Code is : 0x%08lx", rv);
            else
                P11LOG(LOG_INFO, "gen sm2 enc ok");
        }
    }
    std::memset(ctx->importContainer, 0, sizeof ctx->importContainer);
    return rv;
}

}  // namespace

CK_RV CUlvarDev::GenKeyPair(DevTokenCtx* ctx, CK_KEY_TYPE keyType, CK_BBOOL encryptionPair,
                            CK_ULONG modulusBits, const char* label, const CK_BYTE* id,
                            CK_ULONG idLen, CK_ULONG* pubRef, CK_ULONG* priRef) {
    static constexpr const char* kLogFn = "CUlvarDev::GenKeyPair";
    if (ctx == nullptr || pubRef == nullptr || priRef == nullptr) return DEV_RV_BINDING_FAILURE;
    KeyNames names;
    CK_RV rv = TakeNames(kLogFn, keyType, label, id, idLen, encryptionPair == 0,
                         encryptionPair != 0, names);
    if (rv != CKR_OK) return rv;
    if (keyType == kKeyRsa && modulusBits != 1024 && modulusBits != 2048) return CKR_KEY_SIZE_RANGE;
    // A session key pair gets a container of its own under a hidden name. A
    // token pair's new container is made under its hidden name while the
    // token's lock is held, and takes its label once its keys are in: a
    // writer killed in between leaves what the next login removes.
    const bool session = p11hidden::SessionOwner(names.label) != 0;
    // Names the container cannot keep as they are never reach the token.
    if (!session)
        rv = CheckContainerNames(ctx, reinterpret_cast<const CK_BYTE*>(names.label.data()),
                                 names.label.size(), names.id.data(), names.id.size());
    if (rv != CKR_OK) return rv;
    const Make how = session ? Make::Session : ctx->objIdMode != 0 ? Make::Pending : Make::Plain;
    TokenLock lock(*this, ctx, how == Make::Pending);
    if (lock.Result() != SAR_OK) {
        P11LOG(LOG_ERROR, "---->SKF_LockDev Error . Code is : 0x%08x", lock.Result());
        return DevResult(lock.Result());
    }
    Place place;
    rv = FindOrMakeContainer(*this, ctx, keyType, names, true, how, place);
    if (rv != CKR_OK) return rv;
    if (names.signPair) {
        rv = DevResult(GenerateSigningPair(*this, ctx, keyType, modulusBits));
        CloseKeyContainer(*this, ctx);
    } else {
        // An exchange pair enters enveloped under its container's signing
        // key: a container without one (a session pair's, a new one) gets
        // its signing pair first, generated on the token.
        std::vector<BYTE> signing(2048);
        ULONG signingLen = static_cast<ULONG>(signing.size());
        const bool hasSigning =
            !session && KV_SKF_CALL(FuncList(), SKF_ExportPublicKey, ctx->hContainer, TRUE,
                                    signing.data(), &signingLen) == SAR_OK;
        if (!hasSigning) {
            P11LOG(LOG_INFO, "container without signing pair: generated first");
            rv = DevResult(GenerateSigningPair(*this, ctx, keyType, modulusBits));
        }
        CloseKeyContainer(*this, ctx);
        if (rv == CKR_OK) rv = GenerateExchangePair(*this, ctx, keyType, modulusBits, place);
    }
    if (rv == CKR_OK) rv = FinishPending(*this, ctx, place, names);
    if (rv != CKR_OK) {
        DropCreated(*this, ctx, place);
        return rv;
    }
    *pubRef = Ref(names.signPair, kRefPub, place.record.index);
    *priRef = Ref(names.signPair, kRefPri, place.record.index);
    return CKR_OK;
}

namespace {

// A key's public half as the token's export gives it.
std::vector<BYTE> Sm2PublicBlob(const Sm2PublicKey& k) {
    std::vector<BYTE> out(sizeof(ECCPUBLICKEYBLOB), 0);
    auto* b = reinterpret_cast<ECCPUBLICKEYBLOB*>(out.data());
    b->BitLen = 256;
    std::memcpy(b->XCoordinate + 32, k.x, 32);
    std::memcpy(b->YCoordinate + 32, k.y, 32);
    return out;
}
std::vector<BYTE> RsaPublicBlob(std::uint32_t bits, const std::uint8_t modulus[RSA_MAX_LEN],
                                const std::uint8_t exponent[RSA_MAX_LEN]) {
    std::vector<BYTE> out(sizeof(RSAPUBLICKEYBLOB), 0);
    auto* b = reinterpret_cast<RSAPUBLICKEYBLOB*>(out.data());
    b->AlgID = kSgdRsa;
    b->BitLen = bits;
    std::memcpy(b->Modulus, modulus, sizeof b->Modulus);
    std::memcpy(b->PublicExponent, exponent + RSA_MAX_LEN - 4, 4);
    return out;
}

// A public half as the token's export gives it, as keys compare
// (key_blocks.h); empty when the blob holds no key of that type.
std::vector<std::uint8_t> BlobPublicValue(CK_KEY_TYPE keyType, const std::vector<BYTE>& blob) {
    if (keyType == kKeySm2) {
        std::uint8_t x[32], y[32];
        if (!Sm2BlobPublic(blob.data(), blob.size(), x, y)) return {};
        return Sm2PublicValue(x, y);
    }
    if (blob.size() < sizeof(RSAPUBLICKEYBLOB)) return {};
    const auto* r = reinterpret_cast<const RSAPUBLICKEYBLOB*>(blob.data());
    return RsaPublicValue(r->Modulus, r->PublicExponent);
}

// Two public halves of one key.
bool SamePublicKey(CK_KEY_TYPE keyType, const std::vector<BYTE>& a, const std::vector<BYTE>& b) {
    const std::vector<std::uint8_t> value = BlobPublicValue(keyType, a);
    return !value.empty() && value == BlobPublicValue(keyType, b);
}

// The 65537 of an RSA key's exponent field (right-aligned, 256 bytes): the
// only exponent the token takes.
bool TokenExponent(const std::uint8_t exponent[RSA_MAX_LEN]) {
    static constexpr std::uint8_t k65537[] = {0x01, 0x00, 0x01};
    for (std::size_t i = 0; i + sizeof k65537 < RSA_MAX_LEN; ++i)
        if (exponent[i] != 0) return false;
    return std::memcmp(exponent + RSA_MAX_LEN - sizeof k65537, k65537, sizeof k65537) == 0;
}

// The order n of the SM2 curve minus 1: a private value d must lie in
// [1, n - 2].
constexpr std::uint8_t kSm2OrderLess1[32] = {
    0xFF, 0xFF, 0xFF, 0xFE, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF,
    0x72, 0x03, 0xDF, 0x6B, 0x21, 0xC6, 0x05, 0x2B, 0x53, 0xBB, 0xF4, 0x09, 0x39, 0xD5, 0x41, 0x22};
bool UsableSm2Private(const std::uint8_t d[32]) {
    static constexpr std::uint8_t zero[32] = {};
    return std::memcmp(d, zero, 32) != 0 && std::memcmp(d, kSm2OrderLess1, 32) < 0;
}

// The public half of the imported key: the given one, or the one of the
// private key's values (an SM2 point computed from d). CKR_OK or
// CKR_ATTRIBUTE_VALUE_INVALID for values the token can never pair: a point
// off the curve, a private value outside [1, n - 2], an RSA exponent other
// than 65537.
CK_RV PublicHalfOf(CK_KEY_TYPE keyType, const void* keyValues, bool isPrivate,
                   std::vector<BYTE>& blob) {
    if (keyType == kKeySm2) {
        Sm2PublicKey p{256, {}, {}};
        if (isPrivate) {
            const auto* k = static_cast<const Sm2PrivateKey*>(keyValues);
            if (!UsableSm2Private(k->d)) return CKR_ATTRIBUTE_VALUE_INVALID;
            SM2_PublicFromPrivate(k->d, &p);
        } else {
            p = *static_cast<const Sm2PublicKey*>(keyValues);
            Sm2Point point{};
            BigNum_Decode(point.x, 4, p.x, 32);
            BigNum_Decode(point.y, 4, p.y, 32);
            if (!SM2_IsOnCurve(&point)) return CKR_ATTRIBUTE_VALUE_INVALID;
        }
        blob = Sm2PublicBlob(p);
        return CKR_OK;
    }
    if (isPrivate) {
        const auto* k = static_cast<const RsaPrivateKey*>(keyValues);
        if (!TokenExponent(k->publicExponent)) return CKR_ATTRIBUTE_VALUE_INVALID;
        blob = RsaPublicBlob(k->bits, k->modulus, k->publicExponent);
    } else {
        const auto* k = static_cast<const RsaPublicKey*>(keyValues);
        if (!TokenExponent(k->exponent)) return CKR_ATTRIBUTE_VALUE_INVALID;
        blob = RsaPublicBlob(k->bits, k->modulus, k->exponent);
    }
    return CKR_OK;
}

// The public half of a key: the container's pair holds it already (names
// that key, *ref its reference), or it waits for its private half (*ref 0)
// as the caller's object, which alone keeps it: the token takes whole pairs
// only, and the private half brings the whole pair. Nothing is written.
CK_RV ImportPublicHalf(CUlvarDev& dev, DevTokenCtx* ctx, CK_KEY_TYPE keyType, const KeyNames& names,
                       const std::vector<BYTE>& half, CK_ULONG* ref) {
    static constexpr const char* kLogFn = "CUlvarDev::ImportKey";
    Place place;
    CK_RV rv = FindOrMakeContainer(dev, ctx, keyType, names, false, Make::None, place);
    if (rv != CKR_OK) return rv;
    if (place.exists) {
        std::vector<BYTE> held;
        const kv::skf::SKFFunctionList* t = dev.FuncList();
        const bool holds = names.signPair ? SigningKeyOf(t, ctx->hContainer, held)
                                          : ExportPair(t, ctx->hContainer, false, held);
        CloseKeyContainer(dev, ctx);
        if (holds && SamePublicKey(keyType, held, half)) {
            *ref = Ref(names.signPair, kRefPub, place.record.index);
            return CKR_OK;
        }
    }
    P11LOG(LOG_INFO, "public half of %s waits for its private half", names.label.c_str());
    *ref = 0;
    return CKR_OK;
}

}  // namespace

// Shared by ImportPriKey and ImportPubKey. A private key carries the whole
// pair (an SM2 point is computed from its private value) and goes to the
// token at once; a public key names the key its pair holds, or waits for
// its private half.
static CK_RV ImportKey(CUlvarDev& dev, DevTokenCtx* ctx, CK_KEY_TYPE keyType, const char* label,
                       const CK_BYTE* id, CK_ULONG idLen, const void* keyValues, bool isPrivate,
                       CK_ULONG* ref) {
    static constexpr const char* kLogFn = "CUlvarDev::ImportKey";
    if (ctx == nullptr || keyValues == nullptr || ref == nullptr) return DEV_RV_BINDING_FAILURE;
    KeyNames names;
    CK_RV rv = TakeNames(kLogFn, keyType, label, id, idLen, false, false, names);
    if (rv == CKR_OK)
        rv = dev.CheckContainerNames(ctx, reinterpret_cast<const CK_BYTE*>(names.label.data()),
                                     names.label.size(), names.id.data(), names.id.size());
    if (rv != CKR_OK) return rv;
    std::vector<BYTE> half;
    rv = PublicHalfOf(keyType, keyValues, isPrivate, half);
    if (rv != CKR_OK) {
        P11LOG(LOG_ERROR, "%s values the token can not pair", isPrivate ? "private" : "public");
        return rv;
    }
    if (!isPrivate) return ImportPublicHalf(dev, ctx, keyType, names, half, ref);

    // A new container is made under its hidden name while the token's lock
    // is held and takes its label once the key is in (as a generated pair's):
    // the signing pair that envelopes an exchange key is never listed alone.
    // (Without a CKA_ID it is made under its label, as before.)
    const Make how = ctx->objIdMode != 0 && !names.id.empty() ? Make::Pending : Make::Plain;
    TokenLock lock(dev, ctx, how == Make::Pending);
    if (lock.Result() != SAR_OK) {
        P11LOG(LOG_ERROR, "---->SKF_LockDev Error . Code is : 0x%08x", lock.Result());
        return DevResult(lock.Result());
    }
    Place place;
    rv = FindOrMakeContainer(dev, ctx, keyType, names, false, how, place);
    if (rv != CKR_OK) return rv;
    const CK_ULONG bits =
        keyType == kKeyRsa ? static_cast<const RsaPrivateKey*>(keyValues)->bits : 256;
    // An exchange pair enters enveloped under its container's signing key:
    // a container without one (a new one) gets its signing pair first,
    // generated on the token with the key's algorithm and size, as a
    // generation does. A signing pair's import is wrapped under the signing
    // key the container holds (dev_ImportKeyPair).
    std::vector<BYTE> signing;
    if (!names.signPair && !SigningKeyOf(dev.FuncList(), ctx->hContainer, signing)) {
        P11LOG(LOG_INFO, "container without signing pair: generated first");
        rv = DevResult(GenerateSigningPair(dev, ctx, keyType, bits));
    }
    CloseKeyContainer(dev, ctx);
    if (rv == CKR_OK && !SetImportContainer(ctx, place)) rv = DEV_RV_BINDING_FAILURE;
    const bool enc = !names.signPair;
    if (rv != CKR_OK) {
        // Nothing more to do.
    } else if (keyType == kKeyRsa) {
        const auto* k = static_cast<const RsaPrivateKey*>(keyValues);
        Secret blobBytes(sizeof(RsaPriKeyBlob));
        auto* b = reinterpret_cast<RsaPriKeyBlob*>(blobBytes.data());
        b->algId = kSgdRsa;
        b->bitLen = k->bits;
        std::memcpy(b->modulus, k->modulus, sizeof b->modulus);
        std::memcpy(b->publicExponent, k->publicExponent + RSA_MAX_LEN - 4, 4);
        std::memcpy(b->privateExponent, k->privateExponent, sizeof b->privateExponent);
        std::memcpy(b->prime1, k->prime1, sizeof b->prime1);
        std::memcpy(b->prime2, k->prime2, sizeof b->prime2);
        std::memcpy(b->prime1Exponent, k->prime1Exponent, sizeof b->prime1Exponent);
        std::memcpy(b->prime2Exponent, k->prime2Exponent, sizeof b->prime2Exponent);
        std::memcpy(b->coefficient, k->coefficient, sizeof b->coefficient);
        P11LOG(LOG_DEBUG, "isSign(%d) klen(%u)", names.signPair ? 1 : 0, k->bits / 8);
        rv = dev_ImportKeyPair(dev, ctx, keyType, enc, nullptr, 0, b, sizeof *b);
        if (rv != CKR_OK) P11LOG(LOG_ERROR, "dev_ImportKeyPair rsa. Error Code : 0x%08lx", rv);
    } else {
        const auto* k = static_cast<const Sm2PrivateKey*>(keyValues);
        Secret priBytes(sizeof(ECCPRIVATEKEYBLOB));
        auto* b = reinterpret_cast<ECCPRIVATEKEYBLOB*>(priBytes.data());
        b->BitLen = 256;
        std::memcpy(b->PrivateKey + 32, k->d, 32);
        rv = dev_ImportKeyPair(dev, ctx, keyType, enc, half.data(), half.size(), b, sizeof *b);
        if (rv != CKR_OK) P11LOG(LOG_ERROR, "dev_ImportKeyPair sm2. Error Code : 0x%08lx", rv);
    }
    std::memset(ctx->importContainer, 0, sizeof ctx->importContainer);
    if (rv == CKR_OK) rv = FinishPending(dev, ctx, place, names);
    if (rv != CKR_OK) {
        DropCreated(dev, ctx, place);
        return rv;
    }
    *ref = Ref(names.signPair, kRefPri, place.record.index);
    return CKR_OK;
}

CK_RV CUlvarDev::ImportPriKey(DevTokenCtx* ctx, CK_KEY_TYPE keyType, const char* label,
                              const CK_BYTE* id, CK_ULONG idLen, const void* keyValues,
                              CK_ULONG* priRef) {
    return ImportKey(*this, ctx, keyType, label, id, idLen, keyValues, true, priRef);
}

CK_RV CUlvarDev::ImportPubKey(DevTokenCtx* ctx, CK_KEY_TYPE keyType, const char* label,
                              const CK_BYTE* id, CK_ULONG idLen, const void* keyValues,
                              CK_ULONG* pubRef) {
    return ImportKey(*this, ctx, keyType, label, id, idLen, keyValues, false, pubRef);
}

namespace {

// The record of a reference's container in the token application.
bool FindRecord(CUlvarDev& dev, DevTokenCtx* ctx, CK_ULONG ref, p11attr::ContRecord& out,
                CK_RV* rv) {
    p11attr::P11AttrImage image;
    *rv = dev.ReadObjAttr(ctx, image);
    if (*rv != CKR_OK) {
        *rv |= DEV_RV_SKF_FLAG;
        return false;
    }
    const std::string tokenApp = p11attr::FieldText(ctx->tokenAppName, sizeof ctx->tokenAppName);
    for (std::size_t i = 0; i < image.contCount && i < p11attr::kConts; ++i)
        if (image.contUsed[i] == 1 && image.conts[i].index == RefIndex(ref) &&
            p11attr::FieldText(image.conts[i].app) == tokenApp) {
            out = image.conts[i];
            return true;
        }
    *rv = DEV_RV_BINDING_FAILURE;
    return false;
}

}  // namespace

CK_RV p11keys::AsymKeyInit(CUlvarDev& dev, DevTokenCtx* ctx, CK_ULONG ref, HCONTAINER* container) {
    static constexpr const char* kLogFn = "CUlvarDev::AsymKeyInit";
    if (ctx == nullptr) return DEV_RV_BINDING_FAILURE;
    p11attr::ContRecord record;
    CK_RV rv;
    if (!FindRecord(dev, ctx, ref, record, &rv)) {
        P11LOG(LOG_ERROR, "Index=%d container not found", RefIndex(ref));
        return rv;
    }
    const std::string name = CUlvarDev::Store(ctx).ContainerName(record);
    rv = dev.OpenApp(ctx);
    if (rv != CKR_OK) {
        P11LOG(LOG_ERROR, "---->OpenApp Error . Code is : 0x%08lx", rv);
        return rv;
    }
    const kv::skf::SKFFunctionList* t = dev.FuncList();
    std::uint32_t e =
        KV_SKF_CALL(t, SKF_OpenContainer, ctx->hApp, SkfName(name).data(), &ctx->hContainer);
    if (e != SAR_OK) {
        ctx->hContainer = nullptr;
        dev.CloseApp(ctx);
        P11LOG(LOG_ERROR, "---->SKF_OpenContainer %s. Error Code : 0x%08x", record.name, e);
        // The record names a container the token holds: SAR_FAIL is the
        // token's failure.
        return DevReadResult(e);
    }
    P11LOG(LOG_DEBUG, "open container %s %s", record.name, IsEncPair(ref) ? "enc" : "sign");
    ULONG type = 0;
    e = KV_SKF_CALL(t, SKF_GetContainerType, ctx->hContainer, &type);
    if (e != SAR_OK || (type != 1 && type != 2)) {
        CloseKeyContainer(dev, ctx);
        P11LOG(LOG_ERROR, "---->Container Type is %u. Error Code : 0x%08x",
               static_cast<unsigned>(type), e);
        return e != SAR_OK ? DevReadResult(e) : DEV_RV_BINDING_FAILURE;
    }
    ctx->containerType = type;
    if (container != nullptr) *container = ctx->hContainer;
    return CKR_OK;
}

CK_RV CUlvarDev::GetPubKey(DevTokenCtx* ctx, CK_ULONG ref, CK_BYTE* first, CK_ULONG* firstLen,
                           CK_BYTE* second, CK_ULONG* secondLen) {
    static constexpr const char* kLogFn = "CUlvarDev::GetPubKey";
    if (first == nullptr || firstLen == nullptr || second == nullptr || secondLen == nullptr)
        return DEV_RV_BINDING_FAILURE;
    HCONTAINER h = nullptr;
    CK_RV rv = AsymKeyInit(*this, ctx, ref, &h);
    if (rv != CKR_OK) return rv;
    std::vector<BYTE> blob(2048);
    ULONG len = static_cast<ULONG>(blob.size());
    const std::uint32_t e = KV_SKF_CALL(FuncList(), SKF_ExportPublicKey, h,
                                        IsEncPair(ref) ? FALSE : TRUE, blob.data(), &len);
    const std::uint32_t type = ctx->containerType;
    CloseKeyContainer(*this, ctx);
    if (e != SAR_OK) {
        P11LOG(LOG_ERROR, "----->SKF_ExportPublicKey %s ERR[%#x]", IsEncPair(ref) ? "Enc" : "Sign",
               e);
        return DevReadResult(e);
    }
    if (len > blob.size()) return DEV_RV_BINDING_FAILURE;
    if (type == 1) {
        std::vector<std::uint8_t> modulus, exponent;
        if (!RsaBlobPublic(blob.data(), len, modulus, exponent)) return DEV_RV_BINDING_FAILURE;
        if (*firstLen < modulus.size() || *secondLen < exponent.size()) return CKR_BUFFER_TOO_SMALL;
        std::memcpy(first, modulus.data(), modulus.size());
        std::memcpy(second, exponent.data(), exponent.size());
        *firstLen = modulus.size();
        *secondLen = exponent.size();
        P11LOG(LOG_DEBUG, "keylen=%zu", modulus.size());
        return CKR_OK;
    }
    std::uint8_t x[32], y[32];
    if (!Sm2BlobPublic(blob.data(), len, x, y)) return DEV_RV_BINDING_FAILURE;
    if (*firstLen < 32 || *secondLen < 32) return CKR_BUFFER_TOO_SMALL;
    std::memcpy(first, x, 32);
    std::memcpy(second, y, 32);
    *firstLen = *secondLen = 32;
    return CKR_OK;
}

CK_RV CUlvarDev::DeletePriKey(DevTokenCtx* ctx, CK_ULONG ref) {
    static constexpr const char* kLogFn = "CUlvarDev::DeletePriKey";
    if (ctx == nullptr) return DEV_RV_BINDING_FAILURE;
    p11attr::ContRecord record;
    CK_RV rv;
    if (!FindRecord(*this, ctx, ref, record, &rv)) {
        P11LOG(LOG_ERROR, "Index=%d container not found", RefIndex(ref));
        return rv;
    }
    // The token deletes whole containers only: the signing pair's, or a
    // session key pair's (which holds that pair alone).
    if (!IsSignPair(ref) && p11hidden::SessionOwner(p11attr::FieldText(record.name)) == 0) {
        P11LOG(LOG_ERROR, "delete key is not sign: the token can not delete it alone");
        return CKR_FUNCTION_FAILED;
    }
    std::string name = Store(ctx).ContainerName(record);
    rv = OpenApp(ctx);
    if (rv != CKR_OK) return rv;
    const std::uint32_t e =
        KV_SKF_CALL(FuncList(), SKF_DeleteContainer, ctx->hApp, SkfName(name).data());
    CloseApp(ctx);
    if (e != SAR_OK) {
        P11LOG(LOG_ERROR, "----->SKF_DeleteContainer %s ERR[%#x]", record.name, e);
        return DevResult(e);
    }
    rv = p11_OptCont(ctx, &record, kOptDelete, nullptr);
    if (rv != CKR_OK) P11LOG(LOG_WARN, "record of the deleted container kept[%#lx]", rv);
    return CKR_OK;
}

CK_RV CUlvarDev::PriKeySign(DevTokenCtx* ctx, CK_ULONG ref, CK_ULONG display, CK_ULONG hashAlg,
                            const CK_BYTE* data, CK_ULONG dataLen, CK_BYTE* sig, CK_ULONG* sigLen) {
    static constexpr const char* kLogFn = "CUlvarDev::PriKeySign";
    if (data == nullptr || sig == nullptr || sigLen == nullptr) return DEV_RV_BINDING_FAILURE;
    HCONTAINER h = nullptr;
    CK_RV rv = AsymKeyInit(*this, ctx, ref, &h);
    if (rv != CKR_OK) {
        P11LOG(LOG_ERROR, "---->AsymKeyInit. Error Code : [%#lx]", rv);
        return rv;
    }
    const kv::skf::SKFFunctionList* t = FuncList();
    std::uint32_t e;
    const char* what;
    if (ctx->containerType == 2) {
        ECCSIGNATUREBLOB blob{};
        if (display != 0) {
            what = "SKF_ECCSignRawData";
            e = KV_SKF_CALL(t, SKF_ECCSignRawData, h, static_cast<ULONG>(display),
                            static_cast<ULONG>(hashAlg & 0xFF), const_cast<BYTE*>(data),
                            static_cast<ULONG>(dataLen), &blob);
        } else {
            what = "SKF_ECCSignData";
            e = KV_SKF_CALL(t, SKF_ECCSignData, h, const_cast<BYTE*>(data),
                            static_cast<ULONG>(dataLen), &blob);
        }
        if (e == SAR_OK) {
            if (*sigLen < 64) {
                CloseKeyContainer(*this, ctx);
                *sigLen = 64;
                return CKR_BUFFER_TOO_SMALL;
            }
            std::memcpy(sig, blob.r + 32, 32);
            std::memcpy(sig + 32, blob.s + 32, 32);
            *sigLen = 64;
        }
    } else {
        ULONG len = static_cast<ULONG>(std::min<CK_ULONG>(*sigLen, 0xFFFFFFFFu));
        if (display != 0) {
            what = "SKF_RSASignRawData";
            e = KV_SKF_CALL(t, SKF_RSASignRawData, h, static_cast<ULONG>(display),
                            static_cast<ULONG>(hashAlg & 0xFF), const_cast<BYTE*>(data),
                            static_cast<ULONG>(dataLen), sig, &len);
        } else {
            what = "SKF_RSASignData";
            e = KV_SKF_CALL(t, SKF_RSASignData, h, const_cast<BYTE*>(data),
                            static_cast<ULONG>(dataLen), sig, &len);
        }
        if (e == SAR_OK) *sigLen = len;
    }
    CloseKeyContainer(*this, ctx);
    if (e != SAR_OK) {
        P11LOG(LOG_ERROR, "---->%s. Error Code : 0x%08x", what, e);
        return DevResult(e);
    }
    return CKR_OK;
}

CK_RV CUlvarDev::PriKeyDec(DevTokenCtx* ctx, CK_ULONG ref, const CK_BYTE* in, CK_ULONG inLen,
                           CK_BYTE* out, CK_ULONG* outLen) {
    static constexpr const char* kLogFn = "CUlvarDev::PriKeyDec";
    if (in == nullptr || out == nullptr || outLen == nullptr) return DEV_RV_BINDING_FAILURE;
    const char* pair = IsEncPair(ref) ? "enc" : "sign";
    const ULONG keySpec = IsEncPair(ref) ? SKF_KEYSPEC_EXCHANGE : SKF_KEYSPEC_SIGNATURE;
    P11LOG(LOG_DEBUG, "%s key, %lu bytes", pair, inLen);
    HCONTAINER h = nullptr;
    CK_RV rv = AsymKeyInit(*this, ctx, ref, &h);
    if (rv != CKR_OK) {
        P11LOG(LOG_ERROR, "---->AsymKeyInit. Error Code : [%#lx]", rv);
        return rv;
    }
    const kv::skf::SKFFunctionList* t = FuncList();
    ULONG len = static_cast<ULONG>(std::min<CK_ULONG>(*outLen, 0xFFFFFFFFu));
    std::uint32_t e;
    if (ctx->containerType == 2) {
        std::vector<std::uint8_t> blob;
        if (inLen < 97) {
            P11LOG(LOG_ERROR, "---->input length too short: %lu", inLen);
            CloseKeyContainer(*this, ctx);
            return DEV_RV_BINDING_FAILURE;
        }
        if (!Sm2CipherToBlob(in, inLen, blob)) {
            P11LOG(LOG_ERROR, "---->sm2 cipher first byte not 0x04");
            CloseKeyContainer(*this, ctx);
            return DEV_RV_BINDING_FAILURE;
        }
        e = KV_SKF_CALL(t, SKFEX_ECCDecrypt, h, keySpec,
                        reinterpret_cast<ECCCIPHERBLOB*>(blob.data()), out, &len);
        if (e != SAR_OK)
            P11LOG(LOG_ERROR, "---->SKFEX_ECCDecrypt %s Error. Code : 0x%08x", pair, e);
    } else {
        e = KV_SKF_CALL(t, SKFEX_RSADecrypt, h, const_cast<BYTE*>(in), static_cast<ULONG>(inLen),
                        out, &len, keySpec);
        if (e != SAR_OK)
            P11LOG(LOG_ERROR, "---->SKFEX_RSADecrypt %s Error. Code : 0x%08x", pair, e);
    }
    CloseKeyContainer(*this, ctx);
    if (e != SAR_OK) return DevResult(e);
    *outLen = len;
    return CKR_OK;
}

namespace {

// The container's public key of one pair, exported through AsymKeyInit.
CK_RV ExportFor(CUlvarDev& dev, DevTokenCtx* ctx, CK_ULONG ref, bool signPair,
                std::vector<BYTE>& blob, std::uint32_t* type) {
    static constexpr const char* kLogFn = "CUlvarDev::PubKeyOp";
    HCONTAINER h = nullptr;
    CK_RV rv = AsymKeyInit(dev, ctx, ref, &h);
    if (rv != CKR_OK) return rv;
    *type = ctx->containerType;
    blob.assign(2048, 0);
    ULONG len = static_cast<ULONG>(blob.size());
    const std::uint32_t e = KV_SKF_CALL(dev.FuncList(), SKF_ExportPublicKey, h,
                                        signPair ? TRUE : FALSE, blob.data(), &len);
    CloseKeyContainer(dev, ctx);
    if (e != SAR_OK || len > blob.size()) {
        P11LOG(LOG_ERROR, "---->SKF_ExportPublicKey Error. Code : 0x%08x", e);
        return e != SAR_OK ? DevResult(e) : DEV_RV_BINDING_FAILURE;
    }
    blob.resize(len);
    const std::size_t need = *type == 1 ? sizeof(RSAPUBLICKEYBLOB) : sizeof(ECCPUBLICKEYBLOB);
    return blob.size() >= need ? CKR_OK : DEV_RV_BINDING_FAILURE;
}

}  // namespace

CK_RV CUlvarDev::PubKeyEnc(DevTokenCtx* ctx, CK_ULONG ref, const CK_BYTE* in, CK_ULONG inLen,
                           CK_BYTE* out, CK_ULONG* outLen) {
    static constexpr const char* kLogFn = "CUlvarDev::PubKeyEnc";
    if ((in == nullptr && inLen != 0) || out == nullptr || outLen == nullptr)
        return DEV_RV_BINDING_FAILURE;
    std::vector<BYTE> blob;
    std::uint32_t type = 0;
    CK_RV rv = ExportFor(*this, ctx, ref, false, blob, &type);
    if (rv != CKR_OK) return rv;
    const kv::skf::SKFFunctionList* t = FuncList();
    if (type == 2) {
        if (*outLen < inLen + 97) {
            *outLen = inLen + 97;
            return CKR_BUFFER_TOO_SMALL;
        }
        std::vector<std::uint8_t> cipher(inLen + 165, 0);
        auto* cb = reinterpret_cast<ECCCIPHERBLOB*>(cipher.data());
        const std::uint32_t e = KV_SKF_CALL(t, SKF_ExtECCEncrypt, ctx->hDev,
                                            reinterpret_cast<ECCPUBLICKEYBLOB*>(blob.data()),
                                            const_cast<BYTE*>(in), static_cast<ULONG>(inLen), cb);
        if (e != SAR_OK) {
            P11LOG(LOG_ERROR, "---->SKF_ExtECCEncrypt Error. Code : 0x%08x", e);
            return DevResult(e);
        }
        std::size_t n = 0;
        if (!Sm2BlobToCipher(cipher.data(), cipher.size(), out, *outLen, &n))
            return DEV_RV_BINDING_FAILURE;
        *outLen = n;
        return CKR_OK;
    }
    auto* pub = reinterpret_cast<RSAPUBLICKEYBLOB*>(blob.data());
    const std::size_t k = pub->BitLen / 8;
    if (k < 11 || k > MAX_RSA_MODULUS_LEN) return DEV_RV_BINDING_FAILURE;
    std::vector<std::uint8_t> block(k);
    if (RefPadding(ref) == kPadPkcs1) {
        if (inLen > k - 11) {
            P11LOG(LOG_ERROR, "---->rsa input length too big Error. Code : 0x%08x", 0x10000004u);
            return 0x90000004UL;
        }
        if (!Pkcs1Type2Pad(in, inLen, block.data(), k)) return DEV_RV_BINDING_FAILURE;
    } else {
        if (inLen != k) {
            P11LOG(LOG_ERROR, "---->rsa input length not equal block length Error. Code : 0x%08x",
                   0x10000004u);
            return 0x90000004UL;
        }
        std::memcpy(block.data(), in, k);
    }
    ULONG len = static_cast<ULONG>(std::min<CK_ULONG>(*outLen, 0xFFFFFFFFu));
    const std::uint32_t e = KV_SKF_CALL(t, SKF_ExtRSAPubKeyOperation, ctx->hDev, pub, block.data(),
                                        static_cast<ULONG>(k), out, &len);
    if (e != SAR_OK) {
        P11LOG(LOG_ERROR, "---->SKF_ExtRSAPubKeyOperation Error. Code : 0x%08x", e);
        return DevResult(e);
    }
    *outLen = len;
    return CKR_OK;
}

CK_RV CUlvarDev::PubKeyVerify(DevTokenCtx* ctx, CK_ULONG ref, const CK_BYTE* data, CK_ULONG dataLen,
                              CK_BYTE* second, CK_ULONG* secondLen) {
    static constexpr const char* kLogFn = "CUlvarDev::PubKeyVerify";
    if (data == nullptr || second == nullptr || secondLen == nullptr) return DEV_RV_BINDING_FAILURE;
    std::vector<BYTE> blob;
    std::uint32_t type = 0;
    CK_RV rv = ExportFor(*this, ctx, ref, true, blob, &type);
    if (rv != CKR_OK) return rv;
    const kv::skf::SKFFunctionList* t = FuncList();
    if (type == 2) {
        // data: the digest e; second: r || s.
        if (*secondLen < 64) return DEV_RV_BINDING_FAILURE;
        ECCSIGNATUREBLOB sig{};
        std::memcpy(sig.r + 32, second, 32);
        std::memcpy(sig.s + 32, second + 32, 32);
        const std::uint32_t e = KV_SKF_CALL(
            t, SKF_ECCVerify, ctx->hDev, reinterpret_cast<ECCPUBLICKEYBLOB*>(blob.data()),
            const_cast<BYTE*>(data), static_cast<ULONG>(dataLen), &sig);
        if (e != SAR_OK) P11LOG(LOG_ERROR, "---->SKF_ECCVerify Error. Code : 0x%08x", e);
        return DevResult(e);
    }
    auto* pub = reinterpret_cast<RSAPUBLICKEYBLOB*>(blob.data());
    std::vector<std::uint8_t> block(512);
    ULONG len = static_cast<ULONG>(block.size());
    const std::uint32_t e =
        KV_SKF_CALL(t, SKF_ExtRSAPubKeyOperation, ctx->hDev, pub, const_cast<BYTE*>(data),
                    static_cast<ULONG>(dataLen), block.data(), &len);
    if (e != SAR_OK) {
        P11LOG(LOG_ERROR, "---->SKF_ExtRSAPubKeyOperation Error. Code : 0x%08x", e);
        return DevResult(e);
    }
    if (len > block.size()) return DEV_RV_BINDING_FAILURE;
    if (RefPadding(ref) != kPadPkcs1) {
        if (*secondLen < len) return CKR_BUFFER_TOO_SMALL;
        std::memcpy(second, block.data(), len);
        *secondLen = len;
        return CKR_OK;
    }
    if (len < 11 || block[0] != 0x00 || block[1] != 0x01) {
        P11LOG(LOG_ERROR, "---->verify rsa pad check first two bytes Error. Code : 0x%08x", -1);
        return DEV_RV_BINDING_FAILURE;
    }
    std::size_t i = 2;
    while (i + 1 < len && block[i] == 0xFF) ++i;
    // Every padding byte FF, at least nine of them, then the zero separator.
    if (block[i] != 0x00 || i < 11) {
        P11LOG(LOG_ERROR, "---->verify rsa pad check random bytes Error. Code : 0x%08x", -1);
        return DEV_RV_BINDING_FAILURE;
    }
    const std::size_t n = len - i - 1;
    if (*secondLen < n) return CKR_BUFFER_TOO_SMALL;
    std::memcpy(second, block.data() + i + 1, n);
    *secondLen = n;
    return CKR_OK;
}
