// The blocks and blobs the SKF library reads from tokens and callers: RSA
// blocks after a private- or public-key operation (type-2 unpadding, the
// type-1 signature check) and SM2 cipher blobs turned into the token's
// byte order. Invariants: a message found lies inside the block after at
// least eight padding bytes; a matching signature block carries the data at
// its end; a cipher blob is taken only when its length field fits.
#include <cstring>
#include <vector>

#include "fuzz_support.h"
#include "keys/blob_codec.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    fuzz::Input in(data, size);
    const uint8_t split = in.u8();
    std::vector<uint8_t> block = in.rest();
    const uint8_t* b = block.empty() ? nullptr : block.data();

    size_t off = 0, len = 0;
    if (b != nullptr && skf::Pkcs1Type2Unpad(b, block.size(), &off, &len)) {
        FUZZ_CHECK(off >= 3 + skf::kPkcs1MinPadding && off + len == block.size());
        FUZZ_CHECK(b[off - 1] == 0);
        for (size_t i = 2; i + 1 < off; ++i) FUZZ_CHECK(b[i] != 0);
    }
    size_t dataLen = block.empty() ? 0 : split % (block.size() + 1);
    if (b != nullptr &&
        skf::Pkcs1Type1Matches(b, block.size(), b + block.size() - dataLen, dataLen)) {
        FUZZ_CHECK(block.size() >= dataLen + 3 + skf::kPkcs1MinPadding);
        FUZZ_CHECK(b[0] == 0 && b[1] == 1 && b[block.size() - dataLen - 1] == 0);
    }

    // The same bytes as an ECCCIPHERBLOB of that size.
    if (block.size() >= sizeof(ECCCIPHERBLOB) - 1) {
        const auto* blob = reinterpret_cast<const ECCCIPHERBLOB*>(block.data());
        ULONG cipherLen = 0;
        std::memcpy(&cipherLen, block.data() + offsetof(ECCCIPHERBLOB, CipherLen),
                    sizeof cipherLen);
        if (cipherLen <= block.size() - (sizeof(ECCCIPHERBLOB) - 1)) {
            uint8_t raw[1024];
            uint32_t rawLen = 0;
            bool ok = skf::EccCipherToRaw(blob, 160, raw, sizeof raw, &rawLen);
            FUZZ_CHECK(ok == (cipherLen <= 160));
            if (ok) {
                FUZZ_CHECK(rawLen == cipherLen + 97 && raw[0] == 0x04);
                std::vector<uint8_t> back(sizeof(ECCCIPHERBLOB) - 1 + cipherLen);
                auto* again = reinterpret_cast<ECCCIPHERBLOB*>(back.data());
                skf::EccCipherFromRaw(raw, rawLen, again);
                FUZZ_CHECK(again->CipherLen == cipherLen);
                FUZZ_CHECK(std::memcmp(again->Cipher, blob->Cipher, cipherLen) == 0);
                FUZZ_CHECK(std::memcmp(again->HASH, blob->HASH, 32) == 0);
            }
        }
    }
    return 0;
}
