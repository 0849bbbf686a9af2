// The key blobs the provider's key import reads from callers. The first
// input byte says which pointer fields are pointed back into the blob (as a
// caller's would be); the rest is the blob. Invariants: every part read lies
// inside the blob; lengths within their fields.
#include <cstring>
#include <vector>

#include "BrenvoCSP/blob/key_blobs.h"
#include "common/pk/rsa.h"
#include "fuzz_support.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 1 || size > 8192) return 0;
    const uint8_t how = data[0];
    std::vector<uint8_t> blob(data + 1, data + size);
    const uint8_t* base = blob.data();
    auto point = [&](size_t at, size_t to) {
        if (blob.size() < at + 8) return;
        const uint64_t p = reinterpret_cast<uintptr_t>(base) + (to % (blob.size() + 1));
        std::memcpy(blob.data() + at, &p, 8);
    };
    if (how & 1) point(16, 20 + (how >> 2));
    if (how & 2) point(24, 32 + (how >> 2));
    ParsedKeyBlob out;
    RsaPrivateKey rsa;
    const uint32_t rv = CspParseKeyBlob(base, static_cast<uint32_t>(blob.size()), &out, &rsa);
    if (rv != 0) return 0;
    auto inside = [&](const uint8_t* p, size_t n) {
        return n == 0 || (p >= base && n <= blob.size() &&
                          p - base <= static_cast<ptrdiff_t>(blob.size() - n));
    };
    FUZZ_CHECK(inside(out.cipher, out.cipherLen));
    FUZZ_CHECK(inside(out.sm2Data, out.sm2DataLen));
    FUZZ_CHECK(inside(out.envelope.sessionKey, out.envelope.sessionKeyLen));
    FUZZ_CHECK(inside(out.envelope.priKey, out.envelope.priKeyLen));
    FUZZ_CHECK(out.pubLen <= sizeof out.pub);
    if (out.rsaPlain) FUZZ_CHECK(rsa.bits == out.bits && out.bits >= 1024 && out.bits <= 2048);
    if (out.sm2Data) FUZZ_CHECK(out.sm2DataLen == 32 || out.sm2DataLen == 192);
    return 0;
}
