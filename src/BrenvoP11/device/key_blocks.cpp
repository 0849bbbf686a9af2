/*
 * Converts asymmetric-key byte layouts: an SM2 ciphertext to and from the SKF cipher blob,
 * exported RSA and SM2 public-key blobs into bare values, those values into one comparable
 * public-value form, and PKCS #1 v1.5 blocks with their DigestInfo prefixes. The functions share
 * no state. The blob readers take fixed-width fields whose values sit right-aligned and read
 * integer fields through ReadU32. Magnitude strips leading zeros for the two public-value
 * builders, and Pkcs1Type2Pad alone calls out, to the system random source.
 */
#include "device/key_blocks.h"

#include <algorithm>
#include <cstring>

#include "platform/random.h"

namespace p11keys {

namespace {
// SM2 coordinate and C3 length; the 97 below is the 04 byte plus 32 + 32 + 32.
constexpr std::size_t kCoord = 32;
// Width of each coordinate field in the SKF blobs; a 32-byte coordinate sits in the field's last
// 32 bytes, hence the kField - kCoord offsets.
constexpr std::size_t kField = ECC_MAX_XCOORDINATE_BITS_LEN / 8;    // 64
constexpr std::size_t kBlobHead = offsetof(ECCCIPHERBLOB, Cipher);  // 164

// Copying into a local reads a field at any offset without an aligned load; the value comes out in
// host byte order.
std::uint32_t ReadU32(const std::uint8_t* p) {
    std::uint32_t v;
    std::memcpy(&v, p, 4);
    return v;
}
}  // namespace

// Example: len 100 gives c2 3, a 167-byte blob with C2 from in[65..67] and HASH from in[68..99].
bool Sm2CipherToBlob(const std::uint8_t* in, std::size_t len, std::vector<std::uint8_t>& blob) {
    if (in == nullptr || len < 97 || in[0] != 0x04) return false;
    const std::size_t c2 = len - 97;
    // One Cipher byte is kept even for an empty C2. The zero fill leaves the first 32 bytes of
    // each coordinate field zero.
    blob.assign(kBlobHead + (c2 == 0 ? 1 : c2), 0);
    auto* b = reinterpret_cast<ECCCIPHERBLOB*>(blob.data());
    std::memcpy(b->XCoordinate + kField - kCoord, in + 1, kCoord);
    std::memcpy(b->YCoordinate + kField - kCoord, in + 1 + kCoord, kCoord);
    std::memcpy(b->HASH, in + len - 32, 32);
    b->CipherLen = static_cast<ULONG>(c2);
    if (c2 != 0) std::memcpy(blob.data() + kBlobHead, in + 65, c2);
    return true;
}

// Writes 04, x, y, C2, C3 in the order Sm2CipherToBlob reads them.
bool Sm2BlobToCipher(const std::uint8_t* blob, std::size_t blobLen, std::uint8_t* out,
                     std::size_t outCap, std::size_t* outLen) {
    if (blob == nullptr || blobLen < kBlobHead || out == nullptr || outLen == nullptr) return false;
    const std::size_t c2 = ReadU32(blob + offsetof(ECCCIPHERBLOB, CipherLen));
    // blobLen >= kBlobHead was checked, so the subtraction cannot wrap; a CipherLen beyond the
    // bytes after the head is refused.
    if (c2 > blobLen - kBlobHead || outCap < c2 + 97) return false;
    out[0] = 0x04;
    std::memcpy(out + 1, blob + offsetof(ECCCIPHERBLOB, XCoordinate) + kField - kCoord, kCoord);
    std::memcpy(out + 1 + kCoord, blob + offsetof(ECCCIPHERBLOB, YCoordinate) + kField - kCoord,
                kCoord);
    if (c2 != 0) std::memcpy(out + 65, blob + kBlobHead, c2);
    // C3 goes after C2, so its place depends on CipherLen.
    std::memcpy(out + 65 + c2, blob + offsetof(ECCCIPHERBLOB, HASH), 32);
    *outLen = c2 + 97;
    return true;
}

bool RsaBlobPublic(const std::uint8_t* blob, std::size_t len, std::vector<std::uint8_t>& modulus,
                   std::vector<std::uint8_t>& exponent) {
    if (blob == nullptr || len < sizeof(RSAPUBLICKEYBLOB)) return false;
    const std::uint32_t bits = ReadU32(blob + offsetof(RSAPUBLICKEYBLOB, BitLen));
    // k is then 128 or 256, the tail of the modulus field.
    if (bits != 1024 && bits != 2048) return false;
    const std::size_t k = bits / 8;
    const std::uint8_t* m = blob + offsetof(RSAPUBLICKEYBLOB, Modulus);
    modulus.assign(m + MAX_RSA_MODULUS_LEN - k, m + MAX_RSA_MODULUS_LEN);
    const std::uint8_t* e = blob + offsetof(RSAPUBLICKEYBLOB, PublicExponent);
    // The last byte is never skipped, so an all-zero exponent field yields one 00 byte; a field
    // ending 01 00 01 yields three bytes.
    std::size_t skip = 0;
    while (skip < MAX_RSA_EXPONENT_LEN - 1 && e[skip] == 0) ++skip;
    exponent.assign(e + skip, e + MAX_RSA_EXPONENT_LEN);
    return true;
}

bool Sm2BlobPublic(const std::uint8_t* blob, std::size_t len, std::uint8_t x[32],
                   std::uint8_t y[32]) {
    if (blob == nullptr || len < sizeof(ECCPUBLICKEYBLOB)) return false;
    if (ReadU32(blob + offsetof(ECCPUBLICKEYBLOB, BitLen)) != 256) return false;
    std::memcpy(x, blob + offsetof(ECCPUBLICKEYBLOB, XCoordinate) + kField - kCoord, kCoord);
    std::memcpy(y, blob + offsetof(ECCPUBLICKEYBLOB, YCoordinate) + kField - kCoord, kCoord);
    return true;
}

// An empty or all-zero number gives an empty span over the same memory.
std::span<const std::uint8_t> Magnitude(std::span<const std::uint8_t> number) {
    std::size_t skip = 0;
    while (skip < number.size() && number[skip] == 0) ++skip;
    return number.subspan(skip);
}

std::vector<std::uint8_t> RsaPublicValue(std::span<const std::uint8_t> modulus,
                                         std::span<const std::uint8_t> exponent) {
    std::vector<std::uint8_t> out;
    // Example: a 256-byte modulus and exponent 01 00 01 give 01 00, the modulus, then 00 03 01 00
    // 01, 263 bytes in all.
    for (std::span<const std::uint8_t> number : {Magnitude(modulus), Magnitude(exponent)}) {
        // One zero number, or one too long for the two-byte length, empties the whole value.
        if (number.empty() || number.size() > 0xFFFF) return {};
        out.push_back(static_cast<std::uint8_t>(number.size() >> 8));
        out.push_back(static_cast<std::uint8_t>(number.size()));
        out.insert(out.end(), number.begin(), number.end());
    }
    return out;
}

std::vector<std::uint8_t> Sm2PublicValue(std::span<const std::uint8_t> x,
                                         std::span<const std::uint8_t> y) {
    std::vector<std::uint8_t> out(2 * kCoord, 0);
    std::size_t at = 0;
    for (std::span<const std::uint8_t> c : {x, y}) {
        const std::span<const std::uint8_t> m = Magnitude(c);
        // Only an empty coordinate is refused; an all-zero one passes as 32 zero bytes, and a
        // 33-byte one with a leading 00 fits.
        if (c.empty() || m.size() > kCoord) return {};
        // A 31-byte x lands in out[1..31], leaving out[0] zero.
        std::copy(m.begin(), m.end(), out.begin() + at + kCoord - m.size());
        at += kCoord;
    }
    return out;
}

bool Pkcs1Type2Pad(const std::uint8_t* data, std::size_t len, std::uint8_t* block, std::size_t k) {
    // block needs room for k bytes; these checks keep PS at eight bytes or more.
    if (k < 11 || len > k - 11 || (data == nullptr && len != 0)) return false;
    // Example: k 128, len 20 give PS 105, the 00 at block[107] and the data at block[108..127].
    const std::size_t ps = k - 3 - len;
    block[0] = 0x00;
    block[1] = 0x02;
    std::uint8_t* p = block + 2;
    if (!kv::plat::SystemRandom(p, ps)) return false;
    for (std::size_t i = 0; i < ps; ++i) {
        // A zero byte is drawn again; a source that keeps answering zero fails.
        for (int tries = 0; p[i] == 0; ++tries) {
            // On a failure the block is left partly written.
            if (tries == 64 || !kv::plat::SystemRandom(p + i, 1)) return false;
        }
    }
    block[2 + ps] = 0x00;
    if (len != 0) std::memcpy(block + 3 + ps, data, len);
    return true;
}

// Example: the first zero at index 10 gives offset 11 and dataLen k - 11; a zero as the last byte
// gives an empty D.
bool Pkcs1Type2Unpad(const std::uint8_t* block, std::size_t k, std::size_t* offset,
                     std::size_t* dataLen) {
    if (block == nullptr || k < 11 || block[0] != 0x00 || block[1] != 0x02) return false;
    std::size_t i = 2;
    while (i < k && block[i] != 0) ++i;
    if (i == k || i < 10) return false;  // no separator, or fewer than eight padding bytes
    *offset = i + 1;
    *dataLen = k - i - 1;
    return true;
}

bool Pkcs1Type1Block(const std::uint8_t* data, std::size_t len, std::uint8_t* block,
                     std::size_t k) {
    // Same checks and layout as Pkcs1Type2Pad, but PS is all FF, so no random source is needed.
    if (k < 11 || len > k - 11 || (data == nullptr && len != 0)) return false;
    // Example: k 256, len 35 give FF in block[2..219], 00 at block[220], data in block[221..255].
    const std::size_t ps = k - 3 - len;
    block[0] = 0x00;
    block[1] = 0x01;
    std::memset(block + 2, 0xFF, ps);
    block[2 + ps] = 0x00;
    if (len != 0) std::memcpy(block + 3 + ps, data, len);
    return true;
}

// The arrays are static, so the span stays valid after return; an empty span lets the caller
// refuse any other mechanism.
std::span<const std::uint8_t> DigestInfoPrefix(CK_MECHANISM_TYPE digest) {
    static constexpr std::uint8_t kMd5[] = {0x30, 0x20, 0x30, 0x0c, 0x06, 0x08, 0x2a, 0x86, 0x48,
                                            0x86, 0xf7, 0x0d, 0x02, 0x05, 0x05, 0x00, 0x04, 0x10};
    static constexpr std::uint8_t kSha1[] = {0x30, 0x21, 0x30, 0x09, 0x06, 0x05, 0x2b, 0x0e,
                                             0x03, 0x02, 0x1a, 0x05, 0x00, 0x04, 0x14};
    static constexpr std::uint8_t kSha256[] = {0x30, 0x31, 0x30, 0x0d, 0x06, 0x09, 0x60,
                                               0x86, 0x48, 0x01, 0x65, 0x03, 0x04, 0x02,
                                               0x01, 0x05, 0x00, 0x04, 0x20};
    switch (digest) {
        case CKM_MD5:
            return kMd5;
        case CKM_SHA_1:
            return kSha1;
        case CKM_SHA256:
            return kSha256;
        default:
            return {};
    }
}

}  // namespace p11keys
