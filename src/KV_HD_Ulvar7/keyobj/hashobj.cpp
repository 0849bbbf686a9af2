// Hash objects: one software hash each behind a common interface.
#include <new>

#include "KV_HD_Ulvar7/keyobj/keyobj_internal.h"
#include "common/crypto/soft_error.h"

namespace {

// SM3 gives its digest after the context, the others before it.
void Sm3Final(uint8_t* out, Sm3Ctx* ctx) { sm3_final(ctx, out); }

// One software hash: its context (wiped with the object), digest length and
// functions.
template <class Ctx, uint32_t Alg, uint32_t Len, void (*InitFn)(Ctx*),
          void (*UpdateFn)(Ctx*, const uint8_t*, size_t), void (*FinalFn)(uint8_t*, Ctx*)>
struct HashObj : CHashObject {
    Ctx ctx{};
    ~HashObj() override { soft_wipe(&ctx, sizeof ctx); }
    uint32_t GetAlgID() const override { return Alg; }
    uint32_t GetDigestLen() const override { return Len; }
    uint32_t Init() override {
        InitFn(&ctx);
        return 0;
    }
    uint32_t Update(const uint8_t* data, uint32_t len) override {
        if (len != 0) UpdateFn(&ctx, data, len);
        return 0;
    }
    uint32_t Final(uint8_t* digest, uint32_t* len) override {
        FinalFn(digest, &ctx);
        *len = Len;
        return 0;
    }
};

struct CSM3Obj final : HashObj<Sm3Ctx, kUkAlgSm3, 32, sm3_init, sm3_update, Sm3Final> {};
struct CMD5Obj final : HashObj<Md5Ctx, kUkAlgMd5, 16, md5_init, md5_update, md5_final> {};
struct CSHA1Obj final : HashObj<Sha1Ctx, kUkAlgSha1, 20, sha1_init, sha1_update, sha1_final> {};
struct CSHA256Obj final
    : HashObj<Sha256Ctx, kUkAlgSha256, 32, sha256_init, sha256_update, sha256_final> {};

}  // namespace

namespace ukkeys {

CHashObject* MakeHashObject(uint32_t algId) {
    switch (algId) {
        case kUkAlgMd5:
            return new (std::nothrow) CMD5Obj;
        case kUkAlgSha1:
            return new (std::nothrow) CSHA1Obj;
        case kUkAlgSha256:
            return new (std::nothrow) CSHA256Obj;
        case kUkAlgSm3:
            return new (std::nothrow) CSM3Obj;
        default:
            return nullptr;
    }
}

}  // namespace ukkeys
