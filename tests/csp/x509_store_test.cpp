// The bounded certificate reader on OpenSSL-made certificates, the user's
// "My" store folder and the thread's last error.
#include <gtest/gtest.h>

#include <openssl/asn1.h>
#include <openssl/core_names.h>

#include <cstdlib>
#include <fstream>
#include <string>
#include <sys/stat.h>
#include <thread>
#include <vector>
#include <unistd.h>

#include "temp_folder.h"
#include "common/pk/x509.h"
#include "ossl_certs.h"
#include "platform/cert_store.h"
#include "platform/last_error.h"

using csp_test::Bytes;
using csp_test::NameEntry;
using csp_test::Utf8;

namespace {

// Builds a name entry with an explicit ASN.1 string type and raw content bytes, for the types that
// Utf8 does not produce.
NameEntry Raw(const std::string& field, int type, const Bytes& value) {
    return {field, type, value};
}

// The cases fix the display-name choice: common name beats O and OU, OU beats O, O beats C, and
// e-mail beats L. Otherwise the first attribute is used, and an empty subject gives "". Every
// string type comes out as UTF-8: BMP and Universal strings are read big-endian, and a NUL cuts
// the name short.
TEST(X509Reader, SimpleDisplayNameFallbacksAndStringTypes) {
    const std::string zhang = "\xE5\xBC\xA0\xE4\xB8\x89";  // two CJK characters in UTF-8
    struct Case {
        const char* what;
        std::vector<NameEntry> subject;
        std::string expected;
    } cases[] = {
        {"common name first", {Utf8("O", "Org"), Utf8("OU", "Unit"), Utf8("CN", "Alice")}, "Alice"},
        {"unit without common name", {Utf8("O", "Org"), Utf8("OU", "Unit")}, "Unit"},
        {"organisation", {Utf8("C", "CN"), Utf8("O", "Org")}, "Org"},
        {"e-mail attribute",
         {Raw("emailAddress", V_ASN1_IA5STRING, {'a', '@', 'b'}), Utf8("L", "Town")},
         "a@b"},
        {"first attribute", {Utf8("L", "Town"), Utf8("ST", "State")}, "Town"},
        {"no attribute", {}, ""},
        {"UTF8String", {Utf8("CN", zhang)}, zhang},
        {"PrintableString", {Raw("CN", V_ASN1_PRINTABLESTRING, {'B', 'o', 'b'})}, "Bob"},
        {"BMPString", {Raw("CN", V_ASN1_BMPSTRING, {0x5F, 0x20, 0x4E, 0x09})}, zhang},
        {"BMPString surrogate pair",
         {Raw("CN", V_ASN1_BMPSTRING, {0xD8, 0x3D, 0xDE, 0x00})},
         "\xF0\x9F\x98\x80"},
        {"TeletexString as Latin-1", {Raw("CN", V_ASN1_T61STRING, {'J', 0xE9})}, "J\xC3\xA9"},
        {"UniversalString",
         {Raw("CN", V_ASN1_UNIVERSALSTRING, {0, 0, 0x5F, 0x20})},
         "\xE5\xBC\xA0"},
        {"embedded NUL ends the name", {Raw("CN", V_ASN1_UTF8STRING, {'a', 'b', 0, 'c'})}, "ab"},
    };
    // Each case gets a certificate on a fresh key. Every MakeCert certificate has the issuer "Test
    // CA".
    for (const auto& c : cases) {
        const Bytes der = csp_test::MakeCert(csp_test::RsaKey(1024), c.subject);
        ASSERT_FALSE(der.empty()) << c.what;
        X509Info info;
        ASSERT_TRUE(X509_Parse(der.data(), der.size(), &info)) << c.what;
        EXPECT_EQ(info.subjectName, c.expected) << c.what;
        EXPECT_EQ(info.issuerName, "Test CA") << c.what;
    }
}

TEST(X509Reader, RsaAndSm2Keys) {
    // The key size in bytes is bits/8, so 1024 gives 128 and 2048 gives 256.
    for (int bits : {1024, 2048}) {
        EVP_PKEY* key = csp_test::RsaKey(bits);
        const Bytes der = csp_test::MakeCert(key, "rsa");
        X509Info info;
        ASSERT_TRUE(X509_Parse(der.data(), der.size(), &info));
        EXPECT_TRUE(info.IsRsa());
        EXPECT_EQ(info.rsaModulus, csp_test::RsaParam(key, OSSL_PKEY_PARAM_RSA_N));
        // The exponent 65537 is kept as its minimal big-endian bytes 01 00 01.
        EXPECT_EQ(info.rsaExponent, (Bytes{1, 0, 1}));
        EXPECT_EQ(X509_RsaKeyBytes(info), size_t(bits / 8));
        EXPECT_FALSE(X509_IsSm2Point(info));
        EXPECT_EQ(info.serial, (Bytes{0x12, 0x34}));
        EXPECT_EQ(info.notBefore, 1577836800);  // 2020-01-01
        EXPECT_EQ(info.notAfter, 2208988800);   // 2040-01-01
        EXPECT_EQ(info.derLen, der.size());
    }
    EVP_PKEY* sm2 = csp_test::Sm2Key();
    const Bytes der = csp_test::MakeCert(sm2, "sm2");
    X509Info info;
    ASSERT_TRUE(X509_Parse(der.data(), der.size(), &info));
    EXPECT_FALSE(info.IsRsa());
    // SM2 keys carry the generic EC public-key OID. X509_IsSm2Point is what tells them apart.
    EXPECT_EQ(info.keyAlgOid, X509_OID_EC_PUBLIC_KEY);
    ASSERT_TRUE(X509_IsSm2Point(info));
    // The first byte of publicKey is a point-format prefix. The remaining bytes must equal the raw
    // SM2 point.
    EXPECT_EQ(Bytes(info.publicKey.begin() + 1, info.publicKey.end()), csp_test::Sm2Point(sm2));
    EXPECT_EQ(X509_RsaKeyBytes(info), 0u);
    EXPECT_EQ(info.subjectName, "sm2");

    // A 1536-bit RSA key is read but is none of the provider's key sizes.
    const Bytes odd = csp_test::MakeCert(csp_test::RsaKey(1536), "odd");
    ASSERT_TRUE(X509_Parse(odd.data(), odd.size(), &info));
    EXPECT_EQ(X509_RsaKeyBytes(info), 0u);
}

// Every strict prefix of a valid certificate is refused, from length 0 up to one byte short.
TEST(X509Reader, TruncatedOrDamagedDerIsRefused) {
    const Bytes der = csp_test::MakeCert(csp_test::Sm2Key(), "cut");
    X509Info info;
    for (size_t cut = 0; cut < der.size(); ++cut)
        ASSERT_FALSE(X509_Parse(der.data(), cut, &info)) << cut;
    // Trailing bytes are not part of the certificate.
    Bytes longer = der;
    longer.push_back(0);
    // Parsing succeeds with a trailing byte, and derLen reports only the certificate's length.
    // Callers therefore take the certificate's size from derLen, not from the input length.
    ASSERT_TRUE(X509_Parse(longer.data(), longer.size(), &info));
    EXPECT_EQ(info.derLen, der.size());
    // Any single byte changed: no crash, no read outside the buffer.
    for (size_t i = 0; i < der.size(); ++i) {
        Bytes bad = der;
        bad[i] ^= 0xFF;
        // The result is ignored on purpose: the loop only requires that a damaged input returns at
        // all.
        X509_Parse(bad.data(), bad.size(), &info);
    }
}

// dir_ is declared before root_ and folder_, so it is built first. folder_ ends in a slash and is
// the folder DefaultFolder gives when XDG_DATA_HOME is root_.
class CertStoreTest : public ::testing::Test {
protected:
    kv_test::TempFolder dir_{"kv-csp-store"};
    std::string root_ = dir_.path(), folder_ = root_ + "/kvsoft/certstore/My/";
};

kv::plat::CertKeyProvInfo Kpi(const std::string& container, uint32_t keySpec) {
    // Same provider for every entry, with type 1 and flags 0. Only the container and the key spec
    // vary.
    return {container, "BRENVO FOR Kalvio CSP v1.1.0", 1, 0, keySpec};
}

// Converts seconds since 1970 to UTC fields. -1 lands on the last second of 1969. 3661 seconds
// after midnight of 2000-02-29 is 01:01:01 on that leap day. 4102444799 is the last second of
// 2099.
TEST(X509Reader, CivilTimeOfValidityTimes) {
    struct Case {
        std::int64_t t;
        X509CivilTime want;
    } cases[] = {
        {0, {1970, 1, 1, 0, 0, 0}},
        {-1, {1969, 12, 31, 23, 59, 59}},
        {951782400 + 3661, {2000, 2, 29, 1, 1, 1}},
        {4102444799, {2099, 12, 31, 23, 59, 59}},
    };
    for (const Case& c : cases) {
        const X509CivilTime got = X509_CivilTime(c.t);
        // Comparing whole vectors prints all six fields together when a case fails.
        EXPECT_EQ(
            std::vector<int>({got.year, got.month, got.day, got.hour, got.minute, got.second}),
            std::vector<int>(
                {c.want.year, c.want.month, c.want.day, c.want.hour, c.want.minute, c.want.second}))
            << c.t;
    }
}

TEST_F(CertStoreTest, AddReplaceFindRemoveList) {
    kv::plat::CertStore store(folder_);
    const Bytes a = csp_test::MakeCert(csp_test::RsaKey(1024), "A");
    const Bytes b = csp_test::MakeCert(csp_test::RsaKey(1024), "B");
    // The second container name holds a newline, a percent sign and non-ASCII bytes, to exercise
    // escaping in the property file.
    auto kpi1 = Kpi("cont 1", 1), kpi2 = Kpi("line\nbreak % and \xE5\xBC\xA0", 2);
    EXPECT_FALSE(store.Find(a.data(), a.size()));
    // Removing from a store that does not exist yet counts as success.
    EXPECT_TRUE(store.Remove(a.data(), a.size()));  // no store yet: nothing to remove

    ASSERT_TRUE(store.AddReplace(a.data(), a.size(), &kpi1));
    // A null property is allowed, and the entry is then listed with no keyProv.
    ASSERT_TRUE(store.AddReplace(b.data(), b.size(), nullptr));
    struct stat st {};
    ASSERT_EQ(stat(folder_.c_str(), &st), 0);
    // The folder is created with mode 0700 and each file with 0600, so both are accessible to the
    // owner only.
    EXPECT_EQ(st.st_mode & 0777, 0700u);
    auto found = store.Find(a.data(), a.size());
    ASSERT_TRUE(found);
    // Each certificate is kept as a file named after the id that Find returns, with the extension
    // .cer.
    ASSERT_EQ(stat((folder_ + found->id + ".cer").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    EXPECT_EQ(found->der, a);
    ASSERT_TRUE(found->keyProv);
    EXPECT_EQ(found->keyProv->containerName, "cont 1");
    EXPECT_EQ(found->keyProv->keySpec, 1u);

    // Replace: the same bytes, a new property.
    ASSERT_TRUE(store.AddReplace(a.data(), a.size(), &kpi2));
    found = store.Find(a.data(), a.size());
    ASSERT_TRUE(found && found->keyProv);
    EXPECT_EQ(found->keyProv->containerName, kpi2.containerName);
    EXPECT_EQ(found->keyProv->keySpec, 2u);
    EXPECT_EQ(found->keyProv->providerName, "BRENVO FOR Kalvio CSP v1.1.0");
    EXPECT_EQ(store.List().size(), 2u);

    // Found by exact bytes only.
    Bytes other = a;
    // Flipping one bit of the last byte makes Find miss, so matching is on the exact DER bytes.
    other.back() ^= 1;
    EXPECT_FALSE(store.Find(other.data(), other.size()));

    ASSERT_TRUE(store.Remove(a.data(), a.size()));
    EXPECT_FALSE(store.Find(a.data(), a.size()));
    // A second removal of the same certificate still succeeds.
    EXPECT_TRUE(store.Remove(a.data(), a.size()));
    auto list = store.List();
    ASSERT_EQ(list.size(), 1u);
    EXPECT_EQ(list[0].der, b);
    EXPECT_FALSE(list[0].keyProv);
}

TEST_F(CertStoreTest, PlantedLinksAreRefused) {
    kv::plat::CertStore store(folder_);
    const Bytes a = csp_test::MakeCert(csp_test::RsaKey(1024), "A");
    auto kpi = Kpi("c", 1);
    ASSERT_TRUE(store.AddReplace(a.data(), a.size(), &kpi));
    const std::string id = store.Find(a.data(), a.size())->id;

    // A link in place of the certificate file is not followed.
    const std::string target = root_ + "/elsewhere.cer";
    // The certificate file is moved out, and a symlink to it is put in its place. Find and List
    // both skip that entry.
    ASSERT_EQ(rename((folder_ + id + ".cer").c_str(), target.c_str()), 0);
    ASSERT_EQ(symlink(target.c_str(), (folder_ + id + ".cer").c_str()), 0);
    EXPECT_FALSE(store.Find(a.data(), a.size()));
    EXPECT_TRUE(store.List().empty());
    // Writing replaces the link itself, never the file it points to.
    ASSERT_TRUE(store.AddReplace(a.data(), a.size(), &kpi));
    struct stat st {};
    // lstat examines the entry itself rather than its target, so this proves AddReplace left a
    // regular file where the link was.
    ASSERT_EQ(lstat((folder_ + id + ".cer").c_str(), &st), 0);
    EXPECT_TRUE(S_ISREG(st.st_mode));
    EXPECT_TRUE(store.Find(a.data(), a.size()));

    // A store folder that is a link is refused as a whole.
    const std::string linked = root_ + "/linked";
    // A store opened through a symlinked folder fails all three operations.
    ASSERT_EQ(symlink(folder_.c_str(), linked.c_str()), 0);
    kv::plat::CertStore viaLink(linked);
    EXPECT_FALSE(viaLink.Find(a.data(), a.size()));
    EXPECT_FALSE(viaLink.AddReplace(a.data(), a.size(), &kpi));
    EXPECT_FALSE(viaLink.Remove(a.data(), a.size()));
}

TEST_F(CertStoreTest, DefaultFolderAndPropertyFormat) {
    // DefaultFolder is XDG_DATA_HOME followed by "/kvsoft/certstore/My/". The variable is unset
    // right afterwards so later tests in this process do not inherit it.
    setenv("XDG_DATA_HOME", root_.c_str(), 1);
    EXPECT_EQ(kv::plat::CertStore::DefaultFolder(), folder_);
    unsetenv("XDG_DATA_HOME");

    using kv::plat::CertStore;
    kv::plat::CertKeyProvInfo info;
    // One key=value line per field, in a fixed order, each ending in a newline. '%' is encoded as
    // %25 and a newline as %0A, so "a%b\nc" becomes "a%25b%0Ac".
    const std::string text = CertStore::FormatKeyProv(Kpi("a%b\nc", 2));
    EXPECT_EQ(
        text,
        "container=a%25b%0Ac\nprovider=BRENVO FOR Kalvio CSP v1.1.0\ntype=1\nflags=0\nkeyspec=2\n");
    // An unknown key such as "future" is ignored, and the escaped name decodes back exactly.
    ASSERT_TRUE(CertStore::ParseKeyProv(text + "future=1\n", &info));
    EXPECT_EQ(info.containerName, "a%b\nc");
    // Each case must be refused: a missing key, a repeated key, a cut escape, a type beyond the
    // 32-bit range, and text that lacks its final newline.
    const char* bad[] = {
        "container=a\nprovider=p\ntype=1\nflags=0\n",                          // keyspec missing
        "container=a\ncontainer=b\nprovider=p\ntype=1\nflags=0\nkeyspec=1\n",  // twice
        "container=a%4\nprovider=p\ntype=1\nflags=0\nkeyspec=1\n",             // cut escape
        "container=a\nprovider=p\ntype=99999999999\nflags=0\nkeyspec=1\n",     // out of range
        "container=a\nprovider=p\ntype=1\nflags=0\nkeyspec=1",                 // no final newline
    };
    for (const char* b : bad) EXPECT_FALSE(CertStore::ParseKeyProv(b, &info)) << b;
}

TEST(LastError, OneWordPerThread) {
    kv::plat::SetLastErrorCode(0x80090020u);
    // seen starts at 1, so a thread that never stored anything cannot pass as 120.
    std::uint32_t seen = 1;
    std::thread t([&] {
        kv::plat::SetLastErrorCode(120);
        seen = kv::plat::GetLastErrorCode();
    });
    // join comes before seen is read, which orders the thread's write before the check.
    t.join();
    EXPECT_EQ(seen, 120u);
    // The other thread's code did not change this thread's error.
    EXPECT_EQ(kv::plat::GetLastErrorCode(), 0x80090020u);
}

}  // namespace
