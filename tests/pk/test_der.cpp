// DER reader for PKCS #1 RSA private keys: the import form it writes and the
// encodings it must refuse.
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "common/pk/der.h"
#include "pk_test_util.h"

using Bytes = std::vector<std::uint8_t>;

namespace {

void PutLength(Bytes& out, std::size_t len) {
    if (len < 0x80) {
        out.push_back(static_cast<std::uint8_t>(len));
    } else if (len < 0x100) {
        out.push_back(0x81);
        out.push_back(static_cast<std::uint8_t>(len));
    } else {
        out.push_back(0x82);
        out.push_back(static_cast<std::uint8_t>(len >> 8));
        out.push_back(static_cast<std::uint8_t>(len));
    }
}

Bytes Integer(Bytes value, std::uint8_t tag = 0x02) {
    // DER: a sign byte when the top bit is set.
    if (!value.empty() && (value[0] & 0x80)) value.insert(value.begin(), 0x00);
    Bytes out{tag};
    PutLength(out, value.size());
    out.insert(out.end(), value.begin(), value.end());
    return out;
}

Bytes Sequence(const std::vector<Bytes>& items) {
    Bytes body;
    for (const auto& i : items) body.insert(body.end(), i.begin(), i.end());
    Bytes out;
    out.reserve(4 + body.size());
    out.push_back(0x30);
    if (body.size() < 0x80) {
        out.push_back(static_cast<std::uint8_t>(body.size()));
    } else {
        out.push_back(0x82);
        out.push_back(static_cast<std::uint8_t>(body.size() >> 8));
        out.push_back(static_cast<std::uint8_t>(body.size()));
    }
    out.insert(out.end(), body.begin(), body.end());
    return out;
}

Bytes Filled(std::size_t n, std::uint8_t first) {
    Bytes b = pktest::RandomBytes(n);
    b[0] = first;
    return b;
}

// A structurally valid key of the given modulus size (values random; the
// reader does not check their consistency).
struct KeyParts {
    Bytes n, e, d, p, q, dp, dq, qi;
    std::vector<Bytes> Items(std::uint8_t thirdTag = 0x02) const {
        return {Integer({0}), Integer(n),  Integer(e),  Integer(d, thirdTag), Integer(p),
                Integer(q),   Integer(dp), Integer(dq), Integer(qi)};
    }
};

KeyParts Parts(std::size_t modLen) {
    KeyParts k;
    k.n = Filled(modLen, 0xC3);
    k.e = {0x01, 0x00, 0x01};
    k.d = Filled(modLen, 0x5A);
    k.p = Filled(modLen / 2, 0xE1);
    k.q = Filled(modLen / 2, 0xD2);
    k.dp = Filled(modLen / 2, 0x31);
    k.dq = Filled(modLen / 2, 0x42);
    k.qi = Filled(modLen / 2, 0x73);
    return k;
}

bool FieldIs(const std::uint8_t* field, std::size_t fieldLen, std::size_t fixedLen,
             const Bytes& value) {
    Bytes want(fieldLen, 0);
    std::memcpy(want.data() + (fixedLen - value.size()), value.data(), value.size());
    return std::memcmp(field, want.data(), fieldLen) == 0;
}

}  // namespace

TEST(DerRsaKey, Reads1024BitKeyIntoImportForm) {
    KeyParts k = Parts(128);
    k.d.erase(k.d.begin());  // a 127-byte private exponent
    Bytes der = Sequence(k.Items());
    RsaPrivateKey key;
    ASSERT_EQ(DerDecodeRSAKey(der.data(), der.size(), &key), 0u);
    EXPECT_EQ(key.bits, 1024u);
    // The 129-byte modulus INTEGER (sign byte) gives 128 bytes at the start.
    EXPECT_TRUE(FieldIs(key.modulus, 256, 128, k.n));
    // 01 00 01 right-aligned within the first 128 bytes.
    EXPECT_TRUE(FieldIs(key.publicExponent, 256, 128, k.e));
    EXPECT_EQ(key.publicExponent[124], 0);
    EXPECT_EQ(key.publicExponent[125], 1);
    // 0x00 followed by the 127 bytes.
    EXPECT_EQ(key.privateExponent[0], 0);
    EXPECT_TRUE(FieldIs(key.privateExponent, 256, 128, k.d));
    EXPECT_TRUE(FieldIs(key.prime1, 128, 64, k.p));
    EXPECT_TRUE(FieldIs(key.prime2, 128, 64, k.q));
    EXPECT_TRUE(FieldIs(key.prime1Exponent, 128, 64, k.dp));
    EXPECT_TRUE(FieldIs(key.prime2Exponent, 128, 64, k.dq));
    EXPECT_TRUE(FieldIs(key.coefficient, 128, 64, k.qi));
}

