// Digests, random numbers, secret keys, ciphers and key wrapping through the
// Cryptoki functions over the real SKF library and the simulated token.
// Known-answer vectors from the standards; OpenSSL is the oracle for DES and
// triple DES.
#include <openssl/evp.h>

#include <cstring>

#include "crypto/digest_obj.h"
#include "crypto_fixture.h"
#include "slot/slot_token_obj.h"

namespace p11crypto {
namespace {

// The input of every known-answer digest below.
const Bytes kAbc = Text("abc");

// ---- Digests ----

struct DigestCase {
    CK_MECHANISM_TYPE mech;
    const char* abc;
};

// Digests of "abc" in hex. Later tests pick rows by position (0 SHA-1, 1 SHA-256, 2 SM3), so the
// order matters.
const DigestCase kDigests[] = {
    {CKM_SHA_1, "a9993e364706816aba3e25717850c26c9cd0d89d"},
    {CKM_SHA256, "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
    {CKM_SM3, "66c7f0f462eeedd9d1f2d46bdc10e4e24167c4875cf2f7a2297da02b8f4ba8e0"},
};

TEST_F(CryptoToken, DigestsOfAbcWholeAndInParts) {
    for (const DigestCase& c : kDigests) {
        SCOPED_TRACE(c.mech);
        Bytes d;
        ASSERT_EQ(DigestAll(c.mech, kAbc, &d), CKR_OK);
        EXPECT_EQ(ToHex(d), c.abc);
        // A piece of 1 feeds the three bytes in three updates, and the result must match the
        // single-part digest.
        ASSERT_EQ(DigestAll(c.mech, kAbc, &d, 1), CKR_OK);
        EXPECT_EQ(ToHex(d), c.abc);
    }
}

TEST_F(CryptoToken, DigestSizeQueryThenDigestHashesOnce) {
    CK_MECHANISM m = {CKM_SHA256, nullptr, 0};
    ASSERT_EQ(C_DigestInit(Session(), &m), CKR_OK);
    Bytes data = kAbc;
    CK_ULONG len = 0;
    // The size query leaves the digest running, so the calls that follow work on the same
    // operation.
    ASSERT_EQ(C_Digest(Session(), data.data(), data.size(), nullptr, &len), CKR_OK);
    EXPECT_EQ(len, 32u);
    Bytes out(len);
    // One byte short: the call refuses, reports the 32 needed and keeps the operation.
    len = 31;
    EXPECT_EQ(C_Digest(Session(), data.data(), data.size(), out.data(), &len),
              CKR_BUFFER_TOO_SMALL);
    EXPECT_EQ(len, 32u);
    ASSERT_EQ(C_Digest(Session(), data.data(), data.size(), out.data(), &len), CKR_OK);
    EXPECT_EQ(ToHex(out), kDigests[1].abc);
    // The digest ended.
    EXPECT_EQ(C_Digest(Session(), data.data(), data.size(), out.data(), &len),
              CKR_OPERATION_NOT_INITIALIZED);
}

TEST_F(CryptoToken, DigestFinalKeepsTheDigestUntilItHasABuffer) {
    CK_MECHANISM m = {CKM_SM3, nullptr, 0};
    ASSERT_EQ(C_DigestInit(Session(), &m), CKR_OK);
    // A second init while one runs is refused and leaves the first in place, as the updates after
    // it show.
    EXPECT_EQ(C_DigestInit(Session(), &m), CKR_OPERATION_ACTIVE);
    Bytes data = kAbc;
    ASSERT_EQ(C_DigestUpdate(Session(), data.data(), 2), CKR_OK);
    // A zero-length update is accepted and changes nothing.
    ASSERT_EQ(C_DigestUpdate(Session(), data.data() + 2, 0), CKR_OK);
    ASSERT_EQ(C_DigestUpdate(Session(), data.data() + 2, 1), CKR_OK);
    CK_ULONG len = 0;
    ASSERT_EQ(C_DigestFinal(Session(), nullptr, &len), CKR_OK);
    Bytes out(len);
    len = 8;
    // Too small a buffer keeps the digest, so the next final, with len corrected to 32, still
    // finishes it.
    EXPECT_EQ(C_DigestFinal(Session(), out.data(), &len), CKR_BUFFER_TOO_SMALL);
    EXPECT_EQ(len, 32u);
    ASSERT_EQ(C_DigestFinal(Session(), out.data(), &len), CKR_OK);
    EXPECT_EQ(ToHex(out), kDigests[2].abc);
    // After a successful final, both update and final report that no operation is running.
    EXPECT_EQ(C_DigestUpdate(Session(), data.data(), 1), CKR_OPERATION_NOT_INITIALIZED);
    EXPECT_EQ(C_DigestFinal(Session(), out.data(), &len), CKR_OPERATION_NOT_INITIALIZED);
}

TEST_F(CryptoToken, DigestMechanismsTheTokenDoesNotCompute) {
    for (CK_MECHANISM_TYPE mech : {CKM_MD5, CKM_SHA384, CKM_SHA512}) {
        CK_MECHANISM m = {mech, nullptr, 0};
        EXPECT_EQ(C_DigestInit(Session(), &m), CKR_MECHANISM_INVALID) << mech;
    }
    // Nothing became active.
    CK_MECHANISM m = {CKM_SHA_1, nullptr, 0};
    EXPECT_EQ(C_DigestInit(Session(), &m), CKR_OK);
    // A SHA-1 digest is active here, yet a null mechanism gives CKR_ARGUMENTS_BAD rather than
    // CKR_OPERATION_ACTIVE, so the argument check comes first.
    EXPECT_EQ(C_DigestInit(Session(), nullptr), CKR_ARGUMENTS_BAD);
}

TEST_F(CryptoToken, DigestObjectsCarryTheirDigestInfoPrefixes) {
    struct Row {
        CK_MECHANISM_TYPE mech;
        const char* prefix;
    };
    // The prefix hex each digest object must report; SM3 carries none, so its prefixed result is
    // the bare digest.
    const Row rows[] = {
        {CKM_MD5, "3020300c06082a864886f70d020505000410"},
        {CKM_SHA_1, "3021300906052b0e03021a05000414"},
        {CKM_SHA256, "3031300d060960864801650304020105000420"},
        {CKM_SM3, ""},
    };
    CSlotTokenObj* slot = GetP11lib()->GetSlot(Slot());
    for (const Row& r : rows) {
        std::unique_ptr<CDigest> d;
        // GenDigestObj builds an MD5 object even though the token cannot compute MD5; only its
        // Init is refused, and no hash handle is left.
        ASSERT_EQ(CP11Factory::GenDigestObj(r.mech, &d), CKR_OK);
        EXPECT_EQ(d->GetMechType(), r.mech);
        EXPECT_EQ(ToHex(Bytes(d->Prefix(), d->Prefix() + d->PrefixLen())), r.prefix);
        // The slot's device and token context are given to the object before Init.
        d->SetDevice(slot->Dev(), slot->TokenCtx());
        if (r.mech == CKM_MD5) {
            EXPECT_EQ(d->Init(), CKR_MECHANISM_INVALID);
            EXPECT_EQ(d->HashHandle(), nullptr);
            continue;
        }
        ASSERT_EQ(d->Init(), CKR_OK);
        ASSERT_EQ(d->Update(kAbc.data(), kAbc.size()), CKR_OK);
        CK_ULONG len = 0;
        // FinalWithPrefix follows the size-query-then-output pattern. Its output is the prefix
        // followed by the digest, so the expected hex is the two strings joined.
        ASSERT_EQ(d->FinalWithPrefix(nullptr, &len), CKR_OK);
        Bytes out(len);
        ASSERT_EQ(d->FinalWithPrefix(out.data(), &len), CKR_OK);
        const std::string want = std::string(r.prefix) + (r.mech == CKM_SHA_1    ? kDigests[0].abc
                                                          : r.mech == CKM_SHA256 ? kDigests[1].abc
                                                                                 : kDigests[2].abc);
        EXPECT_EQ(ToHex(out), want);
    }
    std::unique_ptr<CDigest> d;
    // Unlike MD5, SHA-384 gets no object at all.
    EXPECT_EQ(CP11Factory::GenDigestObj(CKM_SHA384, &d), CKR_MECHANISM_INVALID);
}

TEST_F(CryptoToken, DigestKeyFeedsTheKeyValue) {
    const Bytes value = Hex("009e604a6e419cd6a010ed980eea3d8a");
    const CK_OBJECT_HANDLE key = SecretKey(CKK_AES, value);
    ASSERT_NE(key, 0u);
    CK_MECHANISM m = {CKM_SHA256, nullptr, 0};
    ASSERT_EQ(C_DigestInit(Session(), &m), CKR_OK);
    // C_DigestKey feeds the key's value into the running digest, so the result must equal the
    // SHA-256 of the same 16 bytes digested directly.
    ASSERT_EQ(C_DigestKey(Session(), key), CKR_OK);
    Bytes out(32);
    CK_ULONG len = out.size();
    ASSERT_EQ(C_DigestFinal(Session(), out.data(), &len), CKR_OK);
    Bytes direct;
    ASSERT_EQ(DigestAll(CKM_SHA256, value, &direct), CKR_OK);
    EXPECT_EQ(out, direct);
    // A handle without value ends the digest.
    ASSERT_EQ(C_DigestInit(Session(), &m), CKR_OK);
    // 0x1234 is not an object of this session.
    EXPECT_EQ(C_DigestKey(Session(), 0x1234), CKR_OBJECT_HANDLE_INVALID);
    EXPECT_EQ(C_DigestFinal(Session(), out.data(), &len), CKR_OPERATION_NOT_INITIALIZED);
}

// ---- The back end's translation to SKF calls ----

TEST_F(CryptoToken, BackEndCipherSetUp) {
    // Calls the back end directly, below the Cryptoki layer, with the slot's device and token
    // context, and reads what the wrappers saw of the SKF calls.
    CSlotTokenObj* slot = GetP11lib()->GetSlot(Slot());
    CDevLib* dev = slot->Dev();
    DevTokenCtx* ctx = slot->TokenCtx();
    const Bytes key(32, 0x24);
    Bytes iv(16);
    for (std::size_t i = 0; i < iv.size(); ++i) iv[i] = static_cast<CK_BYTE>(i + 1);
    struct Row {
        CK_KEY_TYPE type;
        CK_ULONG keyLen, mode, padding;
        bool withIv;
        CK_RV want;
        unsigned long alg, ivLen, paddingType;
    };
    // Each row gives key type, key length, mode, padding and whether an IV is passed, then the
    // expected result and what SKF_SetSymmKey and SKF_EncryptInit must receive. In these rows mode
    // 1 comes without an IV and mode 2 with one, while mode 3 is refused. Padding 128 becomes
    // PaddingType 1 and 64 becomes 0. The IV length is 8 for the DES types and 16 for AES and
    // SSF33. A key length the type does not take, or a generic secret, is refused.
    const Row rows[] = {
        {CKK_DES, 8, 1, 64, false, CKR_OK, 0x801, 8, 0},
        {CKK_DES, 8, 2, 128, true, CKR_OK, 0x802, 8, 1},
        {CKK_DES2, 16, 1, 64, false, CKR_OK, 0x1001, 8, 0},
        {CKK_DES3, 24, 2, 64, true, CKR_OK, 0x2002, 8, 0},
        {CKK_AES, 16, 1, 128, false, CKR_OK, 0x4001, 16, 1},
        {CKK_AES, 24, 2, 64, true, CKR_OK, 0x8002, 16, 0},
        {CKK_AES, 32, 2, 64, true, CKR_OK, 0x10002, 16, 0},
        {CKK_SSF33, 16, 2, 64, true, CKR_OK, 0x202, 16, 0},
        {CKK_AES, 20, 1, 64, false, CKR_MECHANISM_INVALID, 0, 0, 0},
        {CKK_DES, 16, 1, 64, false, CKR_MECHANISM_INVALID, 0, 0, 0},
        {CKK_AES, 16, 3, 64, false, CKR_MECHANISM_INVALID, 0, 0, 0},
        {CKK_GENERIC_SECRET, 16, 1, 64, false, CKR_MECHANISM_INVALID, 0, 0, 0},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(testing::Message() << std::hex << r.type << " " << r.keyLen << " " << r.mode);
        // lastAlg is cleared and lastIv filled with 0xFF. A refused row then shows no SKF call,
        // and a row without an IV shows the zeros the back end wrote.
        SkfSeen::lastAlg = 0;
        std::memset(SkfSeen::lastIv, 0xFF, sizeof SkfSeen::lastIv);
        void* h = nullptr;
        ASSERT_EQ(dev->SymKeyEncInit(ctx, r.type, r.mode, r.padding, key.data(), r.keyLen,
                                     r.withIv ? iv.data() : nullptr, &h),
                  r.want);
        if (r.want != CKR_OK) {
            EXPECT_EQ(SkfSeen::lastAlg, 0u);  // refused before the SKF library
            continue;
        }
        EXPECT_EQ(SkfSeen::lastAlg, r.alg);
        EXPECT_EQ(SkfSeen::lastIvLen, r.ivLen);
        EXPECT_EQ(SkfSeen::lastPadding, r.paddingType);
        const Bytes seen(SkfSeen::lastIv, SkfSeen::lastIv + r.ivLen);
        // Without an IV, the back end must pass ivLen zero bytes.
        EXPECT_EQ(seen, r.withIv ? Bytes(iv.begin(), iv.begin() + r.ivLen) : Bytes(r.ivLen, 0));
        // Releasing the key handle keeps HandleBook balanced for the teardown check.
        dev->ReleaseHandle(h);
    }
    // Keys held on the token are not offered.
    void* h = nullptr;
    EXPECT_EQ(dev->SymKeyEncInit(ctx, CKK_DES, 1, 0x01010000, &h), CKR_FUNCTION_FAILED);
    EXPECT_EQ(dev->SymKeyEncInit(ctx, CKK_AES, 2, 0x01010000, &h), CKR_FUNCTION_FAILED);
    EXPECT_EQ(dev->SymKeyEncInit(ctx, CKK_SSF33, 1, 0x01010000, &h), CKR_MECHANISM_INVALID);
    EXPECT_EQ(dev->SymKeyEncInit(ctx, CKK_DES, 3, 0x01010000, &h), CKR_MECHANISM_INVALID);
    EXPECT_EQ(dev->SymKeyDecInit(ctx, CKK_SSF33, 1, 0x01010000, &h), CKR_FUNCTION_FAILED);
    // MD5 and empty random requests never reach the SKF library.
    const int digests = SkfSeen::digestInits, randoms = SkfSeen::randoms;
    EXPECT_EQ(dev->HashInit(ctx, CKM_MD5, &h), CKR_MECHANISM_INVALID);
    EXPECT_EQ(SkfSeen::digestInits, digests);
    CK_BYTE b = 0;
    EXPECT_EQ(C_GenerateRandom(Session(), &b, 0), CKR_OK);
    EXPECT_EQ(SkfSeen::randoms, randoms);
    // Lengths beyond 32 bits are refused, never cut.
    EXPECT_EQ(dev->GenRandom(ctx, &b, 0x100000001UL), CKR_ARGUMENTS_BAD);
    ASSERT_EQ(dev->HashInit(ctx, CKM_SHA256, &h), CKR_OK);
    // 0x100000000 would become 0 when cut; the hash must refuse it with CKR_DATA_LEN_RANGE instead
    // of hashing nothing.
    EXPECT_EQ(dev->HashUpdate(h, &b, 0x100000000UL), CKR_DATA_LEN_RANGE);
    dev->ReleaseHandle(h);
    // Still unchanged: the refused GenRandom never reached the SKF library either.
    EXPECT_EQ(SkfSeen::randoms, randoms);
}

// ---- Random numbers ----

TEST_F(CryptoToken, RandomNumbersFromTheToken) {
    // Two 32-byte draws must differ and must not be all zero; a 1000-byte request also succeeds.
    Bytes a(32), b(32);
    ASSERT_EQ(C_GenerateRandom(Session(), a.data(), a.size()), CKR_OK);
    ASSERT_EQ(C_GenerateRandom(Session(), b.data(), b.size()), CKR_OK);
    EXPECT_NE(a, Bytes(32, 0));
    EXPECT_NE(a, b);
    Bytes big(1000);
    EXPECT_EQ(C_GenerateRandom(Session(), big.data(), big.size()), CKR_OK);
    EXPECT_EQ(C_GenerateRandom(Session(), a.data(), 0), CKR_OK);
    // A null buffer is refused only with a nonzero length; a zero length with a buffer succeeds.
    EXPECT_EQ(C_GenerateRandom(Session(), nullptr, 8), CKR_ARGUMENTS_BAD);
    // 0x5555 is not an open session.
    EXPECT_EQ(C_GenerateRandom(0x5555, a.data(), 8), CKR_SESSION_HANDLE_INVALID);
}

// ---- Key generation ----

TEST_F(CryptoToken, GeneratedKeyLengths) {
    struct Row {
        CK_MECHANISM_TYPE mech;
        CK_ULONG valueLen;  // 0: not given
        CK_KEY_TYPE type;
        CK_ULONG want;  // 0: refused with CKR_ATTRIBUTE_VALUE_INVALID
    };
    // AES takes 16, 24 or 32 bytes and defaults to 16 without CKA_VALUE_LEN. DES (8) and SSF33
    // (16) take only their own length, so any other length given is refused.
    const Row rows[] = {
        {CKM_DES_KEY_GEN, 0, CKK_DES, 8},      {CKM_DES2_KEY_GEN, 0, CKK_DES2, 16},
        {CKM_DES3_KEY_GEN, 0, CKK_DES3, 24},   {CKM_AES_KEY_GEN, 0, CKK_AES, 16},
        {CKM_AES_KEY_GEN, 24, CKK_AES, 24},    {CKM_AES_KEY_GEN, 32, CKK_AES, 32},
        {CKM_SSF33_KEY_GEN, 0, CKK_SSF33, 16}, {CKM_AES_KEY_GEN, 20, CKK_AES, 0},
        {CKM_AES_KEY_GEN, 200, CKK_AES, 0},    {CKM_DES_KEY_GEN, 16, CKK_DES, 0},
        {CKM_SSF33_KEY_GEN, 32, CKK_SSF33, 0},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(testing::Message() << std::hex << r.mech << " " << std::dec << r.valueLen);
        CK_MECHANISM m = {r.mech, nullptr, 0};
        CK_ULONG valueLen = r.valueLen;
        CK_ATTRIBUTE t[] = {{CKA_VALUE_LEN, &valueLen, sizeof valueLen}};
        CK_OBJECT_HANDLE h = 0;
        // Without a length, the call gets a null template and a count of 0, not an empty array.
        const CK_RV rv = C_GenerateKey(Session(), &m, r.valueLen != 0 ? t : nullptr,
                                       r.valueLen != 0 ? 1 : 0, &h);
        if (r.want == 0) {
            EXPECT_EQ(rv, CKR_ATTRIBUTE_VALUE_INVALID);
            continue;
        }
        ASSERT_EQ(rv, CKR_OK);
        // The value's actual size and the stated CKA_VALUE_LEN must both equal the expected
        // length.
        EXPECT_EQ(Attribute(h, CKA_VALUE).size(), r.want);
        CK_ULONG stated = 0;
        const Bytes v = Attribute(h, CKA_VALUE_LEN);
        // CKA_VALUE_LEN comes back as the raw bytes of a CK_ULONG.
        ASSERT_EQ(v.size(), sizeof stated);
        std::memcpy(&stated, v.data(), sizeof stated);
        EXPECT_EQ(stated, r.want);
        CK_KEY_TYPE type = 0;
        std::memcpy(&type, Attribute(h, CKA_KEY_TYPE).data(), sizeof type);
        EXPECT_EQ(type, r.type);
    }
}

TEST_F(CryptoToken, GenerateKeyRefusals) {
    CK_MECHANISM aes = {CKM_AES_KEY_GEN, nullptr, 0};
    CK_OBJECT_HANDLE h = 0;
    CK_BBOOL yes = CK_TRUE;
    CK_ATTRIBUTE onToken[] = {{CKA_TOKEN, &yes, sizeof yes}};
    // Generated secret keys live only in the session, so CKA_TOKEN true is refused.
    EXPECT_EQ(C_GenerateKey(Session(), &aes, onToken, 1, &h), CKR_ATTRIBUTE_VALUE_INVALID);
    CK_KEY_TYPE des = CKK_DES;
    CK_ATTRIBUTE otherType[] = {{CKA_KEY_TYPE, &des, sizeof des}};
    // A key type other than the mechanism's makes the template inconsistent.
    EXPECT_EQ(C_GenerateKey(Session(), &aes, otherType, 1, &h), CKR_TEMPLATE_INCONSISTENT);
    CK_MECHANISM rsa = {CKM_RSA_PKCS_KEY_PAIR_GEN, nullptr, 0};
    EXPECT_EQ(C_GenerateKey(Session(), &rsa, nullptr, 0, &h), CKR_MECHANISM_INVALID);
    EXPECT_EQ(C_GenerateKey(Session(), &aes, nullptr, 0, nullptr), CKR_ARGUMENTS_BAD);
    // A null template with a count of 1 is refused, like a null handle pointer.
    EXPECT_EQ(C_GenerateKey(Session(), &aes, nullptr, 1, &h), CKR_ARGUMENTS_BAD);
    // Read-only sessions and sessions without the user.
    const CK_SESSION_HANDLE ro = OpenSession(false);
    EXPECT_EQ(C_GenerateKey(ro, &aes, nullptr, 0, &h), CKR_SESSION_READ_ONLY);
    // After logging out, the test's session cannot generate; the fixture's teardown still
    // finalizes.
    ASSERT_EQ(C_Logout(Session()), CKR_OK);
    EXPECT_EQ(C_GenerateKey(Session(), &aes, nullptr, 0, &h), CKR_USER_NOT_LOGGED_IN);
}

TEST_F(CryptoToken, SecretKeysNeverGoToTheTokenAndTakeOnlyFittingValues) {
    const Bytes value(16, 0x11);
    CK_BBOOL yes = CK_TRUE;
    CK_OBJECT_CLASS cls = CKO_SECRET_KEY;
    CK_KEY_TYPE aes = CKK_AES;
    CK_ATTRIBUTE t[] = {{CKA_CLASS, &cls, sizeof cls},
                        {CKA_KEY_TYPE, &aes, sizeof aes},
                        {CKA_TOKEN, &yes, sizeof yes},
                        {CKA_VALUE, const_cast<CK_BYTE*>(value.data()), value.size()}};
    CK_OBJECT_HANDLE h = 0;
    // This first template asks for a token object, which is refused whatever the value.
    EXPECT_EQ(C_CreateObject(Session(), t, 4, &h), CKR_ATTRIBUTE_VALUE_INVALID);
    // A value of another length than the key type takes is refused.
    CK_BBOOL no = CK_FALSE;
    const Bytes odd(20, 1);
    t[2].pValue = &no;
    t[3] = {CKA_VALUE, const_cast<CK_BYTE*>(odd.data()), odd.size()};
    // AES takes 16, 24 or 32 bytes, and 20 fits none of them.
    EXPECT_EQ(C_CreateObject(Session(), t, 4, &h), CKR_ATTRIBUTE_VALUE_INVALID);
    CK_KEY_TYPE des = CKK_DES;
    t[1].pValue = &des;
    // Only the key type changes to DES, so the template still holds the 20-byte value, which fits
    // DES no better.
    EXPECT_EQ(C_CreateObject(Session(), t, 4, &h), CKR_ATTRIBUTE_VALUE_INVALID);
    // Signing with a secret key is not offered.
    const CK_OBJECT_HANDLE key = SecretKey(CKK_AES, value);
    CK_MECHANISM m = {CKM_AES_ECB, nullptr, 0};
    // A secret key with an encryption mechanism is refused for signing and verifying as a function
    // the key may not perform.
    EXPECT_EQ(C_SignInit(Session(), &m, key), CKR_KEY_FUNCTION_NOT_PERMITTED);
    EXPECT_EQ(C_VerifyInit(Session(), &m, key), CKR_KEY_FUNCTION_NOT_PERMITTED);
}

// ---- Ciphers ----

TEST_F(CryptoToken, AesKnownAnswers) {
    // FIPS-197 appendix C.1.
    const CK_OBJECT_HANDLE k1 = SecretKey(CKK_AES, Hex("009e604a6e419cd6a010ed980eea3d8a"));
    ASSERT_NE(k1, 0u);
    CK_MECHANISM ecb = {CKM_AES_ECB, nullptr, 0};
    Bytes out;
    ASSERT_EQ(EncryptAll(k1, ecb, Hex("00112233445566778899aabbccddeeff"), &out), CKR_OK);
    EXPECT_EQ(ToHex(out), "69c4e0d86a7b0430d8cdb78070b4c55a");
    // out is both input and output here; CipherRun copies the input before writing the output, so
    // this works.
    ASSERT_EQ(DecryptAll(k1, ecb, out, &out), CKR_OK);
    EXPECT_EQ(ToHex(out), "00112233445566778899aabbccddeeff");

    // SP 800-38A F.2.1 and F.2.2, whole and in pieces of 13 bytes.
    const CK_OBJECT_HANDLE k2 = SecretKey(CKK_AES, Hex("2b3f4c92420bce57e3989dce43c2c7c5"));
    Bytes iv = Hex("009e604a6e419cd6a010ed980eea3d8a");
    CK_MECHANISM cbc = {CKM_AES_CBC, iv.data(), iv.size()};
    const Bytes plain =
        Hex("6bc1bee22e409f96e93d7e117393172aae2d8a571e03ac9c9eb76fac45af8e51"
            "30c81c46a35ce411e5fbc1191a0a52eff69f2445df4f9b17ad2b417be66c3710");
    const std::string cipher =
        "7649abac8119b246cee98e9b12e9197d5086cb9b507219ee95db113a917678b2"
        "73bed6b8e3c1743b7116e69e222295163ff1caa1681fac09120eca307586e1a7";
    // Pieces of 13 split the 64 bytes as 13, 13, 13, 13 and 12, none ending on a 16-byte block, so
    // the multi-part path must hold back partial blocks between updates.
    for (std::size_t piece : {std::size_t(0), std::size_t(13)}) {
        SCOPED_TRACE(piece);
        ASSERT_EQ(EncryptAll(k2, cbc, plain, &out, piece), CKR_OK);
        EXPECT_EQ(ToHex(out), cipher);
        ASSERT_EQ(DecryptAll(k2, cbc, Hex(cipher), &out, piece), CKR_OK);
        EXPECT_EQ(out, plain);
    }
    // Neither the key nor the clear text reaches a log.
    for (const char* stem : {"Tovren_Kalvio_P11", "p11agent"}) {
        // Both day logs must mention C_Encrypt, which shows logging was on. Yet they must hold
        // neither the first four bytes of k2 nor those of the clear text, as spaced hex in either
        // case.
        const std::string log = p11test::ReadFile(p11test::DayLog(logs_->path(), stem));
        EXPECT_NE(log.find("C_Encrypt"), std::string::npos) << stem;
        for (const char* secret : {"2b 7e 15 16", "2B 7E 15 16", "6b c1 be e2", "6B C1 BE E2"})
            EXPECT_EQ(log.find(secret), std::string::npos) << stem << ": " << secret;
    }
}

// OpenSSL's answer for a DES or triple-DES cipher (single DES as three-key
// triple DES with one key thrice).
Bytes Oracle(bool encrypt, const Bytes& key, bool cbc, bool pad, const Bytes& iv, const Bytes& in) {
    // Keys are widened to three-key form: an 8-byte K becomes K K K, and a 16-byte K1 K2 becomes
    // K1 K2 K1. out has 16 spare bytes for a padding block and is cut to what update and final
    // wrote.
    Bytes k = key;
    if (k.size() == 8) k.insert(k.end(), key.begin(), key.end());
    if (k.size() == 16) k.insert(k.end(), key.begin(), key.begin() + 8);
    const EVP_CIPHER* c = cbc ? EVP_des_ede3_cbc() : EVP_des_ede3_ecb();
    EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
    Bytes out(in.size() + 16);
    int n = 0, m = 0;
    EVP_CipherInit_ex(ctx, c, nullptr, k.data(), cbc ? iv.data() : nullptr, encrypt ? 1 : 0);
    EVP_CIPHER_CTX_set_padding(ctx, pad ? 1 : 0);
    EVP_CipherUpdate(ctx, out.data(), &n, in.data(), static_cast<int>(in.size()));
    EVP_CipherFinal_ex(ctx, out.data() + n, &m);
    EVP_CIPHER_CTX_free(ctx);
    out.resize(n + m);
    return out;
}

TEST_F(CryptoToken, DesAndTripleDesAgainstOpenSsl) {
    struct Row {
        CK_KEY_TYPE type;
        std::size_t keyLen;
        CK_MECHANISM_TYPE mech;
        bool cbc, pad;
    };
    const Row rows[] = {
        {CKK_DES, 8, CKM_DES_ECB, false, false},      {CKK_DES, 8, CKM_DES_CBC, true, false},
        {CKK_DES, 8, CKM_DES_CBC_PAD, true, true},    {CKK_DES2, 16, CKM_DES3_ECB, false, false},
        {CKK_DES2, 16, CKM_DES3_CBC_PAD, true, true}, {CKK_DES3, 24, CKM_DES3_CBC, true, false},
        {CKK_DES3, 24, CKM_DES3_CBC_PAD, true, true}, {CKK_DES3, 24, CKM_DES3_ECB, false, false},
    };
    Bytes key(24), iv(8);
    // Key bytes run 0x31, 0x38, 0x3f and on; the 8- and 16-byte rows use the start of the same 24
    // bytes.
    for (std::size_t i = 0; i < key.size(); ++i) key[i] = static_cast<CK_BYTE>(0x31 + 7 * i);
    for (std::size_t i = 0; i < iv.size(); ++i) iv[i] = static_cast<CK_BYTE>(0xA0 + i);
    for (const Row& r : rows) {
        const Bytes k(key.begin(), key.begin() + r.keyLen);
        const CK_OBJECT_HANDLE h = SecretKey(r.type, k);
        ASSERT_NE(h, 0u);
        // Lengths that are not a multiple of 8 run only with padding, and so does length 0. For
        // example, 43 bytes with padding come to 48.
        for (std::size_t len : {std::size_t(0), std::size_t(8), std::size_t(43), std::size_t(64)}) {
            if (!r.pad && len % 8 != 0) continue;
            SCOPED_TRACE(testing::Message() << std::hex << r.mech << std::dec << " len " << len);
            Bytes plain(len);
            for (std::size_t i = 0; i < len; ++i) plain[i] = static_cast<CK_BYTE>(i * 13 + 1);
            CK_MECHANISM m = {r.mech, r.cbc ? iv.data() : nullptr, r.cbc ? iv.size() : 0};
            // The answer is computed once and checked against every run: encryption whole and in
            // pieces of 5, decryption in pieces of 7 and whole.
            const Bytes want = Oracle(true, k, r.cbc, r.pad, iv, plain);
            Bytes out;
            if (len != 0 || r.pad) {
                ASSERT_EQ(EncryptAll(h, m, plain, &out), CKR_OK);
                EXPECT_EQ(out, want);
                ASSERT_EQ(EncryptAll(h, m, plain, &out, 5), CKR_OK);
                EXPECT_EQ(out, want);
                ASSERT_EQ(DecryptAll(h, m, want, &out, 7), CKR_OK);
                EXPECT_EQ(out, plain);
                ASSERT_EQ(DecryptAll(h, m, want, &out), CKR_OK);
                EXPECT_EQ(out, plain);
            }
        }
    }
}

TEST_F(CryptoToken, Ssf33RoundTripsOnTheToken) {
    const Bytes k = Hex("00112233445566778899aabbccddeeff");
    const CK_OBJECT_HANDLE h = SecretKey(CKK_SSF33, k);
    ASSERT_NE(h, 0u);
    Bytes iv(16, 0x5A);
    Bytes plain(300);
    for (std::size_t i = 0; i < plain.size(); ++i) plain[i] = static_cast<CK_BYTE>(i);
    struct Row {
        CK_MECHANISM_TYPE mech;
        bool cbc;
        std::size_t len;
    };
    // No outside answer here. The checks are that ciphertext comes in whole 16-byte blocks, is not
    // shorter than the input, differs in its first block and decrypts back. Unpadded rows use
    // whole-block lengths (256, 288); padded rows use 300 and 37.
    for (const Row& r : {Row{CKM_SSF33_ECB, false, 256}, Row{CKM_SSF33_CBC, true, 288},
                         Row{CKM_SSF33_CBC_PAD, true, 300}, Row{CKM_SSF33_ECB_PAD, false, 37}}) {
        SCOPED_TRACE(r.mech);
        const Bytes in(plain.begin(), plain.begin() + r.len);
        CK_MECHANISM m = {r.mech, r.cbc ? iv.data() : nullptr, r.cbc ? iv.size() : 0};
        Bytes ct, whole, back;
        ASSERT_EQ(EncryptAll(h, m, in, &ct), CKR_OK);
        EXPECT_EQ(ct.size() % 16, 0u);
        EXPECT_GE(ct.size(), in.size());
        EXPECT_NE(Bytes(ct.begin(), ct.begin() + 16), Bytes(in.begin(), in.begin() + 16));
        // Pieces of 13 must give the same ciphertext as the single-part run.
        ASSERT_EQ(EncryptAll(h, m, in, &whole, 13), CKR_OK);
        EXPECT_EQ(whole, ct);
        ASSERT_EQ(DecryptAll(h, m, ct, &back, 13), CKR_OK);
        EXPECT_EQ(back, in);
    }
}

TEST_F(CryptoToken, CipherSizesAndParameters) {
    const CK_OBJECT_HANDLE aes = SecretKey(CKK_AES, Bytes(16, 7));
    const CK_OBJECT_HANDLE des = SecretKey(CKK_DES, Bytes(8, 7));
    Bytes iv(16, 0), data(24, 1);
    CK_ULONG len = 0;
    // Size queries of the single-part functions; the operation stays.
    CK_MECHANISM pad = {CKM_AES_CBC_PAD, iv.data(), 16};
    ASSERT_EQ(C_EncryptInit(Session(), &pad, aes), CKR_OK);
    // With padding, 20 bytes need 32, the next multiple of 16 above 20. The size query leaves the
    // operation running, so a second init is refused.
    ASSERT_EQ(C_Encrypt(Session(), data.data(), 20, nullptr, &len), CKR_OK);
    EXPECT_EQ(len, 32u);
    EXPECT_EQ(C_EncryptInit(Session(), &pad, aes), CKR_OPERATION_ACTIVE);
    Bytes out(32);
    // With 16 bytes of room, the call fails, reports 32 and keeps the operation for the next call.
    len = 16;
    EXPECT_EQ(C_Encrypt(Session(), data.data(), 20, out.data(), &len), CKR_BUFFER_TOO_SMALL);
    EXPECT_EQ(len, 32u);
    ASSERT_EQ(C_Encrypt(Session(), data.data(), 20, out.data(), &len), CKR_OK);
    EXPECT_EQ(len, 32u);
    CK_MECHANISM plainCbc = {CKM_AES_CBC, iv.data(), 16};
    ASSERT_EQ(C_EncryptInit(Session(), &plainCbc, aes), CKR_OK);
    ASSERT_EQ(C_Encrypt(Session(), data.data(), 20, nullptr, &len), CKR_OK);
    // Without padding, the size query answers 16, the whole blocks in 20 bytes.
    EXPECT_EQ(len, 16u);
    // Not a multiple of the block: the cipher refuses, the operation ends.
    len = out.size();
    EXPECT_NE(C_Encrypt(Session(), data.data(), 20, out.data(), &len), CKR_OK);
    // This init succeeding right away proves the failed call ended the operation; with no data
    // given, the final returns 0 bytes.
    EXPECT_EQ(C_EncryptInit(Session(), &plainCbc, aes), CKR_OK);
    len = out.size();
    EXPECT_EQ(C_EncryptFinal(Session(), out.data(), &len), CKR_OK);
    EXPECT_EQ(len, 0u);

    CK_MECHANISM desPad = {CKM_DES_CBC_PAD, iv.data(), 8};
    ASSERT_EQ(C_DecryptInit(Session(), &desPad, des), CKR_OK);
    ASSERT_EQ(C_Decrypt(Session(), data.data(), 24, nullptr, &len), CKR_OK);
    // For decryption the size query gives the input length, 24, as room for the largest possible
    // clear text.
    EXPECT_EQ(len, 24u);
    // Wrong padding: the decryption fails and ends.
    len = out.size();
    EXPECT_NE(C_Decrypt(Session(), data.data(), 24, out.data(), &len), CKR_OK);
    EXPECT_EQ(C_Decrypt(Session(), data.data(), 24, out.data(), &len),
              CKR_OPERATION_NOT_INITIALIZED);

    // CBC parameters: one block, or none for the all-zero IV; ECB ignores one.
    for (CK_ULONG bad : {CK_ULONG(8), CK_ULONG(15), CK_ULONG(17), CK_ULONG(32)}) {
        CK_MECHANISM m = {CKM_AES_CBC, iv.data(), bad};
        EXPECT_EQ(C_EncryptInit(Session(), &m, aes), CKR_MECHANISM_PARAM_INVALID) << bad;
    }
    CK_MECHANISM noIv = {CKM_AES_CBC, nullptr, 0};
    Bytes zeroIv, withIv;
    ASSERT_EQ(EncryptAll(aes, noIv, Bytes(32, 1), &zeroIv), CKR_OK);
    ASSERT_EQ(EncryptAll(aes, plainCbc, Bytes(32, 1), &withIv), CKR_OK);
    // iv is 16 zero bytes, so encrypting with no parameter must match encrypting with it.
    EXPECT_EQ(zeroIv, withIv);
    // ECB accepts a parameter of any length, 0 or 5 here; each final ends the operation so the
    // next init can start.
    CK_MECHANISM ecbEmpty = {CKM_AES_ECB, iv.data(), 0};
    EXPECT_EQ(C_EncryptInit(Session(), &ecbEmpty, aes), CKR_OK);
    len = out.size();
    ASSERT_EQ(C_EncryptFinal(Session(), out.data(), &len), CKR_OK);
    CK_MECHANISM ecbParam = {CKM_AES_ECB, iv.data(), 5};
    EXPECT_EQ(C_EncryptInit(Session(), &ecbParam, aes), CKR_OK);
    len = out.size();
    ASSERT_EQ(C_EncryptFinal(Session(), out.data(), &len), CKR_OK);

    // Mechanisms of another class and key-generation mechanisms.
    CK_MECHANISM gen = {CKM_DES_KEY_GEN, nullptr, 0};
    EXPECT_EQ(C_EncryptInit(Session(), &gen, des), CKR_MECHANISM_INVALID);
    CK_MECHANISM aesEcb = {CKM_AES_ECB, nullptr, 0};
    // A DES key with an AES mechanism is refused, and the refused inits leave nothing active for
    // the final.
    EXPECT_EQ(C_EncryptInit(Session(), &aesEcb, des), CKR_MECHANISM_INVALID);
    EXPECT_EQ(C_EncryptFinal(Session(), out.data(), &len), CKR_OPERATION_NOT_INITIALIZED);
}

TEST_F(CryptoToken, EncryptAndDecryptOfOneKeyRunSideBySide) {
    const CK_OBJECT_HANDLE key = SecretKey(CKK_AES, Bytes(16, 3));
    Bytes iv(16, 9), plain(48, 4), ct;
    CK_MECHANISM m = {CKM_AES_CBC, iv.data(), 16};
    ASSERT_EQ(EncryptAll(key, m, plain, &ct), CKR_OK);
    // Encryption and decryption with the same key run at once in one session, each keeping its own
    // state across updates of 20 and 28 bytes.
    ASSERT_EQ(C_EncryptInit(Session(), &m, key), CKR_OK);
    ASSERT_EQ(C_DecryptInit(Session(), &m, key), CKR_OK);
    Bytes a(64), b(64);
    CK_ULONG la = a.size(), lb = b.size();
    ASSERT_EQ(C_EncryptUpdate(Session(), plain.data(), 20, a.data(), &la), CKR_OK);
    ASSERT_EQ(C_DecryptUpdate(Session(), ct.data(), 20, b.data(), &lb), CKR_OK);
    // Each call writes after what the one before produced, with the rest of the 64-byte buffer as
    // room; whatever the updates hold back comes from the final.
    CK_ULONG la2 = a.size() - la, lb2 = b.size() - lb;
    ASSERT_EQ(C_EncryptUpdate(Session(), plain.data() + 20, 28, a.data() + la, &la2), CKR_OK);
    ASSERT_EQ(C_DecryptUpdate(Session(), ct.data() + 20, 28, b.data() + lb, &lb2), CKR_OK);
    CK_ULONG la3 = 16, lb3 = 16;
    ASSERT_EQ(C_EncryptFinal(Session(), a.data() + la + la2, &la3), CKR_OK);
    ASSERT_EQ(C_DecryptFinal(Session(), b.data() + lb + lb2, &lb3), CKR_OK);
    // Joined, the three outputs must equal the single-part ciphertext and the original 48 bytes.
    EXPECT_EQ(Bytes(a.begin(), a.begin() + la + la2 + la3), ct);
    EXPECT_EQ(Bytes(b.begin(), b.begin() + lb + lb2 + lb3), plain);
}

// ---- Key wrapping ----

TEST_F(CryptoToken, WrapADesKeyUnderAnAesKeyAndBack) {
    CK_MECHANISM aesGen = {CKM_AES_KEY_GEN, nullptr, 0};
    CK_MECHANISM desGen = {CKM_DES_KEY_GEN, nullptr, 0};
    CK_OBJECT_HANDLE aes = 0, des = 0, inner = 0;
    // Three session keys are generated: an AES wrapping key, a DES key and a second AES key to be
    // wrapped.
    ASSERT_EQ(C_GenerateKey(Session(), &aesGen, nullptr, 0, &aes), CKR_OK);
    ASSERT_EQ(C_GenerateKey(Session(), &desGen, nullptr, 0, &des), CKR_OK);
    ASSERT_EQ(C_GenerateKey(Session(), &aesGen, nullptr, 0, &inner), CKR_OK);
    Bytes iv(16, 0x42);
    struct Row {
        CK_MECHANISM m;
        CK_OBJECT_HANDLE key;
        CK_KEY_TYPE type;
    };
    // An 8-byte DES value under AES CBC with padding and a 16-byte AES value under plain ECB each
    // come to one 16-byte block.
    for (const Row& r : {Row{{CKM_AES_CBC_PAD, iv.data(), 16}, des, CKK_DES},
                         Row{{CKM_AES_ECB, nullptr, 0}, inner, CKK_AES}}) {
        SCOPED_TRACE(r.m.mechanism);
        CK_MECHANISM m = r.m;
        CK_ULONG len = 0;
        ASSERT_EQ(C_WrapKey(Session(), &m, aes, r.key, nullptr, &len), CKR_OK);
        EXPECT_EQ(len, 16u);
        Bytes wrapped(len);
        len = 4;
        // Too small a buffer reports the 16 needed.
        EXPECT_EQ(C_WrapKey(Session(), &m, aes, r.key, wrapped.data(), &len), CKR_BUFFER_TOO_SMALL);
        EXPECT_EQ(len, 16u);
        ASSERT_EQ(C_WrapKey(Session(), &m, aes, r.key, wrapped.data(), &len), CKR_OK);
        // The wrapped bytes must not be the raw key value.
        EXPECT_NE(wrapped, Attribute(r.key, CKA_VALUE));

        CK_OBJECT_CLASS cls = CKO_SECRET_KEY;
        CK_KEY_TYPE type = r.type;
        CK_ATTRIBUTE t[] = {{CKA_CLASS, &cls, sizeof cls}, {CKA_KEY_TYPE, &type, sizeof type}};
        CK_OBJECT_HANDLE back = 0;
        // The template names only class and key type; the value comes from the wrapped bytes.
        ASSERT_EQ(C_UnwrapKey(Session(), &m, aes, wrapped.data(), len, t, 2, &back), CKR_OK);
        EXPECT_EQ(Attribute(back, CKA_VALUE), Attribute(r.key, CKA_VALUE));
        // The unwrapped key works like the original.
        Bytes a, b;
        CK_MECHANISM ecb = {type == CKK_DES ? CKM_DES_ECB : CKM_AES_ECB, nullptr, 0};
        ASSERT_EQ(EncryptAll(back, ecb, Bytes(16, 9), &a), CKR_OK);
        ASSERT_EQ(EncryptAll(r.key, ecb, Bytes(16, 9), &b), CKR_OK);
        EXPECT_EQ(a, b);
    }
    // A DES value under AES without padding is no whole block: refused.
    CK_MECHANISM ecb = {CKM_AES_ECB, nullptr, 0};
    CK_ULONG len = 64;
    Bytes out(64);
    EXPECT_NE(C_WrapKey(Session(), &ecb, aes, des, out.data(), &len), CKR_OK);
    // The value of an unwrapped key must fit its type.
    CK_OBJECT_CLASS cls = CKO_SECRET_KEY;
    CK_KEY_TYPE desType = CKK_DES;
    CK_ATTRIBUTE t[] = {{CKA_CLASS, &cls, sizeof cls}, {CKA_KEY_TYPE, &desType, sizeof desType}};
    len = out.size();
    // The 16-byte AES value, wrapped without padding, unwraps to 16 bytes, which DES (8 bytes)
    // does not take.
    ASSERT_EQ(C_WrapKey(Session(), &ecb, aes, inner, out.data(), &len), CKR_OK);
    CK_OBJECT_HANDLE bad = 0;
    EXPECT_EQ(C_UnwrapKey(Session(), &ecb, aes, out.data(), len, t, 2, &bad),
              CKR_ATTRIBUTE_VALUE_INVALID);
}

TEST_F(CryptoToken, WrapAndUnwrapRefusals) {
    const CK_OBJECT_HANDLE aes = SecretKey(CKK_AES, Bytes(16, 1));
    CK_BBOOL no = CK_FALSE;
    CK_ATTRIBUTE fixed[] = {{CKA_EXTRACTABLE, &no, sizeof no}};
    const CK_OBJECT_HANDLE locked = SecretKey(CKK_AES, Bytes(16, 2), {fixed[0]});
    CK_ATTRIBUTE noWrap[] = {{CKA_WRAP, &no, sizeof no}, {CKA_UNWRAP, &no, sizeof no}};
    const CK_OBJECT_HANDLE plain = SecretKey(CKK_AES, Bytes(16, 3), {noWrap[0], noWrap[1]});
    ASSERT_NE(locked, 0u);
    ASSERT_NE(plain, 0u);
    CK_MECHANISM m = {CKM_AES_ECB, nullptr, 0};
    CK_ULONG len = 0;
    // A key with CKA_EXTRACTABLE false cannot be wrapped; the code expected is
    // CKR_WRAPPED_KEY_INVALID.
    EXPECT_EQ(C_WrapKey(Session(), &m, aes, locked, nullptr, &len), CKR_WRAPPED_KEY_INVALID);
    // Here the key with CKA_WRAP false is the wrapping key, so the wrap is not permitted.
    EXPECT_EQ(C_WrapKey(Session(), &m, plain, aes, nullptr, &len), CKR_KEY_FUNCTION_NOT_PERMITTED);
    // 0x777 is not an object of this session.
    EXPECT_EQ(C_WrapKey(Session(), &m, 0x777, aes, nullptr, &len), CKR_OBJECT_HANDLE_INVALID);

    CK_OBJECT_CLASS cls = CKO_SECRET_KEY;
    CK_KEY_TYPE type = CKK_AES;
    CK_ATTRIBUTE t[] = {{CKA_CLASS, &cls, sizeof cls}, {CKA_KEY_TYPE, &type, sizeof type}};
    Bytes wrapped(600, 0);
    CK_OBJECT_HANDLE h = 0;
    // The test expects 600 wrapped bytes to be out of range.
    EXPECT_EQ(C_UnwrapKey(Session(), &m, aes, wrapped.data(), 600, t, 2, &h),
              CKR_WRAPPED_KEY_LEN_RANGE);
    EXPECT_EQ(C_UnwrapKey(Session(), &m, plain, wrapped.data(), 16, t, 2, &h),
              CKR_KEY_FUNCTION_NOT_PERMITTED);
    // t + 1 leaves only the key type, without CKA_CLASS.
    EXPECT_EQ(C_UnwrapKey(Session(), &m, aes, wrapped.data(), 16, t + 1, 1, &h),
              CKR_ATTRIBUTE_TYPE_INVALID);
    EXPECT_EQ(C_UnwrapKey(Session(), &m, aes, wrapped.data(), 16, t, 2, nullptr),
              CKR_ARGUMENTS_BAD);
    // The checks of C_CreateObject: read-only sessions, private objects.
    const CK_SESSION_HANDLE ro = OpenSession(false);
    EXPECT_EQ(C_UnwrapKey(ro, &m, aes, wrapped.data(), 16, t, 2, &h), CKR_SESSION_READ_ONLY);
    CK_BBOOL yes = CK_TRUE;
    // CKA_PRIVATE true needs the user, who is logged out next.
    CK_ATTRIBUTE priv[] = {t[0], t[1], {CKA_PRIVATE, &yes, sizeof yes}};
    ASSERT_EQ(C_Logout(Session()), CKR_OK);
    EXPECT_EQ(C_UnwrapKey(Session(), &m, aes, wrapped.data(), 16, priv, 3, &h),
              CKR_USER_NOT_LOGGED_IN);
    CK_ATTRIBUTE onToken[] = {t[0], t[1], {CKA_TOKEN, &yes, sizeof yes}};
    // Unwrapped keys, like generated ones, may not go to the token.
    EXPECT_EQ(C_UnwrapKey(Session(), &m, aes, wrapped.data(), 16, onToken, 3, &h),
              CKR_ATTRIBUTE_VALUE_INVALID);
}

// ---- Handles ----

TEST_F(CryptoToken, EveryHashAndKeyHandleIsClosed) {
    // Counted from here, the operations below start seven: two finished runs, a failed decryption,
    // an abandoned encryption and digest, and a decryption and digest in the other session.
    const int before = HandleBook::opened;
    const CK_OBJECT_HANDLE aes = SecretKey(CKK_AES, Bytes(16, 5));
    Bytes iv(16, 1), data(40, 2), out(64);
    CK_MECHANISM cbc = {CKM_AES_CBC_PAD, iv.data(), 16};
    CK_MECHANISM sha = {CKM_SHA256, nullptr, 0};
    // Finished, failed and abandoned operations.
    Bytes r;
    ASSERT_EQ(EncryptAll(aes, cbc, data, &r, 7), CKR_OK);
    ASSERT_EQ(DigestAll(CKM_SM3, data, &r, 9), CKR_OK);
    ASSERT_EQ(C_DecryptInit(Session(), &cbc, aes), CKR_OK);
    CK_ULONG len = out.size();
    // 40 bytes are not a whole number of 16-byte blocks, so the padded decryption fails; it must
    // still close its key handle.
    EXPECT_NE(C_Decrypt(Session(), data.data(), 40, out.data(), &len), CKR_OK);
    ASSERT_EQ(C_EncryptInit(Session(), &cbc, aes), CKR_OK);
    len = out.size();
    ASSERT_EQ(C_EncryptUpdate(Session(), data.data(), 20, out.data(), &len), CKR_OK);
    ASSERT_EQ(C_DigestInit(Session(), &sha), CKR_OK);
    ASSERT_EQ(C_DigestUpdate(Session(), data.data(), 5), CKR_OK);
    EXPECT_GT(HandleBook::OpenCount(), 0u);
    // Another session left in the middle of its operations.
    const CK_SESSION_HANDLE other = OpenSession(true);
    ASSERT_EQ(C_DecryptInit(other, &cbc, aes), CKR_OK);
    ASSERT_EQ(C_DigestInit(other, &sha), CKR_OK);
    // Closing a session must close the handles of the operations it left running.
    ASSERT_EQ(C_CloseSession(other), CKR_OK);
    // The key leaves the list while an operation uses it.
    ASSERT_EQ(C_DestroyObject(Session(), aes), CKR_OK);
    len = out.size();
    // The running encryption keeps working after its key object is destroyed.
    ASSERT_EQ(C_EncryptUpdate(Session(), data.data(), 20, out.data(), &len), CKR_OK);
    ASSERT_EQ(C_CloseSession(Session()), CKR_OK);
    // Closing the test's session closes its encryption and digest, so nothing is left open.
    EXPECT_EQ(HandleBook::OpenCount(), 0u);
    EXPECT_GE(HandleBook::opened - before, 7);
    // Operations still running at C_Finalize (the fixture's end checks them).
    const CK_SESSION_HANDLE last = session_ = OpenSession(true);
    const CK_OBJECT_HANDLE key = SecretKey(CKK_DES, Bytes(8, 5));
    CK_MECHANISM ecb = {CKM_DES_ECB, nullptr, 0};
    ASSERT_EQ(C_EncryptInit(last, &ecb, key), CKR_OK);
    ASSERT_EQ(C_DigestInit(last, &sha), CKR_OK);
    // Two handles remain, the DES key's and the SHA-256 hash's; only the C_Finalize in TearDown
    // closes them before its check.
    EXPECT_EQ(HandleBook::OpenCount(), 2u);
}

}  // namespace
}  // namespace p11crypto
