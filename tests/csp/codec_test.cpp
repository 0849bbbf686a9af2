// RSA private-key DER codecs and the private-key envelope, with OpenSSL's
// DER as the reference.
#include <gtest/gtest.h>

#include <openssl/core_names.h>

#include <cstring>
#include <string>

#include "BrenvoCSP/entry/codes.h"
#include "BrenvoCSP/blob/key_blob_der.h"
#include "common/pk/der.h"
#include "common/pk/rsa_pri_der.h"
#include "ossl_certs.h"

using csp_test::Bytes;

namespace {

// Returns v at the right end of a zero-filled buffer of width bytes, which is how the record holds
// big-endian values. v must be no longer than width. For example, a 128-byte modulus in a 256-byte
// field lands at bytes 128..255, and bytes 0..127 stay zero.
Bytes RightAligned(const Bytes& v, size_t width) {
    Bytes out(width, 0);
    std::memcpy(out.data() + width - v.size(), v.data(), v.size());
    return out;
}

// The record as OpenSSL sees the key: each value right-aligned in its field.
RsaPrivateKey ExpectedRecord(EVP_PKEY* key, int bits) {
    // Value-initialised, so the bytes that SameRecord compares outside the copied values start
    // equal in both records.
    RsaPrivateKey r{};
    r.bits = bits;
    struct F {
        const char* name;
        uint8_t* field;
        size_t width;
    } fields[] = {
        {OSSL_PKEY_PARAM_RSA_N, r.modulus, 256},
        {OSSL_PKEY_PARAM_RSA_E, r.publicExponent, 256},
        {OSSL_PKEY_PARAM_RSA_D, r.privateExponent, 256},
        {OSSL_PKEY_PARAM_RSA_FACTOR1, r.prime1, 128},
        {OSSL_PKEY_PARAM_RSA_FACTOR2, r.prime2, 128},
        {OSSL_PKEY_PARAM_RSA_EXPONENT1, r.prime1Exponent, 128},
        {OSSL_PKEY_PARAM_RSA_EXPONENT2, r.prime2Exponent, 128},
        {OSSL_PKEY_PARAM_RSA_COEFFICIENT1, r.coefficient, 128},
    };
    // Each OpenSSL parameter comes big-endian and is right-aligned into its field. n, e and d get
    // 256 bytes and the prime-related values get 128, so a 1024-bit key fills the right half of
    // each field.
    for (auto& f : fields) {
        Bytes v = RightAligned(csp_test::RsaParam(key, f.name), f.width);
        std::memcpy(f.field, v.data(), f.width);
    }
    return r;
}

RsaPriKeyBlob BlobOf(const RsaPrivateKey& r) {
    RsaPriKeyBlob b{};
    b.algId = 0x00010000;
    b.bitLen = r.bits;
    std::memcpy(b.modulus, r.modulus, 256);
    // The blob holds only four exponent bytes, so only the last four of the 256-byte right-aligned
    // field are kept. For example, 65537 gives 00 01 00 01, which the layout test expects in the
    // DER.
    std::memcpy(b.publicExponent, r.publicExponent + 252, 4);
    std::memcpy(b.privateExponent, r.privateExponent, 256);
    std::memcpy(b.prime1, r.prime1, 128);
    std::memcpy(b.prime2, r.prime2, 128);
    std::memcpy(b.prime1Exponent, r.prime1Exponent, 128);
    std::memcpy(b.prime2Exponent, r.prime2Exponent, 128);
    std::memcpy(b.coefficient, r.coefficient, 128);
    return b;
}

// Compares byte for byte over the whole struct, so bits, the zero bytes before each value and any
// padding must all match.
bool SameRecord(const RsaPrivateKey& a, const RsaPrivateKey& b) {
    return std::memcmp(&a, &b, sizeof a) == 0;
}

// Writes a DER definite length: the short form below 0x80, else 0x81 and one byte, or 0x82 and two
// bytes. For example, 65 gives 41, 129 gives 81 81, and 257 gives 82 01 01.
void PutLen(Bytes& out, size_t len) {
    if (len < 0x80) {
        out.push_back(uint8_t(len));
    } else if (len < 0x100) {
        out.insert(out.end(), {0x81, uint8_t(len)});
    } else {
        out.insert(out.end(), {0x82, uint8_t(len >> 8), uint8_t(len)});
    }
}

// A SEQUENCE of nine INTEGERs of the given value lengths (first value byte
// 00 when the length is odd past a power of two, else 01).
Bytes SyntheticKey(const std::vector<size_t>& lens, uint8_t modulusTag = 0x02) {
    Bytes body;
    for (size_t i = 0; i < lens.size(); ++i) {
        // The second INTEGER is the modulus and the first is the version, so modulusTag changes
        // only the modulus's tag.
        body.push_back(i == 1 ? modulusTag : 0x02);
        PutLen(body, lens[i]);
        // Odd lengths start with 00 and every other byte is 0x5A. For example, length 257 gives 00
        // and then 256 bytes of 5A, and length 4 gives four 5A bytes.
        for (size_t j = 0; j < lens[i]; ++j) body.push_back(j == 0 && lens[i] % 2 ? 0x00 : 0x5A);
    }
    // Wraps the nine fields in a SEQUENCE (tag 0x30) whose length counts all their headers and
    // values.
    Bytes out{0x30};
    PutLen(out, body.size());
    out.insert(out.end(), body.begin(), body.end());
    return out;
}

class RsaDerCodec : public ::testing::TestWithParam<int> {};

TEST_P(RsaDerCodec, ReadsOpenSslDerAndRoundTrips) {
    const int bits = GetParam();
    EVP_PKEY* key = csp_test::RsaKey(bits);
    ASSERT_NE(key, nullptr);
    const Bytes der = csp_test::RsaPrivateDer(key);
    RsaPrivateKey rec;
    // A return of 0 means the DER was read. The record then holds each value right-aligned, in the
    // same way ExpectedRecord builds it.
    ASSERT_EQ(DerDecodeRSAKeyBlob(der.data(), uint32_t(der.size()), &rec), 0u);
    const RsaPrivateKey expected = ExpectedRecord(key, bits);
    EXPECT_TRUE(SameRecord(rec, expected));

    // Blob -> DER -> record gives the same key back, and the foundation's
    // reader (which the token import uses) reads the same values.
    const RsaPriKeyBlob blob = BlobOf(rec);
    uint8_t out[RSA_PRI_DER_MAX];
    uint32_t outLen = 0;
    ASSERT_EQ(RsaPriBlobToDer(&blob, out, sizeof out, &outLen), 0u);
    EXPECT_EQ(out[0], 0x30);
    EXPECT_EQ(out[1], 0x82);
    // The SEQUENCE uses the two-byte length form, so its content length plus the four header bytes
    // is the whole output.
    EXPECT_EQ(uint32_t((out[2] << 8) | out[3]) + 4, outLen);
    RsaPrivateKey back;
    ASSERT_EQ(DerDecodeRSAKeyBlob(out, outLen, &back), 0u);
    EXPECT_TRUE(SameRecord(back, expected));
    RsaPrivateKey foundation;
    // This reader stores values left-aligned. A 1024-bit modulus sits in the first 128 bytes of
    // its field, while ExpectedRecord keeps it at 128..255, hence the offset 256 - bits / 8, and
    // 128 - bits / 16 for the half-size coefficient.
    ASSERT_EQ(DerDecodeRSAKey(out, outLen, &foundation), 0u);
    EXPECT_EQ(foundation.bits, uint32_t(bits));
    EXPECT_EQ(0, std::memcmp(foundation.modulus, expected.modulus + 256 - bits / 8, bits / 8));
    EXPECT_EQ(
        0, std::memcmp(foundation.coefficient, expected.coefficient + 128 - bits / 16, bits / 16));

    // Every shorter input is refused and leaves the record zero.
    for (size_t cut = 0; cut < der.size(); cut += (cut < 16 ? 1 : 37)) {
        // Filled with 0xA5 so the zero check below proves the decoder cleared the record on
        // failure rather than leaving it as it was.
        std::memset(&rec, 0xA5, sizeof rec);
        ASSERT_EQ(DerDecodeRSAKeyBlob(der.data(), uint32_t(cut), &rec), NTE_BAD_DATA) << cut;
        const RsaPrivateKey zero{};
        ASSERT_TRUE(SameRecord(rec, zero)) << cut;
    }
}

INSTANTIATE_TEST_SUITE_P(Bits, RsaDerCodec, ::testing::Values(1024, 2048));

TEST(RsaDerCodec, BlobToDerLayoutOf1024BitKey) {
    const RsaPriKeyBlob blob = BlobOf(ExpectedRecord(csp_test::RsaKey(1024), 1024));
    uint8_t out[RSA_PRI_DER_MAX];
    uint32_t len = 0;
    ASSERT_EQ(RsaPriBlobToDer(&blob, out, sizeof out, &len), 0u);
    // For 1024 bits the output starts with the SEQUENCE and its two-byte length, then version 02
    // 01 00, then the modulus header 02 81 80 with a 128-byte value and no leading 00.
    const uint8_t head[] = {
        0x30, 0x82, uint8_t((len - 4) >> 8), uint8_t(len - 4), 0x02, 0x01, 0x00, 0x02, 0x81, 0x80};
    EXPECT_EQ(0, std::memcmp(out, head, sizeof head));
    // Public exponent as stored, then the private exponent; the prime values
    // take one length byte (0x40).
    const uint8_t exp[] = {0x02, 0x04, 0x00, 0x01, 0x00, 0x01, 0x02, 0x81, 0x80};
    // Offset 10 + 128 skips that head and the modulus value. The exponent takes 6 bytes, and then
    // 02 81 80 opens the 128-byte private exponent.
    EXPECT_EQ(0, std::memcmp(out + 10 + 128, exp, sizeof exp));
    EXPECT_EQ(out[10 + 128 + 6 + 3 + 128], 0x02);
    EXPECT_EQ(out[10 + 128 + 6 + 3 + 128 + 1], 0x40);
    // The total is 10 head bytes + 128 modulus bytes + 6 exponent bytes + 131 private-exponent
    // bytes (3 + 128) + five 66-byte values (2 + 64), which comes to 605.
    EXPECT_EQ(len, 10u + 128 + 6 + 131 + 5 * 66);
}

TEST(RsaDerCodec, BlobToDerRefusesBadSizesAndShortOutput) {
    RsaPriKeyBlob blob = BlobOf(ExpectedRecord(csp_test::RsaKey(1024), 1024));
    uint8_t out[RSA_PRI_DER_MAX];
    uint32_t len = 0;
    // Zero, 512, an uneven 1000 and 4096 are each refused; 1024 and 2048 are the sizes the other
    // tests encode.
    for (uint32_t bits : {0u, 512u, 1000u, 4096u}) {
        blob.bitLen = bits;
        EXPECT_EQ(RsaPriBlobToDer(&blob, out, sizeof out, &len), NTE_BAD_DATA) << bits;
    }
    blob.bitLen = 1024;
    // The 1024-bit encoding is exactly 605 bytes, so 604 bytes of room is refused and 605 fits.
    EXPECT_EQ(RsaPriBlobToDer(&blob, out, 604, &len), NTE_BAD_DATA);
    EXPECT_EQ(RsaPriBlobToDer(&blob, out, 605, &len), 0u);
    EXPECT_EQ(len, 605u);
}

TEST(RsaDerCodec, SequenceLengthChoosesTheBitLength) {
    struct Case {
        std::vector<size_t> lens;
        size_t seqLen;
        uint32_t bits;
    } cases[] = {
        {{1, 257, 3, 257, 129, 129, 129, 129, 129}, 1190, 2048},
        {{1, 129, 4, 129, 65, 65, 65, 65, 65}, 608, 1024},
    };
    // Lengths 1, 3, 4 and 65 take 2 header bytes, 129 takes 3 and 257 takes 4. The first case has
    // 1163 value bytes plus 27 header bytes, giving 1190, which is read as 2048 bits. The second
    // has 588 plus 20, giving 608, which is read as 1024 bits.
    for (const auto& c : cases) {
        const Bytes der = SyntheticKey(c.lens);
        ASSERT_EQ(size_t((der[2] << 8) | der[3]), c.seqLen);
        RsaPrivateKey rec;
        ASSERT_EQ(DerDecodeRSAKeyBlob(der.data(), uint32_t(der.size()), &rec), 0u);
        EXPECT_EQ(rec.bits, c.bits);
        // The modulus INTEGER starts with 00: the rest sits at the right end.
        EXPECT_EQ(rec.modulus[0], c.bits == 2048 ? 0x5A : 0x00);
        EXPECT_EQ(rec.modulus[255], 0x5A);
        if (c.bits == 1024) {
            EXPECT_EQ(rec.modulus[127], 0x00);
        }
    }
}

TEST(RsaDerCodec, RefusesWrongTagsAndLengthForms) {
    const std::vector<size_t> lens = {1, 129, 3, 129, 65, 65, 65, 65, 65};
    RsaPrivateKey rec;
    // Tag 0x03 (BIT STRING) takes the modulus's INTEGER tag.
    Bytes bitString = SyntheticKey(lens, 0x03);
    EXPECT_EQ(DerDecodeRSAKeyBlob(bitString.data(), uint32_t(bitString.size()), &rec),
              NTE_BAD_DATA);

    Bytes good = SyntheticKey(lens);
    ASSERT_EQ(DerDecodeRSAKeyBlob(good.data(), uint32_t(good.size()), &rec), 0u);
    Bytes indefinite = good;
    // 0x80 is the indefinite-length form, which DER does not allow.
    indefinite[1] = 0x80;
    Bytes threeBytes = good;
    // Turns 30 82 HH LL into 30 83 00 HH LL, which is the same length written in a three-byte
    // form.
    threeBytes.insert(threeBytes.begin() + 1, 0x83);
    threeBytes[2] = 0x00;
    Bytes notSequence = good;
    // 0x31 is the SET tag.
    notSequence[0] = 0x31;
    // A modulus value longer than its field.
    Bytes tooLong = SyntheticKey({1, 258, 3, 129, 65, 65, 65, 65, 65});
    for (const Bytes* b : {&indefinite, &threeBytes, &notSequence, &tooLong})
        EXPECT_EQ(DerDecodeRSAKeyBlob(b->data(), uint32_t(b->size()), &rec), NTE_BAD_DATA);
    EXPECT_EQ(DerDecodeRSAKeyBlob(nullptr, 10, &rec), NTE_BAD_DATA);
}

TEST(EnvelopedKey, RoundTripAndLayout) {
    Bytes session(128, 0x11), pri(640, 0x22);
    uint8_t out[1024];
    uint32_t len = 0;
    ASSERT_EQ(
        EnvelopedKeyToDer(1, "SGD_RSA", "SGD_DES3_ECB", session.data(), uint32_t(session.size()),
                          pri.data(), uint32_t(pri.size()), out, sizeof out, &len),
        0u);
    // Version 1 is a four-byte INTEGER (02 04 00 00 00 01). Each name then follows a 0x00 byte and
    // its length: 7 for "SGD_RSA" and 12 for "SGD_DES3_ECB".
    const uint8_t head[] = {0x30,
                            0x82,
                            uint8_t((len - 4) >> 8),
                            uint8_t(len - 4),
                            0x02,
                            0x04,
                            0,
                            0,
                            0,
                            1,
                            0x00,
                            7,
                            'S',
                            'G',
                            'D',
                            '_',
                            'R',
                            'S',
                            'A',
                            0x00,
                            12};
    EXPECT_EQ(0, std::memcmp(out, head, sizeof head));
    EnvelopedKeyParts p;
    ASSERT_EQ(DerDecodeEnvelopedKey(out, len, &p), 0u);
    EXPECT_EQ(p.version, 1u);
    EXPECT_EQ(p.keyAlgName, "SGD_RSA");
    EXPECT_EQ(p.symAlgName, "SGD_DES3_ECB");
    EXPECT_EQ(Bytes(p.sessionKey, p.sessionKey + p.sessionKeyLen), session);
    EXPECT_EQ(Bytes(p.priKey, p.priKey + p.priKeyLen), pri);

    // Each strict prefix of the encoding is tried, not a sample.
    for (uint32_t cut = 0; cut < len; ++cut)
        EXPECT_EQ(DerDecodeEnvelopedKey(out, cut, &p), NTE_BAD_DATA) << cut;
    // The 128 session-key bytes plus the 640 private-key bytes alone exceed 700 bytes of room.
    EXPECT_EQ(EnvelopedKeyToDer(1, "A", "B", session.data(), 128, pri.data(), 640, out, 700, &len),
              NTE_BAD_DATA);
}

TEST(EnvelopedKey, RefusesLongVersionAndLongNames) {
    // Version of five bytes; a name with a long-form length.
    const Bytes longVersion = {0x30, 0x0F, 0x02, 0x05, 0,    0,    0,    0,   1,
                               0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00};
    // After the SEQUENCE and version 02 01 01, the name starts 00 81 01.
    const Bytes longName = {0x30, 0x0D, 0x02, 0x01, 0x01, 0x00, 0x81, 0x01,
                            'A',  0x00, 0x00, 0x00, 0x00, 0x00, 0x00};
    // 12 content bytes: version 02 01 07, key name 00 01 'A', then three 00 00 pairs for the
    // remaining fields, so the private key comes back empty.
    const Bytes fine = {0x30, 0x0C, 0x02, 0x01, 0x07, 0x00, 0x01,
                        'A',  0x00, 0x00, 0x00, 0x00, 0x00, 0x00};
    EnvelopedKeyParts p;
    // The first input's 15 content bytes carry a five-byte version INTEGER, whereas the encoder
    // above writes four bytes.
    EXPECT_EQ(DerDecodeEnvelopedKey(longVersion.data(), uint32_t(longVersion.size()), &p),
              NTE_BAD_DATA);
    EXPECT_EQ(DerDecodeEnvelopedKey(longName.data(), uint32_t(longName.size()), &p), NTE_BAD_DATA);
    ASSERT_EQ(DerDecodeEnvelopedKey(fine.data(), uint32_t(fine.size()), &p), 0u);
    EXPECT_EQ(p.version, 7u);
    EXPECT_EQ(p.keyAlgName, "A");
    EXPECT_EQ(p.priKeyLen, 0u);
}

TEST(ReverseBytesTest, InPlaceOverlappingAndSeparate) {
    Bytes a = {1, 2, 3, 4, 5};
    ReverseBytes(a.data(), a.data(), a.size());
    EXPECT_EQ(a, (Bytes{5, 4, 3, 2, 1}));
    // The source 1..5 is reversed into positions 2..6, so the reversal must not read bytes it has
    // already overwritten.
    Bytes b = {1, 2, 3, 4, 5, 0, 0};
    ReverseBytes(b.data() + 2, b.data(), 5);  // target overlaps the source's end
    EXPECT_EQ(b, (Bytes{1, 2, 5, 4, 3, 2, 1}));
    Bytes c(3);
    const Bytes src = {7, 8, 9};
    ReverseBytes(c.data(), src.data(), 3);
    EXPECT_EQ(c, (Bytes{9, 8, 7}));
}

}  // namespace
