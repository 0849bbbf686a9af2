// Key pairs imported with C_CreateObject as two halves (a public and a
// private key), in either order, into a new container and into one that
// exists: the pair is on the token once the second half answers CKR_OK, so a
// new session of the writer and a new process (kv-p11-sm2-client) list it and
// use it: OpenSSL verifies its signature under the imported key, and the
// token deciphers what was enciphered under the imported key. A private half
// alone stores the whole pair; a public half alone waits for its private half
// in its session and never reaches the token by itself; halves that do not
// belong together, and values the token cannot pair, are refused with nothing
// written. Over the real SKF library and a fresh personalised simulated token
// for every case.
#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/rsa.h>

#include <cstring>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "child.h"
#include "client_util.h"
#include "common/pk/sm2.h"
#include "common/suite_settings.h"
#include "fresh_token_suite.h"
#include "include/p11_vendor.h"
#include "ossl_keys.h"
#include "ossl_rsa_key.h"
#include "ossl_sm2_key.h"
#include "p11_test_objects.h"

namespace {

using p11test::Attr;
using p11test::Bytes;
using p11test::Find;
using p11test::OsslKey;
using p11test::OsslSm2Key;
using p11test::Tmpl;

std::string Hex(const std::string& b) {
    static const char* d = "0123456789ABCDEF";
    std::string out;
    for (unsigned char c : b) {
        out.push_back(d[c >> 4]);
        out.push_back(d[c & 15]);
    }
    return out;
}

std::string FromHex(const std::string& h) {
    std::string out;
    for (std::size_t i = 0; i + 1 < h.size(); i += 2)
        out.push_back(static_cast<char>(std::stoi(h.substr(i, 2), nullptr, 16)));
    return out;
}

std::vector<uint8_t> U8(const std::string& s) { return std::vector<uint8_t>(s.begin(), s.end()); }

// The two halves of a key as C_CreateObject takes them, and what shows the
// pair on the token is the imported key.
struct ImportedKey {
    const char* kind;
    Tmpl pub, pri;       // the key's values, without class, token and names
    std::string listed;  // the public values a listing answers (modulus, or x || y)
};

enum class Order { PublicFirst, PrivateFirst, PrivateAlone };
const char* OrderName(Order o) {
    return o == Order::PublicFirst    ? "public half first"
           : o == Order::PrivateFirst ? "private half first"
                                      : "private half alone";
}

class Imports : public p11test::FreshTokenSuite<Imports> {
public:
    static std::string Serial() { return "KVIMPORT2"; }

protected:
    void SetUp() override {
        ASSERT_EQ(error_, "") << "the suite's set-up failed";
        rsa_ = OsslKey::Make(1024);
        rsa2_ = OsslKey::Make(1024);
        ASSERT_FALSE(rsa_.n.empty() || rsa2_.n.empty()) << "OpenSSL made no RSA key";
        sm2_ = OsslSm2Key::Make();
        ASSERT_EQ(sm2_.d.size(), 32u) << "OpenSSL made no SM2 key";
        ASSERT_NO_FATAL_FAILURE(Fresh());
    }
    void TearDown() override {
        C_Finalize(nullptr);
        EVP_PKEY_free(rsa_.pkey);
        EVP_PKEY_free(rsa2_.pkey);
    }
    // A fresh token, a read/write session with the user logged in.
    void Fresh() {
        C_Finalize(nullptr);
        ASSERT_EQ(p11test::ServeCopy(*sim_, Serial(), master_), "");
        ASSERT_EQ(C_Initialize(nullptr), CKR_OK);
        rw_ = p11test::OpenRwSession();
        ASSERT_EQ(p11test::LoginUser(rw_), CKR_OK);
    }

