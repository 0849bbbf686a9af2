// The PIN key of a multi-application token and PIN verifiers, without the
// token: pure functions of the device identifier, the derivation keys and
// the PIN.
#include <cstring>

#include "access/pin_key.h"
#include "common/crypto/des.h"
#include "common/crypto/sm3.h"
#include "common/crypto/sm4.h"
#include "common/crypto/soft_error.h"

namespace skf {

namespace {

struct Wiped {
    void* p;
    std::size_t n;
    ~Wiped() { soft_wipe(p, n); }
};

}  // namespace

// ka followed by kb forms the 3DES key; the identifier is encrypted four times in a chain, each
// output feeding the next, and the PIN key is the third output joined to the fourth.
void DerivePinKey(const uint8_t id[8], const uint8_t ka[8], const uint8_t kb[8],
                  uint8_t key[kPinKeySize]) {
    uint8_t k[16];
    Wiped wk{k, sizeof k};
    std::memcpy(k, ka, 8);
    std::memcpy(k + 8, kb, 8);
    Des3Ctx c;
    Wiped wc{&c, sizeof c};
    uint8_t x[4][8];
    Wiped wx{x, sizeof x};
    (void)des3key(&c, CIPHER_ENCRYPT, k, CIPHER_MODE_ECB, nullptr);
    const uint8_t* in = id;
    for (auto& block : x) {
        (void)des3_enc(&c, in, 8, block);
        in = block;
    }
    std::memcpy(key, x[2], 8);
    std::memcpy(key + 8, x[3], 8);
}

// The PIN is hashed with SM3, the 32-byte digest is folded to 16 bytes by XORing its halves, and
// that block is encrypted with SM4 under the PIN key; a null PIN hashes as empty.
void PinVerifierWithKey(const uint8_t key[kPinKeySize], const char* pin, std::size_t len,
                        uint8_t out[kPinVerifierSize]) {
    uint8_t d[32];
    Wiped wd{d, sizeof d};
    sm3_digest(reinterpret_cast<const uint8_t*>(pin), pin == nullptr ? 0 : len, d);
    uint8_t f[16];
    Wiped wf{f, sizeof f};
    for (int i = 0; i < 16; ++i) f[i] = static_cast<uint8_t>(d[i] ^ d[16 + i]);
    uint32_t rk[32];
    Wiped wr{rk, sizeof rk};
    sm4_key_schedule(rk, key, 0);
    sm4_crypt_block(f, out, rk);
}

}  // namespace skf
