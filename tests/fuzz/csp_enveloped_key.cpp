// The provider's private-key envelope as its key import reads it.
// Invariants: the parts lie inside the input; writing them again and reading
// the result gives the same parts.
#include <cstring>
#include <vector>

#include "BrenvoCSP/blob/key_blob_der.h"
#include "fuzz_support.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    // Longer inputs are skipped because the decoder takes a uint32_t length, and the cast would
    // otherwise cut the size short.
    if (size > 0xFFFFFFFFu) return 0;
    EnvelopedKeyParts p;
    if (DerDecodeEnvelopedKey(data, static_cast<uint32_t>(size), &p) != 0) return 0;
    // An empty part passes wherever it points; any other part passes only when its whole span lies
    // within the input bytes.
    auto inside = [&](const void* ptr, size_t len) {
        const uint8_t* b = static_cast<const uint8_t*>(ptr);
        return len == 0 || (b >= data && b + len <= data + size);
    };
    FUZZ_CHECK(inside(p.keyAlgName.data(), p.keyAlgName.size()));
    FUZZ_CHECK(inside(p.symAlgName.data(), p.symAlgName.size()));
    FUZZ_CHECK(inside(p.sessionKey, p.sessionKeyLen));
    FUZZ_CHECK(inside(p.priKey, p.priKeyLen));
    // The output buffer gets the input size plus 64 bytes; a nonzero result from the encoder ends
    // the run without checks.
    std::vector<uint8_t> out(size + 64);
    uint32_t outLen = 0;
    if (EnvelopedKeyToDer(p.version, p.keyAlgName, p.symAlgName, p.sessionKey, p.sessionKeyLen,
                          p.priKey, p.priKeyLen, out.data(), static_cast<uint32_t>(out.size()),
                          &outLen) != 0)
        return 0;
    EnvelopedKeyParts q;
    FUZZ_CHECK(DerDecodeEnvelopedKey(out.data(), outLen, &q) == 0);
    FUZZ_CHECK(q.version == p.version && q.keyAlgName == p.keyAlgName &&
               q.symAlgName == p.symAlgName);
    // Lengths are compared first, so the byte comparisons below read the same count from both
    // parts.
    FUZZ_CHECK(q.sessionKeyLen == p.sessionKeyLen && q.priKeyLen == p.priKeyLen);
    FUZZ_CHECK(std::memcmp(q.sessionKey, p.sessionKey, p.sessionKeyLen) == 0);
    FUZZ_CHECK(std::memcmp(q.priKey, p.priKey, p.priKeyLen) == 0);
    return 0;
}
