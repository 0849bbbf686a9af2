// Hash objects: one software hash each behind a common interface.
#include <new>

#include "KV_HD_Ulvar7/uk_keyobj_internal.h"
#include "common/crypto/soft_error.h"

namespace {

// Ties the algorithm id and digest length to the template arguments and owns the hash context.
// Destruction wipes the context so hash state does not outlive the object.
template <class Ctx, uint32_t Alg, uint32_t Len>
struct HashObj : CHashObject {
  // Value-initialised, so the context is all zero until Init fills it.
  Ctx ctx{};
  ~HashObj() override { soft_wipe(&ctx, sizeof ctx); }
  uint32_t GetAlgID() const override { return Alg; }
  uint32_t GetDigestLen() const override { return Len; }
};

struct CSM3Obj final : HashObj<Sm3Ctx, kUkAlgSm3, 32> {
  uint32_t Init() override {
    sm3_init(&ctx);
    return 0;
  }
  uint32_t Update(const uint8_t* data, uint32_t len) override {
    // Only the SM3 Update skips zero-length input; the other hashes pass every length through.
    if (len != 0) sm3_update(&ctx, data, len);
    return 0;
  }
  // The digest buffer must hold 32 bytes. *len is overwritten with the fixed length and is not
  // read as a capacity.
  uint32_t Final(uint8_t* digest, uint32_t* len) override {
    sm3_final(&ctx, digest);
    *len = 32;
    return 0;
  }
};

struct CMD5Obj final : HashObj<Md5Ctx, kUkAlgMd5, 16> {
  uint32_t Init() override {
    md5_init(&ctx);
    return 0;
  }
  uint32_t Update(const uint8_t* data, uint32_t len) override {
    md5_update(&ctx, data, len);
    return 0;
  }
  uint32_t Final(uint8_t* digest, uint32_t* len) override {
    // Unlike sm3_final, these final calls take the digest first and the context second.
    md5_final(digest, &ctx);
    *len = 16;
    return 0;
  }
};

struct CSHA1Obj final : HashObj<Sha1Ctx, kUkAlgSha1, 20> {
  uint32_t Init() override {
    sha1_init(&ctx);
    return 0;
  }
  uint32_t Update(const uint8_t* data, uint32_t len) override {
    sha1_update(&ctx, data, len);
    return 0;
  }
  uint32_t Final(uint8_t* digest, uint32_t* len) override {
    sha1_final(digest, &ctx);
    *len = 20;
    return 0;
  }
};

struct CSHA256Obj final : HashObj<Sha256Ctx, kUkAlgSha256, 32> {
  uint32_t Init() override {
    sha256_init(&ctx);
    return 0;
  }
  uint32_t Update(const uint8_t* data, uint32_t len) override {
    sha256_update(&ctx, data, len);
    return 0;
  }
  uint32_t Final(uint8_t* digest, uint32_t* len) override {
    sha256_final(digest, &ctx);
    *len = 32;
    return 0;
  }
};

}  // namespace

namespace ukkeys {

// Returns nullptr for an unknown algorithm id and also when allocation fails, because of nothrow.
// The object comes back without Init having been called.
CHashObject* MakeHashObject(uint32_t algId) {
  switch (algId) {
    case kUkAlgMd5: return new (std::nothrow) CMD5Obj;
    case kUkAlgSha1: return new (std::nothrow) CSHA1Obj;
    case kUkAlgSha256: return new (std::nothrow) CSHA256Obj;
    case kUkAlgSm3: return new (std::nothrow) CSM3Obj;
    default: return nullptr;
  }
}

}  // namespace ukkeys