TEST(DerRsaKey, Reads2048BitKeyAndRefuses4096) {
    KeyParts k = Parts(256);
    Bytes der = Sequence(k.Items());
    RsaPrivateKey key;
    ASSERT_EQ(DerDecodeRSAKey(der.data(), der.size(), &key), 0u);
    EXPECT_EQ(key.bits, 2048u);
    EXPECT_TRUE(FieldIs(key.modulus, 256, 256, k.n));
    EXPECT_TRUE(FieldIs(key.publicExponent, 256, 256, k.e));
    EXPECT_TRUE(FieldIs(key.coefficient, 128, 128, k.qi));
    // A 4096-bit key counts as 2048 bits and its modulus does not fit.
    Bytes big = Sequence(Parts(512).Items());
    EXPECT_EQ(DerDecodeRSAKey(big.data(), big.size(), &key), DER_ERR_BAD_DATA);
}

TEST(DerRsaKey, RefusesMalformedEncodings) {
    const Bytes good = Sequence(Parts(128).Items());
    const std::size_t len = good.size();
    struct Case {
        const char* name;
        Bytes der;
    };
    std::vector<Case> cases;
    cases.push_back({"third INTEGER tagged 03", Sequence(Parts(128).Items(0x03))});
    {
        Bytes b = good;
        b.resize(len - 1);  // shorter than the SEQUENCE claims
        cases.push_back({"truncated key", b});
    }
    cases.push_back({"only a header", Bytes{0x30, 0x82, 0x02}});
    cases.push_back({"empty", Bytes{}});
    cases.push_back({"not a SEQUENCE", Bytes{0x31, 0x00}});
    {
        Bytes b = good;
        b[1] = 0x80;  // indefinite SEQUENCE length
        cases.push_back({"indefinite SEQUENCE length", b});
    }
    {
        Bytes b = good;
        b[1] = 0x83;  // three length bytes
        cases.push_back({"three-byte SEQUENCE length", b});
    }
    {
        // INTEGER with the indefinite length 0x80
        Bytes b = Sequence({Integer({0}), Bytes{0x02, 0x80, 0x01, 0x00, 0x00}});
        cases.push_back({"indefinite INTEGER length", b});
    }
    {
        // INTEGER whose length runs past the SEQUENCE (but not past the data)
        Bytes inner = Integer({0});
        Bytes seq{0x30, static_cast<std::uint8_t>(inner.size() + 2)};
        seq.insert(seq.end(), inner.begin(), inner.end());
        seq.push_back(0x02);
        seq.push_back(0x10);
        seq.insert(seq.end(), 16, 0x11);
        cases.push_back({"INTEGER past the SEQUENCE", seq});
    }
    {
        // Long-form INTEGER length of four bytes
        Bytes b = Sequence({Integer({0}), Bytes{0x02, 0x84, 0x00, 0x00, 0x00, 0x01, 0x05}});
        cases.push_back({"four-byte INTEGER length", b});
    }
    {
        // A modulus one byte longer than its field (without sign byte)
        KeyParts k = Parts(128);
        k.n.insert(k.n.begin(), 0x01);
        cases.push_back({"modulus too long", Sequence(k.Items())});
    }
    {
        // Fewer than nine INTEGERs
        KeyParts k = Parts(128);
        auto items = k.Items();
        items.pop_back();
        cases.push_back({"eight INTEGERs", Sequence(items)});
    }
    for (const auto& c : cases) {
        RsaPrivateKey key;
        std::memset(&key, 0x77, sizeof key);
        EXPECT_EQ(DerDecodeRSAKey(c.der.data(), c.der.size(), &key), DER_ERR_BAD_DATA) << c.name;
        // Nothing of a refused key is left behind.
        const auto* raw = reinterpret_cast<const std::uint8_t*>(&key);
        bool wiped = true;
        for (std::size_t i = 0; i < sizeof key; ++i) wiped = wiped && raw[i] == 0;
        EXPECT_TRUE(wiped) << c.name;
    }
}

TEST(DerRsaKey, ReadIntegerForms) {
    // Short form, long form 0x81 and 0x82, and the offset after each.
    Bytes data{0x02, 0x02, 0x00, 0x85,               // short, sign byte dropped
               0x02, 0x81, 0x01, 0x07,               // long form, one length byte
               0x02, 0x82, 0x00, 0x02, 0x01, 0x02};  // long form, two length bytes
    std::uint32_t off = 1;
    std::uint8_t dest[4];
    ASSERT_EQ(DerReadInteger(data.data(), data.size(), &off, dest, 4), 0u);
    EXPECT_EQ(off, 4u);
    EXPECT_EQ(pktest::ToHex(dest, 4), "00000085");
    off = 5;
    ASSERT_EQ(DerReadInteger(data.data(), data.size(), &off, dest, 4), 0u);
    EXPECT_EQ(off, 8u);
    EXPECT_EQ(pktest::ToHex(dest, 4), "00000007");
    off = 9;
    ASSERT_EQ(DerReadInteger(data.data(), data.size(), &off, dest, 4), 0u);
    EXPECT_EQ(off, 14u);
    EXPECT_EQ(pktest::ToHex(dest, 4), "00000102");
    // Contents that run past the data.
    off = 9;
    EXPECT_EQ(DerReadInteger(data.data(), data.size() - 1, &off, dest, 4), DER_ERR_BAD_DATA);
    // A value longer than the fixed length.
    off = 9;
    EXPECT_EQ(DerReadInteger(data.data(), data.size(), &off, dest, 1), DER_ERR_BAD_DATA);
}
