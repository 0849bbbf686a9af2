// Certificates written through the device layer: the key check before the
// write, and the removal of other containers with their store copies.
#include <cstdlib>

#include "run_names.h"
#include "temp_folder.h"
#include "fake_fixture.h"
#include "ossl_keys.h"
#include "common/pk/sm2.h"
#include "platform/cert_store.h"

namespace csp_test {
namespace {

// Fixture built on FakeSkfTest, whose fake token, info context, Generate, KeyPair and MakeCert the
// tests use. It adds two helpers: one makes a certificate that matches a container key, and one
// reads a certificate back from the fake token.
class WriteCert : public FakeSkfTest {
protected:
    // A certificate for the public key of a container key pair.
    Bytes CertFor(CspKeyObj& k, const std::string& cn) {
        // The public key bytes become an OpenSSL key of the matching family. RSA pair algorithms
        // go to the RSA reader, and every other algorithm is read as an SM2 point.
        const Bytes pub = PublicOf(k);
        EVP_PKEY* key = CspIsRsaKeyPair(k.algId) ? kv_test::OsslRsaPublicKey(pub)
                                                 : kv_test::OsslSm2PublicKey(pub);
        // EXPECT rather than ASSERT, because gtest's fatal assertions can only be used in
        // functions returning void. A null key is still handed on to MakeCert.
        EXPECT_NE(key, nullptr);
        Bytes cert = MakeCert(key, cn);
        // Only the DER bytes are kept, so the OpenSSL key is freed as soon as the certificate
        // exists.
        EVP_PKEY_free(key);
        return cert;
    }
    // True only when the container's slot chosen by sign (nonzero for the signature slot, zero for
    // the exchange slot) holds exactly these bytes. The container defaults to "C1".
    bool OnToken(int sign, const Bytes& cert, const char* cont = "C1") {
        BYTE buf[4096];
        // len carries the 4096-byte capacity into GetCert, and the written length comes back out
        // for the comparison.
        ULONG len = sizeof buf;
        return fake.GetCert(info.deviceName, "APP", cont, sign, buf, &len) == 0 &&
               Bytes(buf, buf + len) == cert;
    }
};

// Writes one certificate for each of the four key algorithms on both token kinds. Each certificate
// must land in the slot that CspIsSignatureKey picks for its algorithm.
TEST_F(WriteCert, EachKeyKindOnBothTokenKinds) {
    struct Case {
        // len is the second Generate argument: 128 for the RSA algorithms and 32 for SM2.
        std::uint32_t alg, len;
    } cases[] = {
        {CALG_RSA_SIGN, 128}, {CALG_RSA_KEYX, 128}, {CALG_SM2_SIGN, 32}, {CALG_SM2_KEYX, 32}};
    // Kind 1 opens a context named "OLD" and kind 2 one named "NEW". The fake is reset after each
    // pass, so call counts and handles start fresh for the next kind.
    for (int kind : {1, 2}) {
        OpenContext(kind == 1 ? "OLD" : "NEW", kind);
        for (const auto& c : cases) {
            // Every failure inside the loop is tagged with the token kind and the algorithm in
            // hex.
            SCOPED_TRACE(testing::Message() << "kind " << kind << " alg " << std::hex << c.alg);
            CspKeyObj k = Generate(c.alg, c.len);
            const Bytes cert = CertFor(k, "holder");
            // A failed write stops the test, because the slot check after it would be meaningless.
            ASSERT_EQ(dev_WriteCert(&info, &k, cert.data(), std::uint32_t(cert.size())), 0u);
            EXPECT_TRUE(OnToken(CspIsSignatureKey(c.alg), cert));
        }
        // The signature check used the raw-data form on a kind-2 token only.
        EXPECT_EQ(fake.Calls("SKF_RSASignRawData") > 0, kind == 2);
        // After all four writes only the context's handles remain open, so the write path closed
        // whatever it opened.
        EXPECT_EQ(fake.OpenHandles(), 3);  // the context's own three
        CloseContext();
        // Without this reset, the first pass's SKF_RSASignRawData count would carry into the
        // second pass's kind check.
        fake.Reset();
    }
}

// Every certificate whose key differs from the container key must be refused with NTE_FAIL, and no
// import may reach the token.
TEST_F(WriteCert, MismatchIsRefusedAndNothingWritten) {
    OpenContext();
    CspKeyObj rsa = Generate(CALG_RSA_KEYX, 128);
    CspKeyObj sm2 = Generate(CALG_SM2_SIGN, 32);
    const Bytes foreignRsa = MakeCert(RsaKey(1024, 5), "other");
    const Bytes foreignSm2 = MakeCert(Sm2Key(5), "other");
    // A 1536-bit RSA key, which X509_RsaKeyBytes reports as 0 in the reader tests, so it matches
    // no provider size.
    const Bytes wrongSize = MakeCert(RsaKey(1536), "odd");
    struct Case {
        const char* what;
        CspKeyObj* key;
        const Bytes* cert;
    } cases[] = {{"another RSA key", &rsa, &foreignRsa},
                 {"an SM2 certificate for an RSA key", &rsa, &foreignSm2},
                 {"another SM2 key", &sm2, &foreignSm2},
                 {"an RSA size the provider has not", &rsa, &wrongSize}};
    for (const auto& c : cases) {
        EXPECT_EQ(dev_WriteCert(&info, c.key, c.cert->data(), std::uint32_t(c.cert->size())),
                  NTE_FAIL)
            << c.what;
    }
    // A few bytes that do not form a certificate. The write must still fail, and must not crash.
    const Bytes junk = {0x30, 0x03, 0x02, 0x01, 0x00};
    EXPECT_EQ(dev_WriteCert(&info, &rsa, junk.data(), std::uint32_t(junk.size())), NTE_FAIL);
    // None of the five refusals imported anything.
    EXPECT_EQ(fake.Calls("SKF_ImportCertificate"), 0u);
    // Only the other RSA key of the right size reached the token (one
    // encryption, one decryption); the wrong algorithm, the wrong size and
    // the damaged certificate were refused before.
    EXPECT_EQ(fake.Calls("SKF_ExtRSAPubKeyOperation"), 1u);
    EXPECT_EQ(fake.Calls("SKF_RSADecrypt"), 1u);
}

// The SM2 exchange pair exists only as the context's pending private blob, not on the token. The
// write must check the certificate against that blob, and ImportSM2PubKeyFromCert must then store
// the pair.
TEST_F(WriteCert, Sm2ExchangeKeyStillHeldByTheContext) {
    OpenContext();
    Sm2PrivateKey d;
    Sm2PublicKey p;
    ASSERT_EQ(SM2_GenKey(&d, &p), 0u);
    // pri{} zero-fills the blob. The 32-byte scalar goes at offset 32 of PrivateKey, which leaves
    // it right-aligned in a 64-byte field.
    ECCPRIVATEKEYBLOB pri{};
    pri.BitLen = 256;
    std::memcpy(pri.PrivateKey + 32, d.d, 32);
    // A nonzero pendingPriLen marks the pending blob as present.
    std::memcpy(info.pendingPri, &pri, sizeof pri);
    info.pendingPriLen = sizeof pri;
    // The certificate key is built from the raw coordinates as 64 bytes: x followed by y.
    Bytes xy(64);
    std::memcpy(xy.data(), p.x, 32);
    std::memcpy(xy.data() + 32, p.y, 32);
    EVP_PKEY* pub = kv_test::OsslSm2PublicKey(xy);
    const Bytes cert = MakeCert(pub, "pending");
    EVP_PKEY_free(pub);
    CspKeyObj keyx = KeyPair(CALG_SM2_KEYX, 32);
    ASSERT_EQ(dev_WriteCert(&info, &keyx, cert.data(), std::uint32_t(cert.size())), 0u);
    // The key check ran exactly once, through SKF_ExtECCDecrypt.
    EXPECT_EQ(fake.Calls("SKF_ExtECCDecrypt"), 1u);
    // Sign flag 0 selects the exchange slot.
    EXPECT_TRUE(OnToken(0, cert));

    // The public key then completes the pending pair from the certificate.
    Generate(CALG_SM2_SIGN, 32);
    ASSERT_EQ(dev_ImportSM2PubKeyFromCert(&info, &keyx, cert.data(), std::uint32_t(cert.size())),
              0u);
    // The pending length drops to zero once the import has consumed the blob.
    EXPECT_EQ(info.pendingPriLen, 0u);
    BYTE got[100];
    ULONG gotLen = sizeof got;
    int isRsa = 1;
    // Reads the exchange-slot private key of C1 back from the fake, so it can be compared byte for
    // byte with the blob that was planted.
    ASSERT_EQ(fake.GetPrivate("TOK1", "APP", "C1", 0, got, &gotLen, &isRsa), 0);
    EXPECT_EQ(0, std::memcmp(got, &pri, sizeof pri));
    const Bytes rsaCert = MakeCert(RsaKey(1024), "rsa");
    // A certificate whose key is RSA is refused with NTE_BAD_DATA, not NTE_FAIL.
    EXPECT_EQ(
        dev_ImportSM2PubKeyFromCert(&info, &keyx, rsaCert.data(), std::uint32_t(rsaCert.size())),
        NTE_BAD_DATA);
}

// Adds a certificate store for each test by pointing XDG_DATA_HOME at a temporary folder, so store
// copies stay inside that folder.
class OtherContainers : public WriteCert {
protected:
    void SetUp() override {
        WriteCert::SetUp();
        home_ = std::make_unique<kv_test::TempFolder>("kv-csp-data");
        data_ = std::make_unique<kv_test::ScopedEnv>("XDG_DATA_HOME", home_->path());
    }
    void TearDown() override {
        // The reverse of SetUp: the environment variable is restored while the folder still
        // exists, then the folder goes, then the base teardown runs.
        data_.reset();
        home_.reset();
        WriteCert::TearDown();
    }
    // Adds a container holding cert in the given slot. With inStore set, it also adds a store copy
    // whose property names that container, with type 1, flags 0 and keySpec 2.
    void Plant(const char* cont, int sign, const Bytes& cert, bool inStore) {
        fake.AddContainer("TOK1", "APP", cont);
        fake.SetCert("TOK1", "APP", cont, sign, cert.data(), ULONG(cert.size()));
        if (inStore) {
            kv::plat::CertKeyProvInfo kpi{cont, "BRENVO FOR Kalvio CSP v1.1.0", 1, 0, 2};
            ASSERT_TRUE(kv::plat::CertStore().AddReplace(cert.data(), cert.size(), &kpi));
        }
    }
    // Lookup is by exact DER bytes in the default store, which follows XDG_DATA_HOME.
    bool InStore(const Bytes& cert) {
        return bool(kv::plat::CertStore().Find(cert.data(), cert.size()));
    }
    std::unique_ptr<kv_test::TempFolder> home_;
    std::unique_ptr<kv_test::ScopedEnv> data_;
};

// Only containers whose certificate has the same subject name and the same algorithm as mine are
// removed, together with their store copies.
TEST_F(OtherContainers, SameNameAndAlgorithmAreDeletedWithTheirStoreCopies) {
    OpenContext();
    const Bytes mine = MakeCert(RsaKey(1024, 1), "Alice");
    const Bytes sameRsa = MakeCert(RsaKey(1024, 2), "Alice");
    const Bytes otherName = MakeCert(RsaKey(1024, 3), "Bob");
    const Bytes sameNameSm2 = MakeCert(Sm2Key(1), "Alice");
    // "same" has the same name and is RSA, so it goes. "other" has a different name, "sm2" has a
    // different algorithm, and "empty" has no certificate, so all three stay.
    Plant("same", 1, sameRsa, true);
    Plant("other", 0, otherName, true);
    Plant("sm2", 1, sameNameSm2, false);
    fake.AddContainer("TOK1", "APP", "empty");

    // "C1" is the caller's own container and is never removed.
    ASSERT_EQ(DeleteOtherContWithSameCert(&info, "C1", mine.data(), std::uint32_t(mine.size())),
              0u);
    EXPECT_FALSE(fake.HasContainer("TOK1", "APP", "same"));
    EXPECT_FALSE(InStore(sameRsa));
    for (const char* kept : {"C1", "other", "sm2", "empty"})
        EXPECT_TRUE(fake.HasContainer("TOK1", "APP", kept)) << kept;
    EXPECT_TRUE(InStore(otherName));

    // Without a certificate every other container goes.
    ASSERT_EQ(DeleteOtherContWithSameCert(&info, "C1", nullptr, 0), 0u);
    // The null-certificate call removed every container other than C1, including the ones kept
    // above.
    for (const char* gone : {"other", "sm2", "empty"})
        EXPECT_FALSE(fake.HasContainer("TOK1", "APP", gone)) << gone;
    EXPECT_TRUE(fake.HasContainer("TOK1", "APP", "C1"));
    EXPECT_FALSE(InStore(otherName));
    // The deletions left only the context's three handles open.
    EXPECT_EQ(fake.OpenHandles(), 3);

    HAPPLICATION app = info.hApp;
    info.hApp = nullptr;
    // With no application handle the call fails with NTE_FAIL. The handle is put back afterwards
    // so teardown sees the real one.
    EXPECT_EQ(DeleteOtherContWithSameCert(&info, "C1", nullptr, 0), NTE_FAIL);
    info.hApp = app;
}

TEST_F(OtherContainers, NamesOfCertificates) {
    const Bytes rsa = MakeCert(RsaKey(1024), "Name One");
    char name[256];
    std::uint32_t len = 0, alg = 0;
    // GetCertCN fills in the name, a length and an algorithm code: 1 for RSA, 2 for SM2.
    ASSERT_EQ(GetCertCN(rsa.data(), std::uint32_t(rsa.size()), name, &len, &alg), 0u);
    EXPECT_STREQ(name, "Name One");
    // "Name One" has 8 characters, yet len is 9, so the length includes the terminating NUL.
    EXPECT_EQ(len, 9u);
    EXPECT_EQ(alg, 1u);
    const Bytes sm2 = MakeCert(Sm2Key(), std::string(300, 'x'));
    ASSERT_EQ(GetCertCN(sm2.data(), std::uint32_t(sm2.size()), name, &len, &alg), 0u);
    // A 300-character name comes back with len capped at 256, the size of name.
    EXPECT_EQ(len, 256u);
    EXPECT_EQ(alg, 2u);
    // A certificate cut to 10 bytes gives NTE_BAD_DATA.
    EXPECT_EQ(GetCertCN(sm2.data(), 10, name, &len, &alg), NTE_BAD_DATA);
    // This certificate was never put in the store, yet removing it still reports success.
    EXPECT_TRUE(DelCertFromMyStore(rsa.data(), std::uint32_t(rsa.size())));
}

}  // namespace
}  // namespace csp_test