    // The halves of an RSA key; e: its public exponent as given (the key's
    // own when empty).
    static ImportedKey Rsa(const OsslKey& key, const std::string& e = "") {
        const std::string exponent = e.empty() ? key.e : e;
        ImportedKey k{"RSA", {}, {}, key.n};
        k.pub.ULong(CKA_KEY_TYPE, CKK_RSA).Str(CKA_MODULUS, key.n);
        k.pub.Str(CKA_PUBLIC_EXPONENT, exponent);
        k.pri.ULong(CKA_KEY_TYPE, CKK_RSA).Str(CKA_MODULUS, key.n);
        k.pri.Str(CKA_PUBLIC_EXPONENT, exponent).Str(CKA_PRIVATE_EXPONENT, key.d);
        k.pri.Str(CKA_PRIME_1, key.p).Str(CKA_PRIME_2, key.q).Str(CKA_EXPONENT_1, key.dp);
        k.pri.Str(CKA_EXPONENT_2, key.dq).Str(CKA_COEFFICIENT, key.qinv);
        return k;
    }
    static ImportedKey Sm2(const OsslSm2Key& key) {
        ImportedKey k{"SM2", {}, {}, key.x + key.y};
        k.pub.ULong(CKA_KEY_TYPE, CKK_SM2).Str(CKA_SM2_X, key.x).Str(CKA_SM2_Y, key.y);
        k.pri.ULong(CKA_KEY_TYPE, CKK_SM2).Str(CKA_SM2_D, key.d);
        return k;
    }

