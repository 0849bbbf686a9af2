// The key formats the PKCS #11 token binding reads: SM2 cipher texts from
// callers and cipher blobs from the SKF library, exported RSA and SM2
// public-key blobs and the public values keys compare, and PKCS #1 v1.5
// encryption blocks. First byte: which.
#include <cstring>
#include <span>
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
            // Any two numbers: a value that leading zero bytes never change.
            const std::span<const uint8_t> all(bytes);
            const std::size_t cut = bytes.empty() ? 0 : bytes[0] % (bytes.size() + 1);
            const std::span<const uint8_t> a = all.subspan(0, cut), b = all.subspan(cut);
            std::vector<uint8_t> za(a.begin(), a.end()), zb(b.begin(), b.end());
            za.insert(za.begin(), 0);
            zb.insert(zb.begin(), 0);
            const std::vector<uint8_t> rsa = p11keys::RsaPublicValue(a, b);
            FUZZ_CHECK(rsa.empty() || rsa.size() == 4 + p11keys::Magnitude(a).size() +
                                                        p11keys::Magnitude(b).size());
            FUZZ_CHECK(p11keys::RsaPublicValue(za, zb) == rsa);
            const std::vector<uint8_t> sm2 = p11keys::Sm2PublicValue(a, b);
            FUZZ_CHECK(sm2.empty() || sm2.size() == 64);
            FUZZ_CHECK(p11keys::Sm2PublicValue(za, zb) == sm2 || a.empty() || b.empty());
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
