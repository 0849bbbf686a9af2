// The key and hash entries of the device library against the simulated
// token, through the library loaded at run time; a tap records the commands
// on the wire.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "build_dir.h"
#include "KV_HD_Ulvar7/face/api.h"
#include "apdu_tap.h"
#include "common/crypto/randgen.h"
#include "common/crypto/sha256.h"
#include "common/pk/rsa.h"
#include "common/pk/sm2.h"
#include "personalised_image.h"
#include "platform/dynlib.h"
#include "sim_process.h"

#ifdef KV_HAVE_OPENSSL
#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/ec.h>
#include <openssl/evp.h>
#include <openssl/rsa.h>

#include "ossl_keys.h"
#endif

using devlib_test::ApduTap;
using Bytes = std::vector<uint8_t>;

namespace {

// Status codes as the library returns them. kSmall comes with the needed length written back;
// kHandle answers freed, wrong-kind, foreign or closed-token objects; kParam answers null or
// malformed arguments. kRefused and kTimeout end a confirmation that the token refused or whose
// countdown ran out.
constexpr uint32_t kParam = 0x10000001;
constexpr uint32_t kSmall = 0x10000003;
constexpr uint32_t kDataLength = 0x10000004;
constexpr uint32_t kInvalidFlag = 0x10000005;
constexpr uint32_t kFlagSupported = 0x10000007;
constexpr uint32_t kHandle = 0x1000000B;
constexpr uint32_t kSoftDecrypt = 0x208;
constexpr uint32_t kAlgSupport = 0x209;
constexpr uint32_t kCryptInit = 0x20B;
constexpr uint32_t kKeyType = 0x210;
constexpr uint32_t kKeyLength = 0x219;
constexpr uint32_t kRefused = 0x8000FF06;
constexpr uint32_t kTimeout = 0x8000FF07;

// The library, loaded once; its fixed waits are scaled down so that a
// confirmation countdown of 60 s passes in about a second.
UkFunctionList* Table() {
    // A function-local static: the library is loaded and its table fetched once per test binary,
    // and the language makes that first call thread-safe. A failed load stays nullptr, and each
    // SetUp then stops at its assertion.
    static UkFunctionList* table = []() -> UkFunctionList* {
        // Set before the library is loaded, so the scaled waits are in effect from its first use.
        setenv("KVSOFT_WAIT_SCALE", "0.02:8000", 1);
        void* lib = kv::plat::LoadLibraryFile(kv_test::BuildPath("lib/libTovren_Kalvio_LIB.so"));
        if (lib == nullptr) return nullptr;
        // ukGetFunctionList fills t with the entry table; a missing symbol or a non-zero status
        // leaves the result nullptr.
        auto get = kv::plat::ResolveSymbolAs<UkFn_GetFunctionList>(lib, "ukGetFunctionList");
        UkFunctionList* t = nullptr;
        return get != nullptr && get(&t) == 0 ? t : nullptr;
    }();
    return table;
}

// Reads pairs of hex digits; the loop stops when fewer than two characters are left, so an odd
// last digit is dropped: "abc" gives {0xab}. std::stoi throws on a pair that is not hex.
Bytes Hex(const char* h) {
    Bytes b;
    for (size_t i = 0; h[i] && h[i + 1]; i += 2)
        b.push_back(static_cast<uint8_t>(std::stoi(std::string(h + i, 2), nullptr, 16)));
    return b;
}
Bytes Str(const std::string& s) { return Bytes(s.begin(), s.end()); }
// A failing generator is reported as a test failure, but the buffer is returned anyway.
Bytes Random(size_t n) {
    Bytes b(n);
    EXPECT_EQ(RandGen_GetBytes(b.data(), n), 0u);
    return b;
}
// a is taken by value, so the result is built on a copy and neither argument changes.
Bytes Cat(Bytes a, const Bytes& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}
// SHA-256 in the host, used to build the DigestInfo that the RSA signatures are compared with.
Bytes Sha256(const Bytes& m) {
    Sha256Ctx c;
    sha256_init(&c);
    sha256_update(&c, m.data(), m.size());
    Bytes out(32);
    sha256_final(out.data(), &c);
    return out;
}
// The DigestInfo prefix for SHA-256: its 19 bytes followed by a 32-byte digest give the 51 bytes
// that a PKCS #1 v1.5 signature with SHA-256 carries.
const Bytes kSha256Info = Hex("3031300d060960864801650304020105000420");

#ifdef KV_HAVE_OPENSSL
using kv_test::OsslRsaPublicKey;
// The SM2 public key with coordinates x and y.
EVP_PKEY* OsslSm2(const Bytes& x, const Bytes& y) { return kv_test::OsslSm2PublicKey(Cat(x, y)); }

using kv_test::OsslVerifyMessage;
using kv_test::OsslVerifySm2Digest;

// PKCS #1 v1.5 encryption by OpenSSL, as cipher text made outside the library for the token to
// decrypt. The first EVP_PKEY_encrypt call, with a null output, learns the size. Any failing step
// gives an empty vector, and the context is freed on every path.
Bytes OsslRsaEncrypt(EVP_PKEY* key, const Bytes& m) {
    EVP_PKEY_CTX* c = EVP_PKEY_CTX_new_from_pkey(nullptr, key, nullptr);
    size_t n = 0;
    Bytes out;
    if (EVP_PKEY_encrypt_init(c) == 1 && EVP_PKEY_CTX_set_rsa_padding(c, RSA_PKCS1_PADDING) == 1 &&
        EVP_PKEY_encrypt(c, nullptr, &n, m.data(), m.size()) == 1) {
        out.resize(n);
        if (EVP_PKEY_encrypt(c, out.data(), &n, m.data(), m.size()) != 1) out.clear();
    }
    EVP_PKEY_CTX_free(c);
    return out;
}

// One-shot cipher; empty when the cipher is not available here.
Bytes OsslCipher(const char* name, const Bytes& key, const Bytes& iv, const Bytes& in, bool pad) {
    // A null fetch means this OpenSSL has no such cipher loaded, and the empty result makes the
    // caller skip its comparison.
    EVP_CIPHER* ciph = EVP_CIPHER_fetch(nullptr, name, nullptr);
    if (ciph == nullptr) return {};
    // 32 extra bytes cover the one block at most that padding adds, for 8- and 16-byte blocks.
    Bytes out(in.size() + 32);
    EVP_CIPHER_CTX* c = EVP_CIPHER_CTX_new();
    int n = 0, m = 0;
    // An empty iv stands for ECB, so nullptr is passed instead of the data of an empty vector.
    EVP_EncryptInit_ex2(c, ciph, key.data(), iv.empty() ? nullptr : iv.data(), nullptr);
    // pad true selects PKCS padding. Without it the input must be a whole number of blocks, which
    // the callers' 48 bytes are.
    EVP_CIPHER_CTX_set_padding(c, pad ? 1 : 0);
    EVP_EncryptUpdate(c, out.data(), &n, in.data(), int(in.size()));
    EVP_EncryptFinal_ex(c, out.data() + n, &m);
    EVP_CIPHER_CTX_free(c);
    EVP_CIPHER_free(ciph);
    // Trimmed to what Update and Final wrote together.
    out.resize(size_t(n + m));
    return out;
}
#endif

// Each test gets a simulated token loaded with the personalised image and served through an
// ApduTap that records every command on the wire. The token is opened through the tap's HID path
// and logged in with the PIN. The tap is then cleared, so each test sees only the commands of its
// own calls.
class KeysOnToken : public ::testing::Test {
protected:
    void SetUp() override {
        t_ = Table();
        ASSERT_NE(t_, nullptr) << kv::plat::LastLibraryError();
        // installPersonalised and serve return an empty string on success and an error text
        // otherwise, which the assertion prints.
        ASSERT_EQ(sim_.installPersonalised(), "");
        ASSERT_EQ(sim_.serve({kv::testdata::kPersonalisedSerial}), "");
        tap_ = std::make_unique<ApduTap>(sim_.tokenDir(), sim_.folder(),
                                         kv::testdata::kPersonalisedSerial);
        ASSERT_TRUE(tap_->ok());
        // The library's token directory is pointed at the tap's directory before OpenToken, so the
        // commands it sends pass through the tap.
        setenv("KVSOFT_TOKEN_DIR", tap_->dir().c_str(), 1);
        std::string path = tap_->hidPath();
        // OpenToken takes a non-const char*, hence the copy into a std::string.
        ASSERT_EQ(t_->OpenToken(path.data(), &h_), 0u) << path;
        const std::string pin = "907142";
        ASSERT_EQ(t_->Login(h_, 1, 1, reinterpret_cast<const BYTE*>(pin.data()), 6), 0u);
        // Drops the commands of open and login.
        tap_->clear();
    }
    void TearDown() override {
        // h_ stays nullptr when SetUp stopped before OpenToken succeeded; nothing is closed then.
        if (h_ != nullptr) t_->CloseToken(h_);
        tap_.reset();
    }