    // C_CreateObject of one half of the key on the token (in session s, else
    // the test's own; *made: its handle).
    CK_RV Half(CK_OBJECT_CLASS cls, const ImportedKey& key, const std::string& label,
               const std::string& id, CK_SESSION_HANDLE s = 0, CK_OBJECT_HANDLE* made = nullptr) {
        Tmpl t = cls == CKO_PUBLIC_KEY ? key.pub : key.pri;
        t.ULong(CKA_CLASS, cls).Bool(CKA_TOKEN, true).Str(CKA_LABEL, label).Str(CKA_ID, id);
        CK_OBJECT_HANDLE h = 0;
        const CK_RV rv = C_CreateObject(s != 0 ? s : rw_, t.data(), t.size(), &h);
        if (made != nullptr) *made = h;
        return rv;
    }
    // A signing pair generated on the token into container label / id + "#1".
    CK_RV GenerateSigning(const char* kind, const std::string& label, const std::string& id) {
        const bool rsa = std::string(kind) == "RSA";
        CK_MECHANISM m{rsa ? CKM_RSA_PKCS_KEY_PAIR_GEN : CKM_SM2_KEY_PAIR_GEN, nullptr, 0};
        Tmpl pub, pri;
        pub.Bool(CKA_TOKEN, true);
        if (rsa) pub.ULong(CKA_MODULUS_BITS, 1024);
        pri.Bool(CKA_TOKEN, true).Str(CKA_LABEL, label).Str(CKA_ID, id + "#1");
        CK_OBJECT_HANDLE a = 0, b = 0;
        return C_GenerateKeyPair(rw_, &m, pub.data(), pub.size(), pri.data(), pri.size(), &a, &b);
    }
    // The public values of the keys a session lists under the id ("" for
    // none), with the test failed unless there is one private and one public
    // key.
    std::string ListedPair(CK_SESSION_HANDLE s, const std::string& id, bool rsa) {
        Tmpl pri, pub;
        pri.ULong(CKA_CLASS, CKO_PRIVATE_KEY).Str(CKA_ID, id);
        pub.ULong(CKA_CLASS, CKO_PUBLIC_KEY).Str(CKA_ID, id);
        const auto pris = Find(s, pri), pubs = Find(s, pub);
        EXPECT_EQ(pris.size(), 1u) << "private keys " << id;
        EXPECT_EQ(pubs.size(), 1u) << "public keys " << id;
        if (pubs.size() != 1) return "";
        return rsa ? Attr(s, pubs[0], CKA_MODULUS)
                   : Attr(s, pubs[0], CKA_SM2_X) + Attr(s, pubs[0], CKA_SM2_Y);
    }
    // kv-p11-sm2-client --key in a process of its own: its "name=value" lines.
    std::map<std::string, std::string> NewProcess(const std::string& id,
                                                  const std::string& cipher = "") {
        std::vector<std::string> argv = {p11test::BuildDir() + "/bin/kv-p11-sm2-client",
                                         p11test::Module(), "--key", id};
        if (!cipher.empty()) argv.push_back(Hex(cipher));
        const kv_test::ProgramResult r =
            kv_test::RunProgram(argv, {"KV_P11_PIN=" + SuiteSettings_Get().factoryUserPin});
        EXPECT_EQ(r.exit, 0) << r.output;
        std::map<std::string, std::string> v;
        std::istringstream lines(r.output);
        for (std::string line; std::getline(lines, line);)
            if (const std::size_t eq = line.find('='); eq != std::string::npos)
                v[line.substr(0, eq)] = line.substr(eq + 1);
        EXPECT_EQ(v.count("private_keys"), 1u) << r.output;
        return v;
    }
    // A new process lists one pair under the id, whose public key is the
    // imported one and whose private key belongs to it: its signature
    // verifies under the imported key (signing pairs, RSA exchange pairs), it
    // deciphers what was enciphered under the imported key (exchange pairs).
    void ExpectWorkingPair(const ImportedKey& key, const std::string& id, bool signing) {
        const bool rsa = std::string(key.kind) == "RSA";
        const std::string message = "a message enciphered under the imported key";
        std::string cipher;
        if (!signing && rsa) {
            EVP_PKEY_CTX* c = EVP_PKEY_CTX_new(rsa_.pkey, nullptr);
            std::vector<uint8_t> out(512);
            std::size_t len = out.size();
            EXPECT_EQ(EVP_PKEY_encrypt_init(c), 1);
            EVP_PKEY_CTX_set_rsa_padding(c, RSA_PKCS1_PADDING);
            EXPECT_EQ(EVP_PKEY_encrypt(c, out.data(), &len, U8(message).data(), message.size()), 1);
            EVP_PKEY_CTX_free(c);
            cipher.assign(out.begin(), out.begin() + len);
        } else if (!signing) {
            Sm2PublicKey point{256, {}, {}};
            std::memcpy(point.x, key.listed.data(), 32);
            std::memcpy(point.y, key.listed.data() + 32, 32);
            std::string out(message.size() + SM2_CIPHER_OVERHEAD, '\0');
            std::uint32_t len = 0;
            EXPECT_EQ(SM2_Enc(&point, U8(message).data(), message.size(),
                              reinterpret_cast<std::uint8_t*>(out.data()), &len, out.size()),
                      0u);
            cipher = out;
        }
        std::map<std::string, std::string> v = NewProcess(id, cipher);
        EXPECT_EQ(v["private_keys"], "1");
        EXPECT_EQ(v["public_keys"], "1");
        EXPECT_EQ(rsa ? v["modulus"] : v["x"] + v["y"], Hex(key.listed))
            << "the new process lists another public key";
        if (signing || rsa) {
            ASSERT_FALSE(v["signature"].empty()) << "the new process made no signature";
            EVP_PKEY* pub = rsa ? kv_test::OsslRsaPublicKey(U8(key.listed))
                                : kv_test::OsslSm2PublicKey(U8(key.listed));
            EXPECT_TRUE(kv_test::OsslVerifyMessage(pub, rsa ? EVP_sha256() : EVP_sm3(),
                                                   U8(FromHex(v["message"])),
                                                   U8(FromHex(v["signature"])), !rsa))
                << "a signature the imported key does not verify";
            EVP_PKEY_free(pub);
        }
        if (!signing) {
            EXPECT_EQ(FromHex(v["plain"]), message) << "the token's private key is another";
        }
    }

