// Digests (SM3 with and without the SM2 Z value, SHA-1/256/384/512, MD5)
// and MACs, against OpenSSL.
#include <cstring>

#include <openssl/bn.h>
#include <openssl/ec.h>
#include <openssl/obj_mac.h>

#include "skf_env.h"

namespace skfcip {
namespace {

// One row per algorithm: the SKF algorithm ID, the OpenSSL digest name that gives the expected
// value, the digest length in bytes, and the status for a short one-call buffer.
struct DigestCase {
    ULONG alg;
    const char* ossl;
    ULONG len;
    ULONG shortCode;  // SKF_Digest's answer to a buffer one byte short
};

// Only SM3 answers a one-call buffer one byte short with SAR_BUFFER_TOO_SMALL. SHA-1, SHA-256,
// SHA-384, SHA-512 and MD5 answer with SAR_INDATALENERR.
const DigestCase kDigests[] = {
    {SGD_SM3, "SM3", 32, SAR_BUFFER_TOO_SMALL},   {SGD_SHA1, "SHA1", 20, SAR_INDATALENERR},
    {SGD_SHA256, "SHA256", 32, SAR_INDATALENERR}, {SGD_SHA384, "SHA384", 48, SAR_INDATALENERR},
    {SGD_SHA512, "SHA512", 64, SAR_INDATALENERR}, {SGD_MD5, "MD5", 16, SAR_INDATALENERR},
};

using DigestTest = SkfTest;

// Each algorithm hashes the same 1000 pattern bytes twice, once with SKF_Digest and once streamed,
// and both results must equal OpenSSL's. The one-call part reuses a single handle for the size
// query, the short-buffer attempt and the real call, so neither of the first two may finish the
// handle.
TEST_F(DigestTest, AllSixMatchOpenSslWithTheirLengthRules) {
    const Bytes data = Pattern(1000, 5);
    for (const DigestCase& c : kDigests) {
        SCOPED_TRACE(c.ossl);
        const Bytes expect = OsslDigest(c.ossl, data);
        // One call, after a size query and a buffer one byte short.
        HANDLE h = nullptr;
        ASSERT_EQ(skf->SKF_DigestInit(dev, c.alg, nullptr, nullptr, 0, &h), SAR_OK);
        ULONG n = 0;
        // A null output buffer is a size query: SAR_OK, n set to the digest length, and the handle
        // stays open for the next SKF_Digest.
        ASSERT_EQ(skf->SKF_Digest(h, const_cast<BYTE*>(data.data()), 1000, nullptr, &n), SAR_OK);
        EXPECT_EQ(n, c.len);
        Bytes out(c.len);
        n = c.len - 1;
        EXPECT_EQ(skf->SKF_Digest(h, const_cast<BYTE*>(data.data()), 1000, out.data(), &n),
                  c.shortCode);
        // The refused call must leave n at the short value, len - 1, rather than write the needed
        // size back.
        EXPECT_EQ(n, c.len - 1);
        n = c.len;
        ASSERT_EQ(skf->SKF_Digest(h, const_cast<BYTE*>(data.data()), 1000, out.data(), &n), SAR_OK);
        EXPECT_EQ(Hex(out), Hex(expect));
        EXPECT_EQ(skf->SKF_CloseHandle(h), SAR_OK);

        // Streamed; the final step's short buffer is SAR_INDATALENERR for every algorithm.
        ASSERT_EQ(skf->SKF_DigestInit(dev, c.alg, nullptr, nullptr, 0, &h), SAR_OK);
        // The 1000 bytes go in as 333, 333, 333 and a last piece of 1, so the final update is not
        // a whole piece.
        for (std::size_t off = 0; off < data.size(); off += 333) {
            const ULONG len = static_cast<ULONG>(std::min<std::size_t>(333, data.size() - off));
            ASSERT_EQ(skf->SKF_DigestUpdate(h, const_cast<BYTE*>(data.data() + off), len), SAR_OK);
        }
        n = 0;
        ASSERT_EQ(skf->SKF_DigestFinal(h, nullptr, &n), SAR_OK);
        EXPECT_EQ(n, c.len);
        n = c.len - 1;
        // Here SM3 also gives SAR_INDATALENERR, unlike its one-call answer in the table.
        EXPECT_EQ(skf->SKF_DigestFinal(h, out.data(), &n), SAR_INDATALENERR);
        n = c.len;
        ASSERT_EQ(skf->SKF_DigestFinal(h, out.data(), &n), SAR_OK);
        EXPECT_EQ(Hex(out), Hex(expect));
        EXPECT_EQ(skf->SKF_CloseHandle(h), SAR_OK);
    }
}

// Z = SM3(ENTL || ID || a || b || xG || yG || xA || yA) of GB/T 32918.2.
Bytes ZValue(const Bytes& id, const Bytes& x, const Bytes& y) {
    // The curve parameters come from OpenSSL's SM2 group. x and y are appended exactly as given,
    // so the caller must pass 32-byte big-endian coordinates.
    EC_GROUP* g = EC_GROUP_new_by_curve_name(NID_sm2);
    BIGNUM *p = BN_new(), *a = BN_new(), *b = BN_new(), *gx = BN_new(), *gy = BN_new();
    EC_GROUP_get_curve(g, p, a, b, nullptr);
    EC_POINT_get_affine_coordinates(g, EC_GROUP_get0_generator(g), gx, gy, nullptr);
    Bytes m;
    // ENTL is the ID length in bits, written as two big-endian bytes. For a 16-byte ID that is
    // 128, so the bytes are 0x00 and 0x80.
    const unsigned bits = static_cast<unsigned>(id.size() * 8);
    m.push_back(static_cast<uint8_t>(bits >> 8));
    m.push_back(static_cast<uint8_t>(bits));
    m.insert(m.end(), id.begin(), id.end());
    // BN_bn2binpad left-pads each value with zeros to exactly 32 bytes, so a parameter with
    // leading zero bytes still takes its full field.
    for (BIGNUM* v : {a, b, gx, gy}) {
        Bytes f(32);
        BN_bn2binpad(v, f.data(), 32);
        m.insert(m.end(), f.begin(), f.end());
    }
    m.insert(m.end(), x.begin(), x.end());
    m.insert(m.end(), y.begin(), y.end());
    for (BIGNUM* v : {p, a, b, gx, gy}) BN_free(v);
    EC_GROUP_free(g);
    return OsslDigest("SM3", m);
}

TEST_F(DigestTest, Sm3WithTheSignersZValue) {
    // A point of the curve: the generator's double, as a public key.
    EC_GROUP* g = EC_GROUP_new_by_curve_name(NID_sm2);
    EC_POINT* q = EC_POINT_new(g);
    BIGNUM* two = BN_new();
    BN_set_word(two, 2);
    // The generator scalar is 2 and no other point is given, so q = 2G, which is a valid curve
    // point other than G.
    EC_POINT_mul(g, q, two, nullptr, nullptr, nullptr);
    BIGNUM *x = BN_new(), *y = BN_new();
    EC_POINT_get_affine_coordinates(g, q, x, y, nullptr);
    Bytes qx(32), qy(32);
    BN_bn2binpad(x, qx.data(), 32);
    BN_bn2binpad(y, qy.data(), 32);
    BN_free(x), BN_free(y), BN_free(two);
    EC_POINT_free(q);
    EC_GROUP_free(g);

    ECCPUBLICKEYBLOB pub{};
    pub.BitLen = 256;
    // The blob's coordinate fields are 64 bytes wide, and the 32-byte coordinates go right-aligned
    // in their upper halves.
    std::memcpy(pub.XCoordinate + 32, qx.data(), 32);
    std::memcpy(pub.YCoordinate + 32, qy.data(), 32);
    // The leading 32 bytes of each field are not part of the key.
    std::memset(pub.XCoordinate, 0xEE, 32);
    Bytes id = {'1', '2', '3', '4', '5', '6', '7', '8', '1', '2', '3', '4', '5', '6', '7', '8'};
    const Bytes msg = Pattern(77);
    // The expected SM3 input is Z followed by the message, so the reference is SM3(Z || msg).
    Bytes zm = ZValue(id, qx, qy);
    zm.insert(zm.end(), msg.begin(), msg.end());

    HANDLE h = nullptr;
    // A key, an ID and an ID length of 16 make the SM3 handle prepend Z to the data it hashes.
    ASSERT_EQ(skf->SKF_DigestInit(dev, SGD_SM3, &pub, id.data(), 16, &h), SAR_OK);
    Bytes out(32);
    ULONG n = 32;
    ASSERT_EQ(skf->SKF_Digest(h, const_cast<BYTE*>(msg.data()), 77, out.data(), &n), SAR_OK);
    EXPECT_EQ(Hex(out), Hex(OsslDigest("SM3", zm)));
    skf->SKF_CloseHandle(h);

    // SHA-256 ignores key and ID; SM3 with no ID length is plain SM3, even
    // without a key.
    ASSERT_EQ(skf->SKF_DigestInit(dev, SGD_SHA256, &pub, id.data(), 16, &h), SAR_OK);
    // n is still 32 from the SM3 call, which is exactly SHA-256's length.
    ASSERT_EQ(skf->SKF_Digest(h, const_cast<BYTE*>(msg.data()), 77, out.data(), &n), SAR_OK);
    EXPECT_EQ(Hex(out), Hex(OsslDigest("SHA256", msg)));
    skf->SKF_CloseHandle(h);
    // With an ID length of 0, the null key and the ID pointer do not matter, and the result is
    // plain SM3.
    ASSERT_EQ(skf->SKF_DigestInit(dev, SGD_SM3, nullptr, id.data(), 0, &h), SAR_OK);
    const Bytes abc = {'a', 'b', 'c'};
    ASSERT_EQ(skf->SKF_Digest(h, const_cast<BYTE*>(abc.data()), 3, out.data(), &n), SAR_OK);
    // This is checked against a fixed hex constant instead of OpenSSL's output.
    EXPECT_EQ(Hex(out), "66C7F0F462EEEDD9D1F2D46BDC10E4E24167C4875CF2F7A2297DA02B8F4BA8E0");
    skf->SKF_CloseHandle(h);

    // The checks.
    HANDLE none = nullptr;
    // SM3 with a nonzero ID length needs both the key and the ID. A missing key is refused here,
    // and a missing ID on the next line.
    EXPECT_EQ(skf->SKF_DigestInit(dev, SGD_SM3, nullptr, id.data(), 16, &none),
              SAR_INVALIDPARAMERR);
    EXPECT_EQ(skf->SKF_DigestInit(dev, SGD_SM3, &pub, nullptr, 16, &none), SAR_INVALIDPARAMERR);
    // 3, 64 and 0x400 are refused as algorithm IDs.
    for (ULONG bad : {3u, 64u, 0x400u})
        EXPECT_EQ(skf->SKF_DigestInit(dev, bad, nullptr, nullptr, 0, &none), SAR_INVALIDPARAMERR);
    // None of the refused inits writes a handle to the output.
    EXPECT_EQ(none, nullptr);
    ASSERT_EQ(skf->SKF_DigestInit(dev, SGD_SM3, nullptr, nullptr, 0, &h), SAR_OK);
    // Zero-length data is refused by both SKF_DigestUpdate and one-call SKF_Digest. A device
    // handle passed as a digest handle gives SAR_INVALIDHANDLEERR.
    EXPECT_EQ(skf->SKF_DigestUpdate(h, out.data(), 0), SAR_INVALIDPARAMERR);
    EXPECT_EQ(skf->SKF_Digest(h, out.data(), 0, out.data(), &n), SAR_INVALIDPARAMERR);
    EXPECT_EQ(skf->SKF_DigestUpdate(dev, out.data(), 1), SAR_INVALIDHANDLEERR);
    skf->SKF_CloseHandle(h);
}

class MacTest : public SkfTest {
protected:
    // The key is copied into a zeroed 32-byte buffer, so SKF_SetSymmKey can read 32 bytes whatever
    // the key size. A 16-byte key is followed by 16 zeros.
    HANDLE Key(ULONG alg, const Bytes& key) {
        Bytes room(32, 0);
        std::memcpy(room.data(), key.data(), key.size());
        HANDLE h = nullptr;
        EXPECT_EQ(skf->SKF_SetSymmKey(dev, room.data(), alg, &h), SAR_OK);
        return h;
    }
    // Computes a MAC in one call on a fresh MAC handle. The status goes to *rv, and any failure
    // returns empty bytes. The parameter is copied because SKF_MacInit takes a non-const pointer.
    // The MAC handle is closed once SKF_MacInit has succeeded.
    Bytes Mac(HANDLE key, const BLOCKCIPHERPARAM& p, const Bytes& data, ULONG* rv) {
        BLOCKCIPHERPARAM param = p;
        HANDLE m = nullptr;
        *rv = skf->SKF_MacInit(key, &param, &m);
        if (*rv != SAR_OK) return {};
        Bytes out(16);
        ULONG n = 16;
        *rv = skf->SKF_Mac(m, const_cast<BYTE*>(data.data()), static_cast<ULONG>(data.size()),
                           out.data(), &n);
        skf->SKF_CloseHandle(m);
        return *rv == SAR_OK ? out : Bytes();
    }
    // The caller must pass at least 16 bytes.
    static Bytes Tail16(const Bytes& b) { return Bytes(b.end() - 16, b.end()); }
};

// The MAC is the last 16 bytes of the CBC cipher text of the (padded) data:
// two blocks for DES and triple DES.
TEST_F(MacTest, LastSixteenBytesOfCbcCipherText) {
    struct Row {
        ULONG alg;
        const char* ossl;
        std::size_t keyLen;
    } rows[] = {{SGD_SM4_MAC, "SM4-CBC", 16},        {SGD_SM4_CBC, "SM4-CBC", 16},
                {SGD_AES128_MAC, "AES-128-CBC", 16}, {SGD_AES256_CBC, "AES-256-CBC", 32},
                {SGD_DES3_MAC, "DES-EDE-CBC", 16},   {SGD_DES3_3KEY_MAC, "DES-EDE3-CBC", 24},
                {SGD_DES_MAC, "DES-CBC", 8}};
    const Bytes iv = Pattern(16, 2);
    for (const Row& r : rows) {
        if (!OsslHas(r.ossl)) continue;
        const Bytes key = Pattern(r.keyLen, 8);
        // DES and triple-DES MAC IDs use 8-byte blocks, and every other row uses 16. The
        // SGD_SM4_CBC and SGD_AES256_CBC rows check that CBC key IDs also serve for MACs.
        const std::size_t block =
            r.alg == SGD_DES3_MAC || r.alg == SGD_DES3_3KEY_MAC || r.alg == SGD_DES_MAC ? 8 : 16;
        // OpenSSL gets only the first block's worth of the 16-byte IV, while SKF gets all 16. With
        // 8-byte ciphers the library must therefore use only the first 8 IV bytes.
        const Bytes ivUsed(iv.begin(), iv.begin() + long(block));
        HANDLE k = Key(r.alg, key);
        for (std::size_t len : {std::size_t(16), std::size_t(100), std::size_t(300)}) {
            for (ULONG pad : {0u, 1u}) {
                // Unpadded data must be whole blocks. 100 and 300 leave remainders of 4 and 12 for
                // 16-byte blocks, and 4 and 4 for 8-byte blocks, so only length 16 runs without
                // padding.
                if (!pad && len % block) continue;
                SCOPED_TRACE(testing::Message() << r.ossl << " len " << len << " pad " << pad);
                const Bytes data = Pattern(len, 3);
                ULONG rv = 0;
                const Bytes one = Mac(k, Param(iv, pad), data, &rv);
                ASSERT_EQ(rv, SAR_OK);
                EXPECT_EQ(Hex(one), Hex(Tail16(Ossl(r.ossl, key, ivUsed, pad != 0, data))));

                // Streamed in uneven pieces gives the same MAC.
                BLOCKCIPHERPARAM p = Param(iv, pad);
                HANDLE m = nullptr;
                ASSERT_EQ(skf->SKF_MacInit(k, &p, &m), SAR_OK);
                // The pieces are 37 bytes: 16 goes in as one piece, 100 as 37+37+26, and 300 as
                // eight 37s and a 4.
                for (std::size_t off = 0; off < len; off += 37)
                    ASSERT_EQ(skf->SKF_MacUpdate(
                                  m, const_cast<BYTE*>(data.data() + off),
                                  static_cast<ULONG>(std::min<std::size_t>(37, len - off))),
                              SAR_OK);
                Bytes out(16);
                ULONG n = 0;
                ASSERT_EQ(skf->SKF_MacFinal(m, nullptr, &n), SAR_OK);
                EXPECT_EQ(n, 16u);
                n = 15;
                // Unlike SKF_Digest's short buffer, this writes the needed 16 back to n, so the
                // next call can reuse n as it is.
                EXPECT_EQ(skf->SKF_MacFinal(m, out.data(), &n), SAR_BUFFER_TOO_SMALL);
                EXPECT_EQ(n, 16u);
                ASSERT_EQ(skf->SKF_MacFinal(m, out.data(), &n), SAR_OK);
                EXPECT_EQ(Hex(out), Hex(one));
                // A MAC handle computes one MAC.
                EXPECT_EQ(skf->SKF_MacFinal(m, out.data(), &n), SAR_FAIL);
                EXPECT_EQ(skf->SKF_CloseHandle(m), SAR_OK);
            }
        }
        skf->SKF_CloseHandle(k);
    }
}

TEST_F(MacTest, LimitsAndShortCipherText) {
    const Bytes key = Pattern(16, 1);
    HANDLE k = Key(SGD_SM4_MAC, key);
    ULONG rv = 0;
    // SM4, zero IV, padding, 16 bytes: the MAC is the padding block's cipher text.
    const Bytes data = Pattern(16);
    const Bytes zero(16, 0);
    // With padding, the 16 bytes become 32, so the MAC is the second cipher block. Without
    // padding, on the next line, the single 16-byte cipher text is the whole MAC.
    EXPECT_EQ(Hex(Mac(k, Param(zero, 1), data, &rv)),
              Hex(Tail16(Ossl("SM4-CBC", key, zero, true, data))));
    EXPECT_EQ(Hex(Mac(k, Param(zero, 0), data, &rv)), Hex(Ossl("SM4-CBC", key, zero, false, data)));
    // One call carries at most 1024 bytes of cipher text.
    Mac(k, Param(zero, 1), Pattern(1023), &rv);
    EXPECT_EQ(rv, SAR_OK);
    Mac(k, Param(zero, 1), Pattern(1024), &rv);
    EXPECT_EQ(rv, SAR_BUFFER_TOO_SMALL);
    skf->SKF_CloseHandle(k);

    // DES over a single block has only 8 bytes of cipher text: no MAC.
    HANDLE des = Key(SGD_DES_MAC, Pattern(8));
    // 8 unpadded bytes give only 8 bytes of cipher text, fewer than the 16 a MAC takes.
    Mac(des, Param(zero, 0), Pattern(8), &rv);
    EXPECT_EQ(rv, SAR_INDATALENERR);
    skf->SKF_CloseHandle(des);

    // The MAC handle has its own copy: the key may be used meanwhile.
    HANDLE aes = Key(SGD_AES128_CBC, key);
    BLOCKCIPHERPARAM p = Param(zero, 0);
    HANDLE m = nullptr;
    ASSERT_EQ(skf->SKF_MacInit(aes, &p, &m), SAR_OK);
    ASSERT_EQ(skf->SKF_MacUpdate(m, const_cast<BYTE*>(data.data()), 16), SAR_OK);
    // Encryption is set up on the same key, with another IV and padding, between the two MAC
    // updates. The final check proves the MAC still uses a zero IV and its own CBC chain over all
    // 32 bytes.
    ASSERT_EQ(skf->SKF_EncryptInit(aes, Param(Pattern(16, 9), 1)), SAR_OK);
    Bytes scratch(64);
    ULONG n = ULONG(scratch.size());
    ASSERT_EQ(skf->SKF_Encrypt(aes, const_cast<BYTE*>(data.data()), 16, scratch.data(), &n),
              SAR_OK);
    ASSERT_EQ(skf->SKF_MacUpdate(m, const_cast<BYTE*>(data.data()), 16), SAR_OK);
    Bytes out(16);
    n = 16;
    ASSERT_EQ(skf->SKF_MacFinal(m, out.data(), &n), SAR_OK);
    Bytes twice(data);
    twice.insert(twice.end(), data.begin(), data.end());
    EXPECT_EQ(Hex(out), Hex(Tail16(Ossl("AES-128-CBC", key, zero, false, twice))));
    // The checks.
    EXPECT_EQ(skf->SKF_MacInit(aes, nullptr, &m), SAR_INVALIDPARAMERR);
    // A MAC handle is refused where a key is needed, and the next line refuses a key handle where
    // a MAC handle is needed.
    EXPECT_EQ(skf->SKF_MacInit(m, &p, &m), SAR_INVALIDHANDLEERR);
    EXPECT_EQ(skf->SKF_MacUpdate(aes, out.data(), 16), SAR_INVALIDHANDLEERR);
    // Zero length gives SAR_INVALIDPARAMERR even on this already finished handle, as does a null
    // length pointer on the next line.
    EXPECT_EQ(skf->SKF_Mac(m, out.data(), 0, out.data(), &n), SAR_INVALIDPARAMERR);
    EXPECT_EQ(skf->SKF_MacFinal(m, out.data(), nullptr), SAR_INVALIDPARAMERR);
    skf->SKF_CloseHandle(m);
    skf->SKF_CloseHandle(aes);
}

}  // namespace
}  // namespace skfcip