    // Sends a text command to this serial's simulated token; the tests expect "ok" back.
    std::string Ctl(const std::string& cmd) {
        return sim_.control(kv::testdata::kPersonalisedSerial, cmd);
    }

    // Filters the recorded commands by the instruction byte, the second byte of a command;
    // commands shorter than two bytes are skipped.
    std::vector<Bytes> Sent(uint8_t ins) {
        std::vector<Bytes> out;
        for (const Bytes& c : tap_->commands())
            if (c.size() >= 2 && c[1] == ins) out.push_back(c);
        return out;
    }

    // A new SM2 key pair in 11 i / 12 i; its public point.
    void GenSm2(uint8_t i, Bytes* x, Bytes* y) {
        // The public and private files share the index i; the sign and decrypt objects name the
        // private one, 12 i. The blob's 256 bits give the 32-byte x and y.
        UkFid pub{0x11, i}, pri{0x12, i};
        ASSERT_EQ(t_->GenerateKeyPair(h_, kUkAlgSm2, 256, 0, 0, &pub, &pri), 0u);
        x->assign(32, 0);
        y->assign(32, 0);
        UkPubKeyBlob blob{256, x->data(), y->data()};
        ASSERT_EQ(t_->ExportPublicKey(h_, kUkAlgSm2, &pub, &blob), 0u);
    }
    // A new RSA key pair in 02 i / 03 i; its modulus.
    Bytes GenRsa(uint8_t i, uint32_t bits) {
        UkFid pub{0x02, i}, pri{0x03, i};
        EXPECT_EQ(t_->GenerateKeyPair(h_, kUkAlgRsa, bits, 0, 0, &pub, &pri), 0u);
        // Both buffers are sized for 2048 bits; the export writes the actual size into blob.bits,
        // and the modulus is cut to it: 1024 bits leave 128 bytes. The exponent is not kept.
        Bytes n(256), e(256);
        UkPubKeyBlob blob{2048, n.data(), e.data()};
        EXPECT_EQ(t_->ExportPublicKey(h_, kUkAlgRsa, &pub, &blob), 0u);
        n.resize(blob.bits / 8);
        return n;
    }

    CASymKeyObject* Asym(BYTE alg, BYTE useKind, BYTE pad, const void* key, DWORD size = 0,
                         uint32_t want = 0) {
        // AsymKeyInit's status is compared with want; on a refusal k stays nullptr, which the
        // callers of the refusing cases do not use.
        UkAsymKeyParam p{alg, useKind, pad, key, size};
        CASymKeyObject* k = nullptr;
        EXPECT_EQ(t_->AsymKeyInit(h_, &p, &k), want);
        return k;
    }

    // Software SM2 object for a public point.
    CASymKeyObject* SoftSm2Public(BYTE use, Bytes& x, Bytes& y) {
        UkPubKeyBlob blob{256, x.data(), y.data()};
        // 0x40 marks a software object built from the blob and not from a file on the token; pad 1
        // as for the token's SM2 objects.
        return Asym(kUkAlgSm2, static_cast<BYTE>(0x40 | use), 1, &blob);
    }
    // Software RSA public object.
    CASymKeyObject* SoftRsaPublic(BYTE use, BYTE pad, const Bytes& n) {
        // The exponent is big-endian and as long as the modulus; ones in its last and third-last
        // bytes give 0x010001, that is 65537.
        Bytes nn = n, e(n.size(), 0);
        e[e.size() - 3] = 1;
        e[e.size() - 1] = 1;
        // The size in bits follows the modulus: 128 bytes give 1024 bits.
        UkPubKeyBlob blob{static_cast<DWORD>(8 * n.size()), nn.data(), e.data()};
        return Asym(kUkAlgRsa, static_cast<BYTE>(0x40 | use), pad, &blob);
    }

    // Feeds in as the given pieces, appending each Update's output, then calls Final. The pieces
    // must add up to in.size(), since off only moves forward. Each piece gets 32 bytes of room
    // beyond its length for bytes held from earlier pieces.
    Bytes SymRun(bool encrypt, CSymKeyObj* k, const Bytes& in, const std::vector<size_t>& pieces) {
        Bytes out;
        size_t off = 0;
        // The entries are chosen once; both are function pointers from the table.
        auto update = encrypt ? t_->SymKeyEncUpdate : t_->SymKeyDecUpdate;
        auto final = encrypt ? t_->SymKeyEncFinal : t_->SymKeyDecFinal;
        for (size_t p : pieces) {
            Bytes buf(p + 32);
            DWORD n = static_cast<DWORD>(buf.size());
            // A zero-length piece gets the address of this byte, so the library never gets a null
            // pointer for empty input.
            const uint8_t dummy = 0;
            EXPECT_EQ(
                update(k, p ? in.data() + off : &dummy, static_cast<DWORD>(p), buf.data(), &n), 0u);
            out.insert(out.end(), buf.begin(), buf.begin() + n);
            off += p;
        }
        // 32 bytes hold what Final can give: a padded last block or the rest held back at
        // decryption.
        Bytes buf(32);
        DWORD n = 32;
        EXPECT_EQ(final(k, buf.data(), &n), 0u);
        out.insert(out.end(), buf.begin(), buf.begin() + n);
        return out;
    }

    CSymKeyObj* SymInit(bool encrypt, BYTE alg, BYTE mode, BYTE pad, const Bytes& key,
                        const Bytes* iv, uint32_t want = 0) {
        // A null iv passes no IV; want is checked as in Asym, and k stays nullptr on a refusal.
        UkSymKeyParam p{
            alg, mode, pad, key.data(), static_cast<DWORD>(key.size()), iv ? iv->data() : nullptr};
        CSymKeyObj* k = nullptr;
        EXPECT_EQ((encrypt ? t_->SymKeyEncInit : t_->SymKeyDecInit)(h_, &p, &k), want);
        return k;
    }