    OsslKey rsa_, rsa2_;
    OsslSm2Key sm2_;
};

// Both pairs, both orders (and the private half alone), into a new container
// and into one whose signing pair was generated on the token: every call
// answers CKR_OK and the pair is on the token at once.
TEST_F(Imports, APairIsOnTheTokenOnceItsSecondHalfAnswers) {
    struct Pair {
        const char* name;
        std::string label, id;
        bool signing;
    };
    const Pair pairs[] = {{"exchange pair", "N1", "N1", false},
                          {"signing pair", "N2", "N2#1", true}};
    for (const ImportedKey& key : {Sm2(sm2_), Rsa(rsa_)})
        for (const Pair& pair : pairs)
            for (bool existing : {false, true})
                for (Order order : {Order::PublicFirst, Order::PrivateFirst, Order::PrivateAlone}) {
                    SCOPED_TRACE(std::string(key.kind) + ", " + pair.name + ", " +
                                 (existing ? "existing container" : "new container") + ", " +
                                 OrderName(order));
                    ASSERT_NO_FATAL_FAILURE(Fresh());
                    if (existing) {
                        ASSERT_EQ(GenerateSigning(key.kind, pair.label, pair.label), CKR_OK);
                    }
                    const bool rsa = std::string(key.kind) == "RSA";
                    if (order == Order::PublicFirst) {
                        ASSERT_EQ(Half(CKO_PUBLIC_KEY, key, pair.label, pair.id), CKR_OK);
                    }
                    ASSERT_EQ(Half(CKO_PRIVATE_KEY, key, pair.label, pair.id), CKR_OK);
                    if (order == Order::PrivateFirst) {
                        ASSERT_EQ(Half(CKO_PUBLIC_KEY, key, pair.label, pair.id), CKR_OK);
                    }
                    if (order != Order::PrivateAlone) {
                        EXPECT_EQ(ListedPair(rw_, pair.id, rsa), key.listed) << "the writer";
                    }
                    // A new session of the writer; a new process.
                    CK_SESSION_HANDLE again = p11test::OpenRwSession();
                    EXPECT_EQ(ListedPair(again, pair.id, rsa), key.listed)
                        << "a new session of the writer";
                    EXPECT_EQ(C_CloseSession(again), CKR_OK);
                    ExpectWorkingPair(key, pair.id, pair.signing);
                    EXPECT_EQ(p11test::SkfContainerNames(Serial()).size(), 1u);
                }
}

// A public half alone waits in the session that made it: that process
// lists it, nothing reaches the token, and it goes with its session. A
// private half of another key than the waiting public half is refused with
// nothing written (the right one then stores the pair, listed once); so are
// values the token can never pair.
TEST_F(Imports, AHalfThatCannotBePairedIsRefusedOrWaitsInItsSession) {
    for (bool rsa : {false, true}) {
        const ImportedKey key = rsa ? Rsa(rsa_) : Sm2(sm2_);
        const ImportedKey other = rsa ? Rsa(rsa2_) : Sm2(OsslSm2Key::Make());
        SCOPED_TRACE(key.kind);
        ASSERT_NO_FATAL_FAILURE(Fresh());
        ASSERT_EQ(Half(CKO_PUBLIC_KEY, key, "W", "W"), CKR_OK);
        Tmpl waiting;
        waiting.ULong(CKA_CLASS, CKO_PUBLIC_KEY).Str(CKA_ID, "W");
        EXPECT_EQ(Find(rw_, waiting).size(), 1u) << "the writer lists its public half";
        std::map<std::string, std::string> v = NewProcess("W");
        EXPECT_EQ(v["private_keys"] + v["public_keys"], "00") << "a new process";
        EXPECT_TRUE(p11test::SkfContainerNames(Serial()).empty()) << "the token took something";

        // A private half of another key: refused, nothing written.
        EXPECT_EQ(Half(CKO_PRIVATE_KEY, other, "W", "W"), CKR_TEMPLATE_INCONSISTENT);
        EXPECT_TRUE(p11test::SkfContainerNames(Serial()).empty()) << "the token took something";
        // The right one: the pair, listed once in the writer and its new
        // sessions.
        ASSERT_EQ(Half(CKO_PRIVATE_KEY, key, "W", "W"), CKR_OK);
        EXPECT_EQ(ListedPair(rw_, "W", rsa), key.listed);
        const CK_SESSION_HANDLE again = p11test::OpenRwSession();
        EXPECT_EQ(ListedPair(again, "W", rsa), key.listed);
        ExpectWorkingPair(key, "W", false);

        // A public half whose private half never comes goes with its session.
        ASSERT_EQ(Half(CKO_PUBLIC_KEY, other, "V", "V"), CKR_OK);
        Tmpl alone;
        alone.ULong(CKA_CLASS, CKO_PUBLIC_KEY).Str(CKA_ID, "V");
        EXPECT_EQ(Find(again, alone).size(), 1u);
        EXPECT_EQ(C_CloseSession(rw_), CKR_OK);
        EXPECT_EQ(Find(again, alone).size(), 0u) << "the waiting half outlived its session";
        EXPECT_EQ(p11test::SkfContainerNames(Serial()).size(), 1u);
        rw_ = again;
    }

    // Values the token can never pair, refused before it is touched.
    const std::string n1 =
        FromHex("FFFFFFFEFFFFFFFFFFFFFFFFFFFFFFFF7203DF6B21C6052B53BBF40939D54122");
    auto sm2Private = [](const std::string& d) {
        ImportedKey k{"SM2", {}, {}, ""};
        k.pri.ULong(CKA_KEY_TYPE, CKK_SM2).Str(CKA_SM2_D, d);
        return k;
    };
    ImportedKey offCurve{"SM2", {}, {}, ""};
    offCurve.pub.ULong(CKA_KEY_TYPE, CKK_SM2).Str(CKA_SM2_X, sm2_.x).Str(CKA_SM2_Y, sm2_.x);
    const struct {
        const char* name;
        CK_OBJECT_CLASS cls;
        ImportedKey key;
    } cases[] = {
        {"an SM2 point off the curve", CKO_PUBLIC_KEY, offCurve},
        {"an SM2 private value 0", CKO_PRIVATE_KEY, sm2Private(std::string(32, '\0'))},
        {"an SM2 private value n - 1", CKO_PRIVATE_KEY, sm2Private(n1)},
        {"an SM2 private value above n", CKO_PRIVATE_KEY, sm2Private(std::string(32, '\xFF'))},
        {"an RSA public key with exponent 3", CKO_PUBLIC_KEY, Rsa(rsa_, "\x03")},
        {"an RSA private key with exponent 3", CKO_PRIVATE_KEY, Rsa(rsa_, "\x03")},
    };
    ASSERT_NO_FATAL_FAILURE(Fresh());
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(Half(c.cls, c.key, "X", "X"), CKR_ATTRIBUTE_VALUE_INVALID);
    }
    EXPECT_TRUE(p11test::SkfContainerNames(Serial()).empty());
}

