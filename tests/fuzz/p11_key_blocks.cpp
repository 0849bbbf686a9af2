// The key formats the PKCS #11 token binding reads: SM2 cipher texts from
// callers and cipher blobs from the SKF library, exported RSA and SM2
// public-key blobs, and PKCS #1 v1.5 encryption blocks. First byte: which.
#include <cstring>
#include <vector>

#include "device/key_blocks.h"
#include "fuzz_support.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    fuzz::Input in(data, size);
    const uint8_t kind = in.u8();
    std::vector<uint8_t> bytes = in.rest();
    switch (kind % 4) {
        case 0: {
            // Caller's cipher text to blob and back: the same bytes.
            std::vector<uint8_t> blob;
            if (!p11keys::Sm2CipherToBlob(bytes.data(), bytes.size(), blob)) {
                FUZZ_CHECK(bytes.size() < 97 || bytes[0] != 0x04);
                return 0;
            }
            std::vector<uint8_t> back(bytes.size());
            std::size_t n = 0;
            FUZZ_CHECK(
                p11keys::Sm2BlobToCipher(blob.data(), blob.size(), back.data(), back.size(), &n));
            FUZZ_CHECK(n == bytes.size() && back == bytes);
            return 0;
        }
        case 1: {
            // A blob of any content: the cipher text fits the room given.
            std::vector<uint8_t> out(in.u8() * 4);
            std::size_t n = 0;
            if (p11keys::Sm2BlobToCipher(bytes.data(), bytes.size(), out.data(), out.size(), &n))
                FUZZ_CHECK(n <= out.size() && n >= 97 && out[0] == 0x04);
            return 0;
        }
        case 2: {
            std::vector<uint8_t> m, e;
            if (p11keys::RsaBlobPublic(bytes.data(), bytes.size(), m, e))
                FUZZ_CHECK((m.size() == 128 || m.size() == 256) && !e.empty() && e.size() <= 4);
            uint8_t x[32], y[32];
            (void)p11keys::Sm2BlobPublic(bytes.data(), bytes.size(), x, y);
            return 0;
        }
        default: {
            std::size_t off = 0, len = 0;
            if (p11keys::Pkcs1Type2Unpad(bytes.data(), bytes.size(), &off, &len))
                FUZZ_CHECK(off >= 11 && off + len == bytes.size());
            return 0;
        }
    }
}