    UkFunctionList* t_ = nullptr;
    kv::sim::SimProcess sim_;
    std::unique_ptr<ApduTap> tap_;
    UkTokenContext* h_ = nullptr;
};

// ---- hash objects ----

TEST_F(KeysOnToken, HashObjectsGiveTheKnownAnswers) {
    // Each case pairs an algorithm number with a message and its known digest in hex.
    struct Case {
        DWORD alg;
        std::string msg;
        const char* digest;
    } cases[] = {
        {8, "abc", "900150983cd24fb0d6963f7d28e17f72"},
        {8, "message digest", "f96b697d7cb7938d525a2f31aaf161d0"},
        {9, "abc", "a9993e364706816aba3e25717850c26c9cd0d89d"},
        {9, "abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq",
         "84983e441c3bd26ebaae4aa1f95129e5e54670f1"},
        {10, "abc", "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
        {10, "abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq",
         "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1"},
        {15, "abc", "66c7f0f462eeedd9d1f2d46bdc10e4e24167c4875cf2f7a2297da02b8f4ba8e0"},
        {15,
         std::string(64, 'x').replace(
             0, 64, "abcdabcdabcdabcdabcdabcdabcdabcdabcdabcdabcdabcdabcdabcdabcdabcd"),
         "debe9ff92275b8a138604889c18e5a4d6fdb70e5387e5765293dcba39c0c5732"},
    };
    for (const Case& c : cases) {
        CHashObject* hh = nullptr;
        ASSERT_EQ(t_->HashInit(h_, c.alg, &hh), 0u);
        // In pieces, with an empty one.
        const BYTE* m = reinterpret_cast<const BYTE*>(c.msg.data());
        // One byte, an empty piece and the rest, so both carrying data across Updates and an empty
        // Update are tested.
        EXPECT_EQ(t_->HashUpdate(hh, m, 1), 0u);
        EXPECT_EQ(t_->HashUpdate(hh, m, 0), 0u);
        EXPECT_EQ(t_->HashUpdate(hh, m + 1, static_cast<DWORD>(c.msg.size() - 1)), 0u);
        Bytes want = Hex(c.digest);
        Bytes got(64);
        // One byte too short: HashFinal answers kSmall with the needed length and keeps the
        // object, as the second Final below shows.
        DWORD n = static_cast<DWORD>(want.size() - 1);
        EXPECT_EQ(t_->HashFinal(hh, got.data(), &n), kSmall);
        EXPECT_EQ(n, want.size());
        n = static_cast<DWORD>(got.size());
        ASSERT_EQ(t_->HashFinal(hh, got.data(), &n), 0u);
        got.resize(n);
        EXPECT_EQ(got, want) << c.alg << " " << c.msg;
        // Freed: the handle is refused.
        EXPECT_EQ(t_->HashUpdate(hh, m, 1), kHandle);
    }
    CHashObject* hh = nullptr;
    // 11 is an algorithm the library refuses; a null output pointer is a parameter error. Hashing
    // never reaches the token, so nothing is on the wire.
    EXPECT_EQ(t_->HashInit(h_, 11, &hh), kAlgSupport);
    EXPECT_EQ(t_->HashInit(h_, 15, nullptr), kParam);
    EXPECT_TRUE(tap_->commands().empty());
}

// ---- handles ----

TEST_F(KeysOnToken, WrongFreedAndForeignHandlesAreRefused) {
    CHashObject* hh = nullptr;
    ASSERT_EQ(t_->HashInit(h_, 15, &hh), 0u);
    // A hash handle where a key object is expected, and the other way round.
    EXPECT_EQ(t_->AsymKeyFinal(reinterpret_cast<CASymKeyObject*>(hh)), kHandle);
    const BYTE in[16] = {};
    BYTE out[64];
    DWORD n = sizeof out;
    EXPECT_EQ(t_->SymKeyEncUpdate(reinterpret_cast<CSymKeyObj*>(hh), in, 16, out, &n), kHandle);

    // A foreign record that carries the hash tag in every likely place.
    alignas(16) uint32_t foreign[64];
    // Every word of the record gets one value, so whatever offset the library reads its tag from,
    // it finds that value; none of these records was made by the library, so each must be refused.
    for (uint32_t& w : foreign) w = 64;
    EXPECT_EQ(t_->HashUpdate(reinterpret_cast<CHashObject*>(foreign), in, 16), kHandle);
    n = sizeof out;
    EXPECT_EQ(t_->HashFinal(reinterpret_cast<CHashObject*>(foreign), out, &n), kHandle);
    for (uint32_t& w : foreign) w = 0x534B4559;
    n = sizeof out;
    EXPECT_EQ(t_->SymKeyEncFinal(reinterpret_cast<CSymKeyObj*>(foreign), out, &n), kHandle);
    for (uint32_t& w : foreign) w = 0x48415244;
    EXPECT_EQ(t_->AsymKeyFinal(reinterpret_cast<CASymKeyObject*>(foreign)), kHandle);

    // Freed handles.
    n = sizeof out;
    // A successful Final frees the object, so the second call finds a freed handle.
    ASSERT_EQ(t_->HashFinal(hh, out, &n), 0u);
    n = sizeof out;
    EXPECT_EQ(t_->HashFinal(hh, out, &n), kHandle);
    Bytes x, y;
    GenSm2(0, &x, &y);
    CASymKeyObject* k = SoftSm2Public(kUkUseVerify, x, y);
    ASSERT_NE(k, nullptr);
    // Software objects are freed by AsymKeyFinal the same way.
    EXPECT_EQ(t_->AsymKeyFinal(k), 0u);
    EXPECT_EQ(t_->AsymKeyFinal(k), kHandle);
    Bytes key(16, 1);
    // SM4 in ECB with PKCS padding needs no IV.
    CSymKeyObj* s = SymInit(true, kUkAlgSm4, 1, 2, key, nullptr);
    ASSERT_NE(s, nullptr);
    n = sizeof out;
    ASSERT_EQ(t_->SymKeyEncFinal(s, out, &n), 0u);
    n = sizeof out;
    EXPECT_EQ(t_->SymKeyEncUpdate(s, in, 16, out, &n), kHandle);

    // NULL arguments.
    EXPECT_EQ(t_->HashUpdate(nullptr, in, 1), kParam);
    // A null handle is a parameter error, not a handle error.
    EXPECT_EQ(t_->AsymKeyFinal(nullptr), kParam);
}

TEST_F(KeysOnToken, OperationsOutsideTheObjectsUseAreRefused) {
    Bytes key(16, 7), iv(16, 0);
    CSymKeyObj* enc = SymInit(true, kUkAlgSm4, 2, 2, key, &iv);
    ASSERT_NE(enc, nullptr);
    BYTE in[32] = {}, out[64];
    DWORD n = sizeof out;
    // An encryption object refuses the decryption entries with kCryptInit.
    EXPECT_EQ(t_->SymKeyDecUpdate(enc, in, 16, out, &n), kCryptInit);
    n = sizeof out;
    EXPECT_EQ(t_->SymKeyDecFinal(enc, out, &n), kCryptInit);
    // A length whose work room cannot be counted is refused before the input is read.
    n = 0xFFFFFFFFu;
    // in holds 32 bytes, so an input of 0xFFFFFFF0 bytes could not be read; only a non-zero status
    // is pinned.
    EXPECT_NE(t_->SymKeyEncUpdate(enc, in, 0xFFFFFFF0u, out, &n), 0u);
    n = sizeof out;
    // The refused call left the object alive, and this Final frees it.
    ASSERT_EQ(t_->SymKeyEncFinal(enc, out, &n), 0u);

    Bytes x, y;
    GenSm2(1, &x, &y);
    CASymKeyObject* ver = SoftSm2Public(kUkUseVerify, x, y);
    n = sizeof out;
    // A verification object refuses signing and encryption.
    EXPECT_EQ(t_->PrikeySign(ver, 0, 0, in, 32, out, &n), kCryptInit);
    EXPECT_EQ(t_->PubkeyEnc(ver, in, 16, out, &n), kCryptInit);
    t_->AsymKeyFinal(ver);

    // Output sizes.
    UkFid fid{0x12, 1};
    // The SM2 key pair generated in 11 01 / 12 01 just above.
    CASymKeyObject* sign = Asym(kUkAlgSm2, kUkUseSign, 1, &fid);
    // 10 bytes of room for a 64-byte r and s: kSmall, with 64 written back.
    n = 10;
    EXPECT_EQ(t_->PrikeySign(sign, 0, 0, in, 32, out, &n), kSmall);
    EXPECT_EQ(n, 64u);
    t_->AsymKeyFinal(sign);

    // A 1024-bit key, so blocks of 128 bytes.
    Bytes modulus = GenRsa(2, 1024);
    CASymKeyObject* pe = SoftRsaPublic(kUkUseEncrypt, 2, modulus);
    BYTE data[100] = {};
    // A null output asks only for the size: status 0 and 128 bytes.
    n = 0;
    EXPECT_EQ(t_->PubkeyEnc(pe, data, 100, nullptr, &n), 0u);
    EXPECT_EQ(n, 128u);
    // 100 bytes of room are less than the 128 needed.
    n = 100;
    EXPECT_EQ(t_->PubkeyEnc(pe, data, 100, out, &n), kSmall);
    EXPECT_EQ(n, 128u);
    t_->AsymKeyFinal(pe);

    // Parameters of AsymKeyInit.
    Asym(kUkAlgSm2, kUkUseSign, 3, &fid, 0, kInvalidFlag);
    // Pad 3 is no valid flag; algorithm 3 is no asymmetric key type.
    Asym(3, kUkUseSign, 1, &fid, 0, kKeyType);
}

// ---- symmetric key objects ----

struct SymCase {
    BYTE alg;
    size_t keyLen;
    BYTE mode;  // as passed: its low four bits count
    // 1 for no padding, 2 for PKCS padding, as the data lengths below show.
    BYTE pad;
    // The OpenSSL name of the same cipher; its ECB or CBC must match the mode's low four bits.
    const char* ossl;
};

TEST_F(KeysOnToken, SoftwareCiphersInEveryModeMatchTheOracle) {
    // 0x12 counts as CBC and 0x21 as ECB, since only the low four bits are read.
    const SymCase cases[] = {
        {kUkAlgSm4, 16, 1, 1, "SM4-ECB"},       {kUkAlgSm4, 16, 0x12, 2, "SM4-CBC"},
        {kUkAlgSm4, 16, 0x21, 2, "SM4-ECB"},    {kUkAlgAes, 16, 1, 2, "AES-128-ECB"},
        {kUkAlgAes, 24, 2, 2, "AES-192-CBC"},   {kUkAlgAes, 32, 2, 1, "AES-256-CBC"},
        {kUkAlgDes, 8, 1, 2, "DES-ECB"},        {kUkAlgDes, 8, 2, 1, "DES-CBC"},
        {kUkAlg3Des, 16, 1, 2, "DES-EDE-ECB"},  {kUkAlg3Des, 16, 2, 2, "DES-EDE-CBC"},
        {kUkAlg3Des, 24, 2, 1, "DES-EDE3-CBC"}, {kUkAlg3Des, 24, 1, 2, "DES-EDE3-ECB"},
    };
    for (const SymCase& c : cases) {
        SCOPED_TRACE(c.ossl);
        const size_t block = (c.alg == kUkAlgDes || c.alg == kUkAlg3Des) ? 8 : 16;
        Bytes key = Random(c.keyLen), iv = Random(block);
        // With padding 45 bytes become 48; without it 48 is a whole number of 8- or 16-byte
        // blocks, so the cipher text is 48 bytes in each case.
        Bytes plain = Random(c.pad == 2 ? 45 : 48);
        const bool cbc = (c.mode & 0x0F) == 2;
        CSymKeyObj* e = SymInit(true, c.alg, c.mode, c.pad, key, cbc ? &iv : nullptr);
        ASSERT_NE(e, nullptr);
        // Pieces 13, 0, 3 and the rest: for 45 bytes the rest is 29, for 48 it is 32, and both add
        // up to the whole input.
        Bytes cipher = SymRun(true, e, plain, {13, 0, 3, plain.size() - 16});
        EXPECT_EQ(cipher.size(), c.pad == 2 ? 48u : 48u);
#ifdef KV_HAVE_OPENSSL
        // The oracle pads exactly when the object does.
        Bytes want = OsslCipher(c.ossl, key, cbc ? iv : Bytes{}, plain, c.pad == 2);
        if (!want.empty()) {
            EXPECT_EQ(cipher, want);
        }
#endif
        CSymKeyObj* d = SymInit(false, c.alg, c.mode, c.pad, key, cbc ? &iv : nullptr);
        ASSERT_NE(d, nullptr);
        // Decryption in pieces of 7 and the rest, cut across block edges.
        EXPECT_EQ(SymRun(false, d, cipher, {7, cipher.size() - 7}), plain);
    }
    // Known answers where no oracle may be at hand: SM4 (GB/T 32907) and DES.
    Bytes sm4 = Hex("0123456789abcdeffedcba9876543210");
    // The standard's known answer, where the key is also the plain text.
    CSymKeyObj* e = SymInit(true, kUkAlgSm4, 1, 1, sm4, nullptr);
    EXPECT_EQ(SymRun(true, e, sm4, {16}), Hex("681edf34d206965e86b3e94f536e4246"));
    Bytes des = Hex("133457799bbcdff1");
    e = SymInit(true, kUkAlgDes, 1, 1, des, nullptr);
    EXPECT_EQ(SymRun(true, e, Hex("0123456789abcdef"), {8}), Hex("85e813540f0ab405"));
    // Two-key triple DES is K1 K2 K1.
    Bytes k2 = Random(16), k3 = Cat(k2, Bytes(k2.begin(), k2.begin() + 8));
    Bytes p = Random(16);
    CSymKeyObj* a = SymInit(true, kUkAlg3Des, 1, 1, k2, nullptr);
    CSymKeyObj* b = SymInit(true, kUkAlg3Des, 1, 1, k3, nullptr);
    EXPECT_EQ(SymRun(true, a, p, {16}), SymRun(true, b, p, {16}));
    // The software ciphers send nothing to the token.
    EXPECT_TRUE(tap_->commands().empty());
}

TEST_F(KeysOnToken, SymmetricStreamsAndRefusals) {
    // AES-192 CBC PKCS #5: 40 bytes give 32 at Update and 16 at Final;
    // decrypting the 48 in one Update gives 32 and Final the last 8.
    Bytes key = Random(24), iv = Random(16), plain = Random(40);
    CSymKeyObj* e = SymInit(true, kUkAlgAes, 2, 2, key, &iv);
    Bytes out(64);
    DWORD n = 64;
    // 40 bytes give two whole blocks; 8 stay held for Final.
    ASSERT_EQ(t_->SymKeyEncUpdate(e, plain.data(), 40, out.data(), &n), 0u);
    EXPECT_EQ(n, 32u);
    Bytes cipher(out.begin(), out.begin() + 32);
    // 15 bytes of room for a 16-byte padded block: kSmall, with 16 written back, and the object
    // stays usable.
    n = 15;
    EXPECT_EQ(t_->SymKeyEncFinal(e, out.data(), &n), kSmall);
    EXPECT_EQ(n, 16u);
    n = 16;
    ASSERT_EQ(t_->SymKeyEncFinal(e, out.data(), &n), 0u);
    cipher.insert(cipher.end(), out.begin(), out.begin() + 16);
    CSymKeyObj* d = SymInit(false, kUkAlgAes, 2, 2, key, &iv);
    n = 31;
    EXPECT_EQ(t_->SymKeyDecUpdate(d, cipher.data(), 48, out.data(), &n), kSmall);
    EXPECT_EQ(n, 32u);
    ASSERT_EQ(t_->SymKeyDecUpdate(d, cipher.data(), 48, out.data(), &n), 0u);
    EXPECT_EQ(n, 32u);
    n = 16;
    // Final writes after the 32 bytes already given and removes the padding, leaving 8 of the last
    // block.
    ASSERT_EQ(t_->SymKeyDecFinal(d, out.data() + 32, &n), 0u);
    EXPECT_EQ(n, 8u);
    EXPECT_EQ(Bytes(out.begin(), out.begin() + 40), plain);

    // DES without padding: 12 bytes give 8; Final with 4 held gives 1003
    // (and frees the object).
    Bytes dk = Random(8);
    // DES without padding; of the 12 bytes, 8 come out and 4 stay held.
    e = SymInit(true, kUkAlgDes, 1, 1, dk, nullptr);
    n = 64;
    ASSERT_EQ(t_->SymKeyEncUpdate(e, plain.data(), 12, out.data(), &n), 0u);
    EXPECT_EQ(n, 8u);
    n = 64;
    EXPECT_EQ(t_->SymKeyEncFinal(e, out.data(), &n), 1003u);
    // The failing Final freed the object, so the handle is now refused.
    EXPECT_EQ(t_->SymKeyEncFinal(e, out.data(), &n), kHandle);

    // Bad padding at decryption Final: 0x208, the object stays; a second
    // Final ends it.
    Bytes k4 = Random(16);
    // 16 bytes of 0x11 encrypted without padding and decrypted with it: the last byte, 0x11 = 17,
    // is more than the 16-byte block can hold, so the padding cannot be valid.
    e = SymInit(true, kUkAlgSm4, 1, 1, k4, nullptr);
    Bytes bad = SymRun(true, e, Bytes(16, 0x11), {16});
    d = SymInit(false, kUkAlgSm4, 1, 2, k4, nullptr);
    n = 64;
    ASSERT_EQ(t_->SymKeyDecUpdate(d, bad.data(), 16, out.data(), &n), 0u);
    n = 64;
    EXPECT_EQ(t_->SymKeyDecFinal(d, out.data(), &n), kSoftDecrypt);
    n = 64;
    // After the refusal the object still exists; this Final succeeds and frees it.
    EXPECT_EQ(t_->SymKeyDecFinal(d, out.data(), &n), 0u);
    EXPECT_EQ(t_->SymKeyDecFinal(d, out.data(), &n), kHandle);

    // Init refusals.
    SymInit(true, kUkAlgSm4, 0x12, 2, k4, nullptr, kParam);  // CBC without IV
    // Mode 3 is not supported; pad 3 is no valid flag; algorithm 3 is not supported; 20, 15 and 24
    // bytes are no key length for AES, SM4 and SSF33.
    SymInit(true, kUkAlgSm4, 3, 2, k4, &iv, kFlagSupported);
    SymInit(true, kUkAlgSm4, 1, 3, k4, nullptr, kInvalidFlag);
    SymInit(true, 3, 1, 2, k4, nullptr, kAlgSupport);
    SymInit(true, kUkAlgAes, 1, 2, Random(20), nullptr, kKeyLength);
    SymInit(true, kUkAlgSm4, 1, 2, Random(15), nullptr, kKeyLength);
    SymInit(true, kUkAlgSsf33, 1, 2, Random(24), nullptr, kKeyLength);
    // A key longer than the key field is refused before it is read.
    UkSymKeyParam p{kUkAlgAes, 1, 2, k4.data(), 65, nullptr};
    CSymKeyObj* none = nullptr;
    EXPECT_EQ(t_->SymKeyEncInit(h_, &p, &none), kKeyLength);
    // A refused Init leaves the output null.
    EXPECT_EQ(none, nullptr);
}

TEST_F(KeysOnToken, TokenCiphersRoundTripAndChain) {
    struct Case {
        BYTE alg;
        BYTE mode;
        BYTE pad;
        // The P2 byte, the fourth byte, of the 0x9B set-up command sent at Init.
        uint8_t encP2;
    } cases[] = {
        {kUkAlgSm1, 1, 1, 0x00},
        {kUkAlgSm1, 2, 2, 0x10},
        {kUkAlgSsf33, 1, 2, 0x04},
        {kUkAlgSsf33, 2, 1, 0x14},
    };
    for (const Case& c : cases) {
        // A label such as 1 * 100 + 2 * 10 + 2 for the case, scaled by the algorithm's own number.
        SCOPED_TRACE(int(c.alg) * 100 + c.mode * 10 + c.pad);
        Bytes key = Random(16), iv = Random(16);
        // 37 bytes padded give 48; 48 unpadded stay 48.
        Bytes plain = c.pad == 2 ? Random(37) : Random(48);
        tap_->clear();
        CSymKeyObj* e = SymInit(true, c.alg, c.mode, c.pad, key, c.mode == 2 ? &iv : nullptr);
        ASSERT_NE(e, nullptr);
        // Init sends one set-up; after the 5-byte header of class, instruction, P1, P2 and length,
        // its data carry the key as given.
        auto setups = Sent(0x9B);
        ASSERT_EQ(setups.size(), 1u);
        EXPECT_EQ(setups[0][3], c.encP2);
        EXPECT_EQ(Bytes(setups[0].begin() + 5, setups[0].begin() + 21), key);
        // Pieces of 5 and the rest, so Update holds a part block.
        Bytes cipher = SymRun(true, e, plain, {5, plain.size() - 5});
        EXPECT_EQ(cipher.size(), 48u);
        EXPECT_NE(cipher, plain);
        CSymKeyObj* d = SymInit(false, c.alg, c.mode, c.pad, key, c.mode == 2 ? &iv : nullptr);
        ASSERT_NE(d, nullptr);
        // Pieces of 20 and the rest, cut inside a block.
        EXPECT_EQ(SymRun(false, d, cipher, {20, cipher.size() - 20}), plain);
    }

    // CBC chaining equals ECB over the chained blocks.
    Bytes key = Random(16), iv = Random(16), p1 = Random(16), p2 = Random(16);
    CSymKeyObj* cbc = SymInit(true, kUkAlgSm1, 2, 1, key, &iv);
    // CBC gives C1 = E(P1 xor IV) and C2 = E(P2 xor C1); the ECB runs below rebuild both.
    Bytes c12 = SymRun(true, cbc, Cat(p1, p2), {32});
    Bytes x1(16), x2(16);
    for (int i = 0; i < 16; ++i) x1[i] = p1[i] ^ iv[i];
    CSymKeyObj* ecb = SymInit(true, kUkAlgSm1, 1, 1, key, nullptr);
    Bytes c1 = SymRun(true, ecb, x1, {16});
    for (int i = 0; i < 16; ++i) x2[i] = p2[i] ^ c1[i];
    // A new ECB object, since SymRun's Final freed the last one.
    ecb = SymInit(true, kUkAlgSm1, 1, 1, key, nullptr);
    Bytes c2 = SymRun(true, ecb, x2, {16});
    EXPECT_EQ(c12, Cat(c1, c2));

    // SM1 ECB decryption on the wire: set-up with 80 at Init and again at the
    // start of every later call, then per block the data and the fetch.
    tap_->clear();
    CSymKeyObj* d = SymInit(false, kUkAlgSm1, 1, 1, key, nullptr);
    SymRun(false, d, c1, {16});
    auto cmds = Sent(0x9B);
    // One 16-byte Update gives four: Init's set-up, Update's set-up, the data and the fetch;
    // Final, with nothing held and no padding, adds no 0x9B command.
    ASSERT_EQ(cmds.size(), 4u);
    // P2 80, length 0x10, then the 16-byte key.
    EXPECT_EQ(cmds[0], Cat(Hex("b09b008010"), key));
    EXPECT_EQ(cmds[1], cmds[0]);
    EXPECT_EQ(cmds[2], Cat(Hex("b09b010010"), c1));
    EXPECT_EQ(cmds[3], Hex("b09b0200"));

    // Two key objects used in turns: each call carries its own set-up, so the
    // other's Init in between changes nothing (ECB, and CBC across calls).
    for (BYTE mode : {BYTE(1), BYTE(2)}) {
        SCOPED_TRACE(int(mode));
        Bytes ka = Random(16), kb = Random(16), iva = Random(16), ivb = Random(16);
        Bytes pa = Random(48), pb = Random(48);
        CSymKeyObj* a = SymInit(true, kUkAlgSm1, mode, 1, ka, mode == 2 ? &iva : nullptr);
        // The reference output of a alone; a is made again because SymRun's Final freed it.
        Bytes alone = SymRun(true, a, pa, {16, 32});
        a = SymInit(true, kUkAlgSm1, mode, 1, ka, mode == 2 ? &iva : nullptr);
        CSymKeyObj* b = SymInit(true, kUkAlgSsf33, mode, 1, kb, mode == 2 ? &ivb : nullptr);
        ASSERT_NE(a, nullptr);
        ASSERT_NE(b, nullptr);
        Bytes outA(48), outB(48);
        DWORD n = 48;
        // a takes 16 bytes, then b all of its 48, then a the other 32; outA equal to alone shows
        // that a's chaining state survives b's calls.
        ASSERT_EQ(t_->SymKeyEncUpdate(a, pa.data(), 16, outA.data(), &n), 0u);
        DWORD m = 48;
        ASSERT_EQ(t_->SymKeyEncUpdate(b, pb.data(), 48, outB.data(), &m), 0u);
        DWORD n2 = 32;
        ASSERT_EQ(t_->SymKeyEncUpdate(a, pa.data() + 16, 32, outA.data() + 16, &n2), 0u);
        // a's two Updates give 48 bytes in all, as alone did.
        EXPECT_EQ(n + n2, 48u);
        EXPECT_EQ(outA, alone);
        DWORD f = 48;
        EXPECT_EQ(t_->SymKeyEncFinal(a, outA.data(), &f), 0u);
        f = 48;
        EXPECT_EQ(t_->SymKeyEncFinal(b, outB.data(), &f), 0u);
    }

    // SSF33 keys are not generated; SM1 keys of 24 bytes are refused.
    SymInit(true, kUkAlgSm1, 1, 1, Random(24), nullptr, kKeyLength);
}

// ---- asymmetric key objects on the token ----

TEST_F(KeysOnToken, Sm2SignaturesMadeOnTheTokenVerify) {
    Bytes x, y;
    GenSm2(3, &x, &y);
    UkFid fid{0x12, 3};
    CASymKeyObject* sign = Asym(kUkAlgSm2, kUkUseSign, 1, &fid);
    ASSERT_NE(sign, nullptr);
    CASymKeyObject* ver = SoftSm2Public(kUkUseVerify, x, y);
    ASSERT_NE(ver, nullptr);

    // A digest signed on the token.
    Bytes e = Random(32), sig(64);
    DWORD n = 64;
    tap_->clear();
    // A 32-byte digest signed on the token without display.
    ASSERT_EQ(t_->PrikeySign(sign, 0, 0, e.data(), 32, sig.data(), &n), 0u);
    EXPECT_EQ(n, 64u);
    // The count of 0x54 commands for one digest is pinned.
    EXPECT_EQ(Sent(0x54).size(), 4u);
    DWORD sl = 64;
    EXPECT_EQ(t_->PubkeyVerify(ver, e.data(), 32, sig.data(), &sl), 0u);
    Bytes wrong = e;
    wrong[0] ^= 1;
    // A digest changed in one bit gives 0x207 from the software verifier.
    EXPECT_EQ(t_->PubkeyVerify(ver, wrong.data(), 32, sig.data(), &sl), 0x207u);
    // On-token verification object (public key from the token).
    CASymKeyObject* tver = Asym(kUkAlgSm2, kUkUseVerify, 1, &fid);
    // An on-token verification object reads the public key of the pair through the private key's
    // file, 12 03.
    EXPECT_EQ(t_->PubkeyVerify(tver, e.data(), 32, sig.data(), &sl), 0u);
#ifdef KV_HAVE_OPENSSL
    EVP_PKEY* ok = OsslSm2(x, y);
    ASSERT_NE(ok, nullptr);
    EXPECT_TRUE(OsslVerifySm2Digest(ok, e, sig));
#endif

    // The digest must be 32 bytes: nothing is sent otherwise.
    tap_->clear();
    // Lengths on either side of 32.
    for (DWORD len : {31u, 33u}) {
        n = 64;
        EXPECT_EQ(t_->PrikeySign(sign, 0, 0, Random(len).data(), len, sig.data(), &n), kDataLength);
    }
    EXPECT_TRUE(tap_->commands().empty());

    // A message hashed and signed on the token (Z over the default user ID).
    Bytes msg = Random(300);
    n = 64;
    // Flag 2 hashes the message on the token.
    ASSERT_EQ(t_->PrikeySign(sign, 2, 0, msg.data(), 300, sig.data(), &n), 0u);
    auto pieces = Sent(0x81);
    // 300 bytes go as 128 + 128 + 44 between the ID and finish commands; r and s come back in two
    // more, seven in all.
    ASSERT_EQ(pieces.size(), 1u + 3u + 1u + 2u);  // ID, 128 + 128 + 44, finish, r, s
    // Length 0x10 and the 16-byte default user ID.
    EXPECT_EQ(pieces[0], Cat(Hex("b081000010"), Str("1234567812345678")));
#ifdef KV_HAVE_OPENSSL
    EXPECT_TRUE(OsslVerifyMessage(ok, EVP_sm3(), msg, sig, true));
    EVP_PKEY_free(ok);
#endif
    t_->AsymKeyFinal(sign);
    t_->AsymKeyFinal(ver);
    t_->AsymKeyFinal(tver);
}

TEST_F(KeysOnToken, RsaSignaturesMadeOnTheTokenVerify) {
    for (uint32_t bits : {1024u, 2048u}) {
        SCOPED_TRACE(bits);
        // Separate indices keep the two key sizes from overwriting each other.
        const uint8_t idx = bits == 1024 ? 4 : 5;
        Bytes modulus = GenRsa(idx, bits);
        const uint32_t k = bits / 8;
        ASSERT_EQ(modulus.size(), k);
        UkFid fid{0x03, idx};
        // Pad 2 selects PKCS #1 v1.5; the size is given in bytes.
        CASymKeyObject* sign = Asym(kUkAlgRsa, kUkUseSign, 2, &fid, k);
        ASSERT_NE(sign, nullptr);
        Bytes msg = Random(77);
        // 19 + 32 = 51 bytes of DigestInfo.
        Bytes di = Cat(kSha256Info, Sha256(msg));
        Bytes sig(k);
        DWORD n = k;
        tap_->clear();
        ASSERT_EQ(
            t_->PrikeySign(sign, 0, 0, di.data(), static_cast<DWORD>(di.size()), sig.data(), &n),
            0u);
        EXPECT_EQ(n, k);
        auto ops = Sent(0x38);
        // The 0x38 count per key size is pinned: 3 for 1024 bits, 5 for 2048.
        ASSERT_EQ(ops.size(), bits == 2048 ? 5u : 3u);
        if (bits == 2048) {
            // 00 01, 218 bytes FF, 00, data.
            EXPECT_EQ(ops[0].size(), 5u + 128u);
            EXPECT_EQ(ops[0][5], 0x00);
            EXPECT_EQ(ops[0][6], 0x01);
            EXPECT_EQ(ops[0][7], 0xFF);
            // The second 128-byte half ends with the 00 separator and the 51-byte DigestInfo, 52
            // bytes counted back from the end of a 5 + 128-byte command.
            EXPECT_EQ(Bytes(ops[1].begin() + 5 + 128 - 52, ops[1].end()), Cat({0x00}, di));
        }
        // In software: the recovered content is the DigestInfo.
        CASymKeyObject* ver = SoftRsaPublic(kUkUseVerify, 2, modulus);
        Bytes rec(k);
        DWORD rl = k;
        // RSA verification recovers the signed content into rec and writes its length to rl.
        ASSERT_EQ(t_->PubkeyVerify(ver, sig.data(), k, rec.data(), &rl), 0u);
        EXPECT_EQ(Bytes(rec.begin(), rec.begin() + rl), di);
#ifdef KV_HAVE_OPENSSL
        EVP_PKEY* ok = OsslRsaPublicKey(modulus);
        EXPECT_TRUE(OsslVerifyMessage(ok, EVP_sha256(), msg, sig, false));
#endif
        // Hashed on the token with the SHA-256 identifier.
        n = k;
        // Flag 2 with 0x04 hashes msg on the token; its signature must recover the same
        // DigestInfo.
        ASSERT_EQ(t_->PrikeySign(sign, 2, 0x04, msg.data(), static_cast<DWORD>(msg.size()),
                                 sig.data(), &n),
                  0u);
        // The first 0x80 command since the tap was cleared carries 04 in P2.
        EXPECT_EQ(Sent(0x80)[0], Hex("b080000400"));
        rl = k;
        ASSERT_EQ(t_->PubkeyVerify(ver, sig.data(), k, rec.data(), &rl), 0u);
        EXPECT_EQ(Bytes(rec.begin(), rec.begin() + rl), di);
#ifdef KV_HAVE_OPENSSL
        EXPECT_TRUE(OsslVerifyMessage(ok, EVP_sha256(), msg, sig, false));
        EVP_PKEY_free(ok);
#endif
        // Raw: a k-byte block; a wrong length is refused.
        CASymKeyObject* raw = Asym(kUkAlgRsa, kUkUseSign, 1, &fid, k);
        n = k;
        // A raw object takes only a whole k-byte block, so 51 bytes are refused.
        EXPECT_EQ(
            t_->PrikeySign(raw, 0, 0, di.data(), static_cast<DWORD>(di.size()), sig.data(), &n),
            kDataLength);
        // Data of k - 11 bytes: the longest that PKCS #1 v1.5 carries; its
        // signature verifies on the token as well.
        Bytes longest = Random(k - 11);
        n = k;
        ASSERT_EQ(t_->PrikeySign(sign, 0, 0, longest.data(), k - 11, sig.data(), &n), 0u);
        n = k;
        EXPECT_EQ(t_->PrikeySign(sign, 0, 0, Random(k - 10).data(), k - 10, sig.data(), &n),
                  kDataLength);
        // sig still holds the signature of longest, since the k - 10 call was refused.
        CASymKeyObject* tver = Asym(kUkAlgRsa, kUkUseVerify, 2, &fid, k);
        rl = k;
        ASSERT_EQ(t_->PubkeyVerify(tver, sig.data(), k, rec.data(), &rl), 0u);
        EXPECT_EQ(Bytes(rec.begin(), rec.begin() + rl), longest);
        // A block whose padding is not all FF does not pass.
        Bytes block = Cat(Cat({0x00, 0x01}, Bytes(k - 3 - 32, 0xFF)), Cat({0x00}, Random(32)));
        block[5] = 0xFE;
        n = k;
        ASSERT_EQ(t_->PrikeySign(raw, 0, 0, block.data(), k, sig.data(), &n), 0u);
        rl = k;
        // The raw signature of the broken block is refused with kSoftDecrypt at unpadding.
        EXPECT_EQ(t_->PubkeyVerify(tver, sig.data(), k, rec.data(), &rl), kSoftDecrypt);
        t_->AsymKeyFinal(sign);
        t_->AsymKeyFinal(ver);
        t_->AsymKeyFinal(raw);
        t_->AsymKeyFinal(tver);
    }
    // Key sizes the command sequences do not know are refused.
    UkFid fid{0x03, 4};
    // Sizes other than the 128 and 256 bytes used above are refused.
    Asym(kUkAlgRsa, kUkUseSign, 2, &fid, 100, kKeyLength);
    Asym(kUkAlgRsa, kUkUseSign, 2, &fid, 512, kKeyLength);
}

TEST_F(KeysOnToken, DecryptionOnTheTokenOfDataEncipheredInSoftware) {
    // SM2: both orders of the cipher text.
    Bytes x, y;
    GenSm2(6, &x, &y);
    UkFid sfid{0x12, 6};
    CASymKeyObject* enc = SoftSm2Public(kUkUseEncrypt, x, y);
    CASymKeyObject* dec = Asym(kUkAlgSm2, kUkUseDecrypt, 1, &sfid);
    ASSERT_NE(enc, nullptr);
    ASSERT_NE(dec, nullptr);
    // SM2 cipher text is 97 bytes longer than the plain text: the 65-byte point C1 and the 32-byte
    // C3.
    Bytes plain = Random(16), c(16 + 97);
    DWORD n = 0;
    // A null output asks only for the size: 16 + 97 = 113.
    ASSERT_EQ(t_->PubkeyEnc(enc, plain.data(), 16, nullptr, &n), 0u);
    EXPECT_EQ(n, 113u);
    ASSERT_EQ(t_->PubkeyEnc(enc, plain.data(), 16, c.data(), &n), 0u);
    // The point starts with 04, its uncompressed form.
    EXPECT_EQ(c[0], 0x04);
    // c comes out as C1 C2 C3; c132 takes the first 65 bytes, the last 32 and then the 16 between,
    // giving C1 C3 C2.
    Bytes c132 = Cat(Cat(Bytes(c.begin(), c.begin() + 65), Bytes(c.end() - 32, c.end())),
                     Bytes(c.begin() + 65, c.end() - 32));
    for (const Bytes* in : {&c, &c132}) {
        Bytes out(16);
        n = 16;  // exactly L - 97
        tap_->clear();
        ASSERT_EQ(t_->PrikeyDec(dec, in->data(), static_cast<DWORD>(in->size()), out.data(), &n),
                  0u);
        EXPECT_EQ(n, 16u);
        EXPECT_EQ(out, plain);
        // C1 C3 C2 succeeds with the first try; C1 C2 C3 fails at the first
        // try's decrypt command and succeeds with the second.
        EXPECT_EQ(Sent(0x55).size(), in == &c132 ? 6u : 5u + 6u);
    }
    // Too short for C1 and C3, or a C2 longer than one command carries:
    // refused without a command.
    tap_->clear();
    Bytes out(400);
    // 97 bytes leave an empty C2; 97 + 253 gives a C2 of 253 bytes.
    for (size_t len : {50, 97, 97 + 253}) {
        Bytes bad = Random(len);
        bad[0] = 0x04;
        n = static_cast<DWORD>(out.size());
        EXPECT_EQ(t_->PrikeyDec(dec, bad.data(), static_cast<DWORD>(len), out.data(), &n),
                  kDataLength)
            << len;
    }
    // Each refusal came before any decrypt command.
    EXPECT_TRUE(Sent(0x55).empty());
    // A tampered cipher text fails on the token.
    c[100] ^= 1;
    n = 16;
    EXPECT_NE(t_->PrikeyDec(dec, c.data(), 113, out.data(), &n), 0u);
    t_->AsymKeyFinal(enc);
    t_->AsymKeyFinal(dec);

    // RSA PKCS #1 v1.5 and raw.
    Bytes modulus = GenRsa(7, 2048);
    UkFid rfid{0x03, 7};
    CASymKeyObject* renc = SoftRsaPublic(kUkUseEncrypt, 2, modulus);
    // Pad 2 and a 256-byte size for the 2048-bit pair in 03 07.
    CASymKeyObject* rdec = Asym(kUkAlgRsa, kUkUseDecrypt, 2, &rfid, 256);
    Bytes secret = Random(32), rc(256);
    n = 256;
    ASSERT_EQ(t_->PubkeyEnc(renc, secret.data(), 32, rc.data(), &n), 0u);
    Bytes got(256);
    n = 256;
    ASSERT_EQ(t_->PrikeyDec(rdec, rc.data(), 256, got.data(), &n), 0u);
    EXPECT_EQ(Bytes(got.begin(), got.begin() + n), secret);
#ifdef KV_HAVE_OPENSSL
    EVP_PKEY* ok = OsslRsaPublicKey(modulus);
    // Cipher text from OpenSSL must decrypt the same way.
    Bytes oc = OsslRsaEncrypt(ok, secret);
    ASSERT_EQ(oc.size(), 256u);
    n = 256;
    ASSERT_EQ(t_->PrikeyDec(rdec, oc.data(), 256, got.data(), &n), 0u);
    EXPECT_EQ(Bytes(got.begin(), got.begin() + n), secret);
    EVP_PKEY_free(ok);
#endif
    // On-token public encryption: k - 12 bytes taken, k - 11 refused.
    CASymKeyObject* tenc = Asym(kUkAlgRsa, kUkUseEncrypt, 2, &rfid, 256);
    n = 256;
    // 245 is k - 11; the on-token signing above took k - 11, while this encryption stops one byte
    // lower.
    EXPECT_EQ(t_->PubkeyEnc(tenc, Random(245).data(), 245, rc.data(), &n), kDataLength);
    Bytes m244 = Random(244);
    n = 256;
    ASSERT_EQ(t_->PubkeyEnc(tenc, m244.data(), 244, rc.data(), &n), 0u);
    n = 256;
    ASSERT_EQ(t_->PrikeyDec(rdec, rc.data(), 256, got.data(), &n), 0u);
    EXPECT_EQ(Bytes(got.begin(), got.begin() + n), m244);
    // Raw decryption gives the whole block.
    CASymKeyObject* rawdec = Asym(kUkAlgRsa, kUkUseDecrypt, 1, &rfid, 256);
    n = 256;
    ASSERT_EQ(t_->PrikeyDec(rawdec, rc.data(), 256, got.data(), &n), 0u);
    EXPECT_EQ(n, 256u);
    EXPECT_EQ(got[0], 0x00);
    EXPECT_EQ(got[1], 0x02);
    // Not a type-2 block: 0x208.
    Bytes sblock = Cat(Cat({0x00, 0x01}, Bytes(200, 0xFF)), Cat({0x00}, Random(53)));
    CASymKeyObject* rawenc = Asym(kUkAlgRsa, kUkUseEncrypt, 1, &rfid, 256);
    n = 256;
    ASSERT_EQ(t_->PubkeyEnc(rawenc, sblock.data(), 256, rc.data(), &n), 0u);
    n = 256;
    EXPECT_EQ(t_->PrikeyDec(rdec, rc.data(), 256, got.data(), &n), kSoftDecrypt);
    // Every object ends with status 0.
    for (CASymKeyObject* k : {renc, rdec, tenc, rawdec, rawenc}) EXPECT_EQ(t_->AsymKeyFinal(k), 0u);
}

TEST_F(KeysOnToken, SoftwareKeysSignDecryptAndVerify) {
    // SM2 in the host.
    Sm2PrivateKey sk;
    Sm2PublicKey pk;
    ASSERT_EQ(SM2_GenKey(&sk, &pk), 0u);
    // The SM2 private blob needs only d; the RSA fields stay null.
    UkPriKeyBlob priv{256, sk.d, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr};
    UkPubKeyBlob pub{256, pk.x, pk.y};
    CASymKeyObject* s = Asym(kUkAlgSm2, 0x40 | kUkUseSign, 1, &priv);
    CASymKeyObject* v = Asym(kUkAlgSm2, 0x40 | kUkUseVerify, 1, &pub);
    Bytes e = Random(32), sig(64);
    DWORD n = 64;
    // Display flag 1 on a software key signs at once.
    ASSERT_EQ(t_->PrikeySign(s, 1, 0, e.data(), 32, sig.data(), &n), 0u);
    DWORD sl = 64;
    EXPECT_EQ(t_->PubkeyVerify(v, e.data(), 32, sig.data(), &sl), 0u);
    n = 64;
    // 31 bytes are refused for a software key as for the token's.
    EXPECT_EQ(t_->PrikeySign(s, 0, 0, e.data(), 31, sig.data(), &n), kDataLength);
    UkPubKeyBlob pub255{255, pk.x, pk.y};
    // 255 bits are no SM2 key size.
    Asym(kUkAlgSm2, 0x40 | kUkUseVerify, 1, &pub255, 0, kKeyLength);
    CASymKeyObject* se = Asym(kUkAlgSm2, 0x40 | kUkUseEncrypt, 1, &pub);
    CASymKeyObject* sd = Asym(kUkAlgSm2, 0x40 | kUkUseDecrypt, 1, &priv);
    // 40 bytes of plain text give 40 + 97 = 137.
    Bytes m = Random(40), c(137), back(40);
    n = 137;
    ASSERT_EQ(t_->PubkeyEnc(se, m.data(), 40, c.data(), &n), 0u);
    n = 40;
    ASSERT_EQ(t_->PrikeyDec(sd, c.data(), 137, back.data(), &n), 0u);
    EXPECT_EQ(back, m);
    n = 40;
    // 97 bytes hold C1 and C3 but no C2; the software path answers 0x207, where the token path
    // answered kDataLength.
    EXPECT_EQ(t_->PrikeyDec(sd, c.data(), 97, back.data(), &n), 0x207u);

    // RSA in the host (2048 bits, CRT key).
    RsaPublicKey rp;
    RsaPrivateKey rk;
    ASSERT_EQ(RSA_GenerateKey(2048, &rp, &rk), 0u);
    // A CRT private key: modulus, both exponents, both primes, their exponents and the
    // coefficient.
    UkPriKeyBlob rpriv{2048,          rk.modulus, rk.publicExponent, rk.privateExponent,
                       rk.prime1,     rk.prime2,  rk.prime1Exponent, rk.prime2Exponent,
                       rk.coefficient};
    UkPubKeyBlob rpub{2048, rp.modulus, rp.exponent};
    CASymKeyObject* rs = Asym(kUkAlgRsa, 0x40 | kUkUseSign, 2, &rpriv);
    CASymKeyObject* rv = Asym(kUkAlgRsa, 0x40 | kUkUseVerify, 2, &rpub);
    Bytes d35 = Random(35), rsig(256), rec(256);
    n = 256;
    // 35 bytes fit well under the k - 11 = 245 that PKCS #1 v1.5 carries.
    ASSERT_EQ(t_->PrikeySign(rs, 0, 0, d35.data(), 35, rsig.data(), &n), 0u);
    DWORD rl = 256;
    ASSERT_EQ(t_->PubkeyVerify(rv, rsig.data(), 256, rec.data(), &rl), 0u);
    EXPECT_EQ(Bytes(rec.begin(), rec.begin() + rl), d35);
    n = 256;
    // In software 245 bytes are refused and 244 taken.
    EXPECT_EQ(t_->PrikeySign(rs, 0, 0, Random(245).data(), 245, rsig.data(), &n), kDataLength);
    n = 256;
    EXPECT_EQ(t_->PrikeySign(rs, 0, 0, Random(244).data(), 244, rsig.data(), &n), 0u);
    CASymKeyObject* rraw = Asym(kUkAlgRsa, 0x40 | kUkUseSign, 1, &rpriv);
    Bytes blockIn = Random(256);
    // A zero first byte keeps the block below any 2048-bit modulus, whose top bit is set.
    blockIn[0] = 0;
    n = 256;
    EXPECT_EQ(t_->PrikeySign(rraw, 0, 0, blockIn.data(), 256, rsig.data(), &n), 0u);
#ifdef KV_HAVE_OPENSSL
    EVP_PKEY* ok = OsslRsaPublicKey(Bytes(rp.modulus, rp.modulus + 256));
    Bytes di = Cat(kSha256Info, Sha256(d35));
    n = 256;
    ASSERT_EQ(t_->PrikeySign(rs, 0, 0, di.data(), static_cast<DWORD>(di.size()), rsig.data(), &n),
              0u);
    EXPECT_TRUE(OsslVerifyMessage(ok, EVP_sha256(), d35, rsig, false));
    EVP_PKEY_free(ok);
#endif
    for (CASymKeyObject* k : {s, v, se, sd, rs, rv, rraw}) EXPECT_EQ(t_->AsymKeyFinal(k), 0u);
    // Software keys send nothing to the token.
    EXPECT_TRUE(tap_->commands().empty());
}

// ---- signing with confirmation ----

const std::string kMessage = "<T><D><a>Payee: X</a><b>Amount: 10</b></D></T>";

TEST_F(KeysOnToken, ConfirmationConfirmedRefusedAndTimedOut) {
    Bytes x, y;
    GenSm2(2, &x, &y);
    UkFid fid{0x12, 2};
    CASymKeyObject* sign = Asym(kUkAlgSm2, kUkUseSign, 1, &fid);
    ASSERT_NE(sign, nullptr);
    Bytes msg = Str(kMessage), sig(64);
    DWORD n = 64;

    // Confirmed (after a countdown restart).
    ASSERT_EQ(Ctl("restart 1"), "ok");
    // Set before the call because PrikeySign blocks this thread until the dialogue ends; the
    // simulated token then acts by itself.
    ASSERT_EQ(Ctl("press"), "ok");
    tap_->clear();
    ASSERT_EQ(
        t_->PrikeySign(sign, 1, 0, msg.data(), static_cast<DWORD>(msg.size()), sig.data(), &n), 0u);
    EXPECT_EQ(n, 64u);
    auto cmds = Sent(0x59);
    ASSERT_GE(cmds.size(), 4u);
    EXPECT_EQ(cmds[0], Cat(Hex("b059000010"), Str("1234567812345678")));
    // The 46-byte message goes in one command, its length in a single byte.
    EXPECT_EQ(cmds[1], Cat(Hex("b0590100"), Cat({static_cast<uint8_t>(msg.size())}, msg)));
    // The finish command ends the message before the confirmation polls.
    EXPECT_EQ(cmds[2], Hex("b059020000"));
#ifdef KV_HAVE_OPENSSL
    EVP_PKEY* ok = OsslSm2(x, y);
    EXPECT_TRUE(OsslVerifyMessage(ok, EVP_sm3(), msg, sig, true));
    EVP_PKEY_free(ok);
#endif

    // Refused on the token.
    ASSERT_EQ(Ctl("refuse"), "ok");
    n = 64;
    EXPECT_EQ(
        t_->PrikeySign(sign, 1, 0, msg.data(), static_cast<DWORD>(msg.size()), sig.data(), &n),
        kRefused);

    // Nobody presses: the countdown ends, the host cancels on the token.
    tap_->clear();
    // No control command was sent, so nobody presses and the countdown runs out.
    n = 64;
    EXPECT_EQ(
        t_->PrikeySign(sign, 1, 0, msg.data(), static_cast<DWORD>(msg.size()), sig.data(), &n),
        kTimeout);
    cmds = Sent(0x59);
    ASSERT_FALSE(cmds.empty());
    // The last 0x59 command is the cancel the host sends when the countdown ends.
    EXPECT_EQ(cmds.back(), Hex("b0590400"));

    // Not the message form: refused before any command.
    tap_->clear();
    // Plain text instead of the T and D document.
    Bytes plain = Str("pay 10 to X");
    n = 64;
    EXPECT_EQ(
        t_->PrikeySign(sign, 1, 0, plain.data(), static_cast<DWORD>(plain.size()), sig.data(), &n),
        kParam);
    EXPECT_TRUE(tap_->commands().empty());
    t_->AsymKeyFinal(sign);
}

TEST_F(KeysOnToken, RsaConfirmationSignsAfterTheButton) {
    Bytes modulus = GenRsa(6, 1024);
    UkFid fid{0x03, 6};
    // Pad 2 and 128 bytes for the 1024-bit pair in 03 06.
    CASymKeyObject* sign = Asym(kUkAlgRsa, kUkUseSign, 2, &fid, 128);
    ASSERT_NE(sign, nullptr);
    Bytes msg = Str(kMessage), sig(128);
    DWORD n = 128;
    ASSERT_EQ(Ctl("press"), "ok");
    tap_->clear();
    ASSERT_EQ(
        t_->PrikeySign(sign, 1, 0x04, msg.data(), static_cast<DWORD>(msg.size()), sig.data(), &n),
        0u);
    EXPECT_EQ(n, 128u);
    auto cmds = Sent(0x40);
    ASSERT_GE(cmds.size(), 3u);
    // The first 0x40 command carries 04 in P2, as the 0x04 hash flag of the call.
    EXPECT_EQ(cmds[0], Hex("b040000400"));
    EXPECT_EQ(cmds[2], Hex("b0400200"));
    CASymKeyObject* ver = SoftRsaPublic(kUkUseVerify, 2, modulus);
    Bytes rec(128);
    DWORD rl = 128;
    ASSERT_EQ(t_->PubkeyVerify(ver, sig.data(), 128, rec.data(), &rl), 0u);
    // The recovered content is the SHA-256 DigestInfo of the message, so the token hashed what it
    // showed.
    EXPECT_EQ(Bytes(rec.begin(), rec.begin() + rl), Cat(kSha256Info, Sha256(msg)));
#ifdef KV_HAVE_OPENSSL
    EVP_PKEY* ok = OsslRsaPublicKey(modulus);
    EXPECT_TRUE(OsslVerifyMessage(ok, EVP_sha256(), msg, sig, false));
    EVP_PKEY_free(ok);
#endif
    t_->AsymKeyFinal(sign);
    t_->AsymKeyFinal(ver);
}

}  // namespace

namespace {

TEST_F(KeysOnToken, ObjectsOfAClosedTokenAreRefused) {
    Bytes x, y;
    GenSm2(0, &x, &y);
    std::string path = tap_->hidPath();
    UkTokenContext* h2 = nullptr;
    // A second handle on the same token; h_ stays open for the fixture.
    ASSERT_EQ(t_->OpenToken(path.data(), &h2), 0u);
    UkFid fid{0x12, 0};
    UkAsymKeyParam p{kUkAlgSm2, kUkUseSign, 1, &fid, 0};
    CASymKeyObject* sign = nullptr;
    ASSERT_EQ(t_->AsymKeyInit(h2, &p, &sign), 0u);
    Bytes key = Random(16);
    UkSymKeyParam sp{kUkAlgSm1, 1, 1, key.data(), 16, nullptr};
    CSymKeyObj* sym = nullptr;
    ASSERT_EQ(t_->SymKeyEncInit(h2, &sp, &sym), 0u);
    // Closing h2 while its objects are still alive.
    ASSERT_EQ(t_->CloseToken(h2), 0u);
    tap_->clear();
    Bytes e = Random(32), sig(64);
    DWORD n = 64;
    // Both objects refuse work once their token is closed.
    EXPECT_EQ(t_->PrikeySign(sign, 0, 0, e.data(), 32, sig.data(), &n), kHandle);
    n = 64;
    EXPECT_EQ(t_->SymKeyEncUpdate(sym, e.data(), 32, sig.data(), &n), kHandle);
    // The refusals came before any command.
    EXPECT_TRUE(tap_->commands().empty());
    // The objects themselves are still freed by their Final.
    EXPECT_EQ(t_->AsymKeyFinal(sign), 0u);
    n = 64;
    EXPECT_EQ(t_->SymKeyEncFinal(sym, sig.data(), &n), 0u);
}

}  // namespace