// A public half that waits for its private half is one object of its
// session: it changes and goes as a session object does, and goes with its
// session; only what a session holds pairs with a private half, and the pair
// then lists one public key in the writer.
TEST_F(Imports, AWaitingHalfIsItsSessionsObjectAndNothingElse) {
    for (bool rsa : {false, true}) {
        const ImportedKey key = rsa ? Rsa(rsa_) : Sm2(sm2_);
        const ImportedKey other = rsa ? Rsa(rsa2_) : Sm2(OsslSm2Key::Make());
        SCOPED_TRACE(key.kind);
        Tmpl byId;
        byId.ULong(CKA_CLASS, CKO_PUBLIC_KEY).Str(CKA_ID, "W");
        {
            SCOPED_TRACE("changed and destroyed as a session object");
            ASSERT_NO_FATAL_FAILURE(Fresh());
            CK_OBJECT_HANDLE h = 0;
            ASSERT_EQ(Half(CKO_PUBLIC_KEY, key, "W", "W", rw_, &h), CKR_OK);
            Tmpl relabel;
            relabel.Str(CKA_LABEL, "W2");
            EXPECT_EQ(C_SetAttributeValue(rw_, h, relabel.data(), relabel.size()), CKR_OK);
            EXPECT_EQ(p11test::Attr(rw_, h, CKA_LABEL), "W2");
            EXPECT_EQ(C_DestroyObject(rw_, h), CKR_OK);
            EXPECT_TRUE(Find(rw_, byId).empty()) << "listed after C_DestroyObject";
            EXPECT_EQ(p11test::Attr(rw_, h, CKA_LABEL),
                      "<" + std::to_string(CKR_OBJECT_HANDLE_INVALID) + ">")
                << "readable when destroyed";
            EXPECT_TRUE(p11test::SkfContainerNames(Serial()).empty()) << "the token took it";
        }
        {
            SCOPED_TRACE("a closed session's half pairs with nothing");
            ASSERT_NO_FATAL_FAILURE(Fresh());
            const CK_SESSION_HANDLE stays = p11test::OpenRwSession();
            ASSERT_EQ(Half(CKO_PUBLIC_KEY, key, "W", "W"), CKR_OK);
            ASSERT_EQ(C_CloseSession(rw_), CKR_OK);
            rw_ = stays;
            EXPECT_TRUE(Find(rw_, byId).empty());
            EXPECT_EQ(Half(CKO_PRIVATE_KEY, other, "W", "W"), CKR_OK)
                << "checked against the half of a closed session";
            EXPECT_EQ(ListedPair(rw_, "W", rsa), other.listed);
        }
        {
            SCOPED_TRACE("two sessions wait with the same half");
            ASSERT_NO_FATAL_FAILURE(Fresh());
            const CK_SESSION_HANDLE second = p11test::OpenRwSession();
            ASSERT_EQ(Half(CKO_PUBLIC_KEY, key, "W", "W", second), CKR_OK);
            ASSERT_EQ(Half(CKO_PUBLIC_KEY, key, "W", "W"), CKR_OK);
            ASSERT_EQ(Half(CKO_PRIVATE_KEY, key, "W", "W"), CKR_OK);
            EXPECT_EQ(ListedPair(rw_, "W", rsa), key.listed) << "the importing session";
            EXPECT_EQ(ListedPair(second, "W", rsa), key.listed) << "the other session";
            EXPECT_EQ(C_CloseSession(second), CKR_OK);
            EXPECT_EQ(ListedPair(rw_, "W", rsa), key.listed) << "the other session closed";
            ExpectWorkingPair(key, "W", false);
        }
    }
}

