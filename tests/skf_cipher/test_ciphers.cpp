// Session keys set in the clear, block encryption and decryption in the
// library (DES, triple DES, AES) and on the simulated token (SM1, SSF33,
// SM4), one call and streamed, with and without padding; OpenSSL is the
// oracle wherever it knows the algorithm.
#include <cstring>

#include "skf_env.h"

namespace skfcip {
namespace {

struct CipherCase {
    ULONG alg;
    const char* ossl;  // OpenSSL name, or null for the token's stand-ins
    std::size_t keyLen;
    std::size_t block;
    bool cbc;
};

// Two-key triple DES is K1 K2 K1: OpenSSL's DES-EDE; three-key DES-EDE3.
const CipherCase kCases[] = {
    {SGD_DES_ECB, "DES-ECB", 8, 8, false},
    {SGD_DES_ECB_ALT, "DES-ECB", 8, 8, false},
    {SGD_DES_CBC, "DES-CBC", 8, 8, true},
    {SGD_DES3_ECB, "DES-EDE-ECB", 16, 8, false},
    {SGD_DES3_CBC, "DES-EDE-CBC", 16, 8, true},
    {SGD_DES3_3KEY_ECB, "DES-EDE3-ECB", 24, 8, false},
    {SGD_DES3_3KEY_CBC, "DES-EDE3-CBC", 24, 8, true},
    {SGD_AES128_ECB, "AES-128-ECB", 16, 16, false},
    {SGD_AES128_CBC, "AES-128-CBC", 16, 16, true},
    {SGD_AES192_ECB, "AES-192-ECB", 24, 16, false},
    {SGD_AES192_CBC, "AES-192-CBC", 24, 16, true},
    {SGD_AES256_ECB, "AES-256-ECB", 32, 16, false},
    {SGD_AES256_CBC, "AES-256-CBC", 32, 16, true},
    {SGD_SM4_ECB, "SM4-ECB", 16, 16, false},
    {SGD_SM4_CBC, "SM4-CBC", 16, 16, true},
    {SGD_SM1_ECB, nullptr, 16, 16, false},
    {SGD_SM1_CBC, nullptr, 16, 16, true},
    {SGD_SSF33_ECB, nullptr, 16, 16, false},
    {SGD_SSF33_CBC, nullptr, 16, 16, true},
};

class CipherTest : public SkfTest {
protected:
    HANDLE SetKey(ULONG alg, const Bytes& key) {
        Bytes room(32, 0);
        std::memcpy(room.data(), key.data(), key.size());
        HANDLE h = nullptr;
        EXPECT_EQ(skf->SKF_SetSymmKey(dev, room.data(), alg, &h), SAR_OK);
        return h;
    }
};

// Every algorithm, every way through: one call and streamed in uneven
// pieces, padded and not, against OpenSSL and back.
TEST_F(CipherTest, RoundTripsMatchOpenSsl) {
    for (const CipherCase& c : kCases) {
        const Bytes key = Pattern(c.keyLen, static_cast<uint8_t>(c.alg));
        const Bytes iv = Pattern(16, 7);
        HANDLE h = SetKey(c.alg, key);
        ASSERT_NE(h, nullptr);
        const bool oracle = c.ossl != nullptr && OsslHas(c.ossl);
        for (ULONG pad : {0u, 1u}) {
            // 300 bytes cross the token's 128-byte pieces; unpadded data must
            // fill whole blocks.
            for (std::size_t len :
                 {c.block, std::size_t(300) - 300 % c.block + (pad ? 5 : 0), std::size_t(37)}) {
                if (!pad && len % c.block) continue;
                SCOPED_TRACE(testing::Message() << std::hex << "alg " << c.alg << std::dec
                                                << " pad " << pad << " len " << len);
                const Bytes data = Pattern(len, static_cast<uint8_t>(len));
                const Bytes ivUsed = c.cbc ? Bytes(iv.begin(), iv.begin() + c.block) : Bytes();
                ULONG rv = 0;
                ASSERT_EQ(skf->SKF_EncryptInit(h, Param(iv, pad)), SAR_OK);
                const Bytes one = EncryptOneCall(skf, h, data, &rv);
                ASSERT_EQ(rv, SAR_OK);
                ASSERT_EQ(skf->SKF_EncryptInit(h, Param(iv, pad)), SAR_OK);
                const Bytes streamed = EncryptStreamed(skf, h, data, {1, 17, 130, 3}, &rv);
                ASSERT_EQ(rv, SAR_OK);
                EXPECT_EQ(Hex(one), Hex(streamed));
                EXPECT_EQ(one.size(), pad ? (len / c.block + 1) * c.block : len);
                if (oracle)
                    EXPECT_EQ(Hex(one), Hex(Ossl(c.ossl, key, ivUsed, pad != 0, data)));
                else
                    EXPECT_NE(Hex(Bytes(one.begin(), one.begin() + long(len - len % 16))),
                              Hex(Bytes(data.begin(), data.begin() + long(len - len % 16))));

                ASSERT_EQ(skf->SKF_DecryptInit(h, Param(iv, pad)), SAR_OK);
                EXPECT_EQ(Hex(DecryptOneCall(skf, h, one, &rv)), Hex(data));
                EXPECT_EQ(rv, SAR_OK);
                ASSERT_EQ(skf->SKF_DecryptInit(h, Param(iv, pad)), SAR_OK);
                EXPECT_EQ(Hex(DecryptStreamed(skf, h, one, {5, 128, 16, 1}, &rv)), Hex(data));
                EXPECT_EQ(rv, SAR_OK);
            }
        }
        EXPECT_EQ(skf->SKF_CloseHandle(h), SAR_OK);
    }
}

// The streaming rules: what update and final hand out and hold back.
TEST_F(CipherTest, StreamingHoldsBackAndPads) {
    const Bytes key = Pattern(16, 3);
    HANDLE h = SetKey(SGD_SM4_ECB, key);
    const Bytes data = Pattern(20);
    Bytes out(64);
    ULONG n = 0;

    // Padding on, 20 bytes: update gives 16 and keeps 4; final one block of
    // the 4 bytes and twelve bytes 0x0C.
    ASSERT_EQ(skf->SKF_EncryptInit(h, Param({}, 1)), SAR_OK);
    n = ULONG(out.size());
    ASSERT_EQ(skf->SKF_EncryptUpdate(h, const_cast<BYTE*>(data.data()), 20, out.data(), &n),
              SAR_OK);
    EXPECT_EQ(n, 16u);
    n = 0;
    ASSERT_EQ(skf->SKF_EncryptFinal(h, nullptr, &n), SAR_OK);
    EXPECT_EQ(n, 16u);
    n = 15;
    EXPECT_EQ(skf->SKF_EncryptFinal(h, out.data() + 16, &n), SAR_BUFFER_TOO_SMALL);
    EXPECT_EQ(n, 16u);
    ASSERT_EQ(skf->SKF_EncryptFinal(h, out.data() + 16, &n), SAR_OK);
    Bytes padded(data);
    padded.insert(padded.end(), 12, 0x0C);
    EXPECT_EQ(Hex(Bytes(out.begin(), out.begin() + 32)),
              Hex(Ossl("SM4-ECB", key, {}, false, padded)));

    // Padding off: update gives 16, final refuses the 4 left over; the one
    // call refuses the same data.
    ASSERT_EQ(skf->SKF_EncryptInit(h, Param({}, 0)), SAR_OK);
    n = ULONG(out.size());
    ASSERT_EQ(skf->SKF_EncryptUpdate(h, const_cast<BYTE*>(data.data()), 20, out.data(), &n),
              SAR_OK);
    EXPECT_EQ(n, 16u);
    n = ULONG(out.size());
    EXPECT_EQ(skf->SKF_EncryptFinal(h, out.data(), &n), SAR_INDATALENERR);
    ASSERT_EQ(skf->SKF_EncryptInit(h, Param({}, 0)), SAR_OK);
    n = ULONG(out.size());
    EXPECT_EQ(skf->SKF_Encrypt(h, const_cast<BYTE*>(data.data()), 20, out.data(), &n), SAR_FAIL);

    // A too small update buffer consumes nothing and names the length.
    ASSERT_EQ(skf->SKF_EncryptInit(h, Param({}, 1)), SAR_OK);
    n = 15;
    EXPECT_EQ(skf->SKF_EncryptUpdate(h, const_cast<BYTE*>(data.data()), 20, out.data(), &n),
              SAR_BUFFER_TOO_SMALL);
    EXPECT_EQ(n, 16u);
    n = ULONG(out.size());
    ASSERT_EQ(skf->SKF_EncryptUpdate(h, const_cast<BYTE*>(data.data()), 20, out.data(), &n),
              SAR_OK);
    EXPECT_EQ(n, 16u);

    // Decryption with padding keeps the last whole block for the final step.
    const Bytes plain = Pattern(128, 9);
    const Bytes ct = Ossl("SM4-ECB", key, {}, false, plain);
    ASSERT_EQ(skf->SKF_DecryptInit(h, Param({}, 1)), SAR_OK);
    n = 0;
    ASSERT_EQ(skf->SKF_DecryptUpdate(h, const_cast<BYTE*>(ct.data()), 128, nullptr, &n), SAR_OK);
    EXPECT_EQ(n, 112u);
    EXPECT_EQ(skf->SKF_CloseHandle(h), SAR_OK);
}

// Size queries of the one-call functions and their too-small answers.
TEST_F(CipherTest, OneCallSizes) {
    struct Row {
        ULONG alg;
        ULONG pad;
        ULONG len;
        ULONG expect;
    } rows[] = {{SGD_SM4_ECB, 1, 32, 48},
                {SGD_SM4_ECB, 0, 32, 32},
                {SGD_DES_ECB, 1, 32, 40},
                {SGD_AES128_CBC, 1, 31, 32}};
    for (const Row& r : rows) {
        HANDLE h = SetKey(r.alg, Pattern(32));
        ASSERT_EQ(skf->SKF_EncryptInit(h, Param({}, r.pad)), SAR_OK);
        const Bytes data = Pattern(r.len);
        ULONG n = 0;
        EXPECT_EQ(skf->SKF_Encrypt(h, const_cast<BYTE*>(data.data()), r.len, nullptr, &n), SAR_OK);
        EXPECT_EQ(n, r.expect) << std::hex << r.alg;
        // Decryption answers the input length, whatever the padding.
        ASSERT_EQ(skf->SKF_DecryptInit(h, Param({}, r.pad)), SAR_OK);
        Bytes in(48);
        n = 0;
        EXPECT_EQ(skf->SKF_Decrypt(h, in.data(), 48, nullptr, &n), SAR_OK);
        EXPECT_EQ(n, 48u);
        skf->SKF_CloseHandle(h);
    }
    // A too small one-call buffer: the length is left as it was.
    HANDLE h = SetKey(SGD_AES128_ECB, Pattern(16));
    ASSERT_EQ(skf->SKF_EncryptInit(h, Param({}, 1)), SAR_OK);
    const Bytes data = Pattern(16);
    Bytes out(31);
    ULONG n = 31;
    EXPECT_EQ(skf->SKF_Encrypt(h, const_cast<BYTE*>(data.data()), 16, out.data(), &n),
              SAR_BUFFER_TOO_SMALL);
    EXPECT_EQ(n, 31u);
    skf->SKF_CloseHandle(h);
}

// Padding removal: a count of 0, one above the block, or a final step with
// nothing held back is refused.
TEST_F(CipherTest, BadPaddingRefused) {
    const Bytes key = Pattern(16, 4);
    HANDLE h = SetKey(SGD_SM4_ECB, key);
    for (uint8_t last : {uint8_t(0x00), uint8_t(0x11), uint8_t(0xFF)}) {
        Bytes block = Pattern(16);
        block[15] = last;
        const Bytes ct = Ossl("SM4-ECB", key, {}, false, block);
        ASSERT_EQ(skf->SKF_DecryptInit(h, Param({}, 1)), SAR_OK);
        Bytes out(32);
        ULONG n = ULONG(out.size());
        ASSERT_EQ(skf->SKF_DecryptUpdate(h, const_cast<BYTE*>(ct.data()), 16, out.data(), &n),
                  SAR_OK);
        EXPECT_EQ(n, 0u);
        n = ULONG(out.size());
        EXPECT_EQ(skf->SKF_DecryptFinal(h, out.data(), &n), SAR_INDATAERR) << int(last);
        ASSERT_EQ(skf->SKF_DecryptInit(h, Param({}, 1)), SAR_OK);
        n = ULONG(out.size());
        EXPECT_EQ(skf->SKF_Decrypt(h, const_cast<BYTE*>(ct.data()), 16, out.data(), &n),
                  SAR_INDATALENERR);
    }
    // A whole padding block decrypts to nothing.
    Bytes full(16, 0x10);
    const Bytes ct = Ossl("SM4-ECB", key, {}, false, full);
    ASSERT_EQ(skf->SKF_DecryptInit(h, Param({}, 1)), SAR_OK);
    Bytes out(32);
    ULONG n = ULONG(out.size());
    EXPECT_EQ(skf->SKF_Decrypt(h, const_cast<BYTE*>(ct.data()), 16, out.data(), &n), SAR_OK);
    EXPECT_EQ(n, 0u);
    // Nothing held back at the final step.
    ASSERT_EQ(skf->SKF_DecryptInit(h, Param({}, 1)), SAR_OK);
    n = ULONG(out.size());
    EXPECT_EQ(skf->SKF_DecryptFinal(h, out.data(), &n), SAR_INDATALENERR);
    skf->SKF_CloseHandle(h);
}

// Identifiers, directions and keys that cannot run.
TEST_F(CipherTest, RefusedOperations) {
    const Bytes data = Pattern(32);
    Bytes out(64);
    ULONG n = ULONG(out.size());
    // An identifier no cipher knows makes a key that refuses initialisation.
    HANDLE unknown = SetKey(5, Pattern(16));
    ASSERT_NE(unknown, nullptr);
    EXPECT_EQ(skf->SKF_EncryptInit(unknown, Param({}, 0)), SAR_NOTSUPPORTYETERR);
    EXPECT_EQ(skf->SKF_DecryptInit(unknown, Param({}, 0)), SAR_NOTSUPPORTYETERR);
    // The token MAC identifiers encrypt only.
    HANDLE mac = SetKey(SGD_SM4_MAC, Pattern(16));
    EXPECT_EQ(skf->SKF_DecryptInit(mac, Param({}, 0)), SAR_NOTSUPPORTYETERR);
    EXPECT_EQ(skf->SKF_EncryptInit(mac, Param({}, 0)), SAR_OK);
    // Never initialised, or initialised for the other direction: refused,
    // for host and token ciphers alike.
    for (ULONG alg : {SGD_AES128_ECB, SGD_SM4_ECB}) {
        HANDLE h = SetKey(alg, Pattern(16));
        n = ULONG(out.size());
        EXPECT_EQ(skf->SKF_EncryptUpdate(h, const_cast<BYTE*>(data.data()), 32, out.data(), &n),
                  SAR_FAIL);
        ASSERT_EQ(skf->SKF_EncryptInit(h, Param({}, 0)), SAR_OK);
        n = ULONG(out.size());
        EXPECT_EQ(skf->SKF_DecryptUpdate(h, const_cast<BYTE*>(data.data()), 32, out.data(), &n),
                  SAR_FAIL);
        skf->SKF_CloseHandle(h);
    }
    skf->SKF_CloseHandle(unknown);
    skf->SKF_CloseHandle(mac);
}

// The checks of the validation layer, in their order.
TEST_F(CipherTest, ArgumentChecks) {
    Bytes key = Pattern(16);
    HANDLE h = SetKey(SGD_SM4_ECB, key);
    Bytes data = Pattern(16);
    Bytes out(32);
    ULONG n = ULONG(out.size());
    HANDLE other = nullptr;
    EXPECT_EQ(skf->SKF_SetSymmKey(dev, nullptr, SGD_SM4_ECB, &other), SAR_INVALIDPARAMERR);
    EXPECT_EQ(skf->SKF_SetSymmKey(dev, key.data(), SGD_SM4_ECB, nullptr), SAR_INVALIDPARAMERR);
    EXPECT_EQ(skf->SKF_SetSymmKey(h, key.data(), SGD_SM4_ECB, &other), SAR_INVALIDHANDLEERR);
    EXPECT_EQ(other, nullptr);
    EXPECT_EQ(skf->SKF_EncryptInit(nullptr, Param({}, 0)), SAR_INVALIDHANDLEERR);
    EXPECT_EQ(skf->SKF_EncryptInit(dev, Param({}, 0)), SAR_INVALIDHANDLEERR);
    ASSERT_EQ(skf->SKF_EncryptInit(h, Param({}, 0)), SAR_OK);
    EXPECT_EQ(skf->SKF_EncryptUpdate(h, data.data(), 0, out.data(), &n), SAR_INVALIDPARAMERR);
    EXPECT_EQ(skf->SKF_EncryptUpdate(h, nullptr, 16, out.data(), &n), SAR_INVALIDPARAMERR);
    EXPECT_EQ(skf->SKF_Encrypt(h, data.data(), 16, out.data(), nullptr), SAR_INVALIDPARAMERR);
    EXPECT_EQ(skf->SKF_EncryptFinal(h, out.data(), nullptr), SAR_INVALIDPARAMERR);
    EXPECT_EQ(skf->SKF_Decrypt(h, data.data(), 0, out.data(), &n), SAR_INVALIDPARAMERR);
    EXPECT_EQ(skf->SKF_DecryptFinal(h, out.data(), nullptr), SAR_INVALIDPARAMERR);
    // A MAC handle is no key handle.
    BLOCKCIPHERPARAM p = Param({}, 0);
    HANDLE macHandle = nullptr;
    ASSERT_EQ(skf->SKF_MacInit(h, &p, &macHandle), SAR_OK);
    EXPECT_EQ(skf->SKF_EncryptInit(macHandle, p), SAR_INVALIDHANDLEERR);
    EXPECT_EQ(skf->SKF_CloseHandle(macHandle), SAR_OK);
    EXPECT_EQ(skf->SKF_CloseHandle(h), SAR_OK);
    // A closed key is refused without being read.
    EXPECT_EQ(skf->SKF_EncryptInit(h, Param({}, 0)), SAR_INVALIDHANDLEERR);
}

}  // namespace
}  // namespace skfcip