// A key of the other algorithm over a container's signing pair: the token's
// container holds keys of one algorithm, so the import is refused and the
// pair the container holds stays as it was, listed and signing in a new
// process.
TEST_F(Imports, AKeyOfTheOtherAlgorithmLeavesTheSigningPairAsItWas) {
    for (const char* held : {"RSA", "SM2"}) {
        SCOPED_TRACE(std::string("a signing pair of ") + held);
        const bool rsa = std::string(held) == "RSA";
        ASSERT_NO_FATAL_FAILURE(Fresh());
        ASSERT_EQ(GenerateSigning(held, "G", "G"), CKR_OK);
        const std::string before = ListedPair(rw_, "G#1", rsa);
        ASSERT_FALSE(before.empty());
        const ImportedKey other = rsa ? Sm2(sm2_) : Rsa(rsa_);
        EXPECT_NE(Half(CKO_PRIVATE_KEY, other, "G", "G#1"), CKR_OK);
        EXPECT_EQ(ListedPair(rw_, "G#1", rsa), before) << "the importing session";
        std::map<std::string, std::string> v = NewProcess("G#1");
        EXPECT_EQ(v["private_keys"] + v["public_keys"], "11");
        EXPECT_EQ(rsa ? v["modulus"] : v["x"] + v["y"], Hex(before));
        ASSERT_FALSE(v["signature"].empty()) << "the pair no longer signs";
        EVP_PKEY* pub =
            rsa ? kv_test::OsslRsaPublicKey(U8(before)) : kv_test::OsslSm2PublicKey(U8(before));
        EXPECT_TRUE(kv_test::OsslVerifyMessage(pub, rsa ? EVP_sha256() : EVP_sm3(),
                                               U8(FromHex(v["message"])),
                                               U8(FromHex(v["signature"])), !rsa));
        EVP_PKEY_free(pub);
        EXPECT_EQ(p11test::SkfContainerNames(Serial()).size(), 1u);
    }
}

}  // namespace
