// What a key the token keeps has been, for every program: a key given in
// clear reads as not always sensitive and once extractable wherever it is
// listed, a generated one as always sensitive and never extractable; a
// private key whose value only the token holds is not copied (a copy would
// hold no key), while a copy of its public key verifies what the private key
// signs. Over the real SKF library and a fresh personalised simulated token
// for every test.
#include <gtest/gtest.h>

#include <cstdio>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "child.h"
#include "common/pk/rsa.h"
#include "common/pk/sm2.h"
#include "fresh_token_suite.h"
#include "include/cryptoki.h"
#include "include/p11_vendor.h"
#include "p11_test_objects.h"

namespace {

using p11test::Attr;
using p11test::Find;
using p11test::Tmpl;

// The trailing n bytes of a right-aligned field.
std::string Tail(const std::uint8_t* field, std::size_t width, std::size_t n) {
    return std::string(reinterpret_cast<const char*>(field + width - n), n);
}

class KeyHistory : public p11test::FreshTokenSuite<KeyHistory> {
public:
    static std::string Serial() { return "KVHIST01"; }

protected:
    struct Pair {
        CK_OBJECT_HANDLE pub = 0, pri = 0;
    };
    // A pair generated with this CKA_ID, on the token or in the session.
    Pair Generate(CK_MECHANISM_TYPE mech, const std::string& id, bool onToken) {
        Tmpl pub, pri;
        pub.Bool(CKA_TOKEN, onToken).Str(CKA_LABEL, id).Str(CKA_ID, id);
        pri.Bool(CKA_TOKEN, onToken).Str(CKA_LABEL, id).Str(CKA_ID, id);
        if (mech == CKM_RSA_PKCS_KEY_PAIR_GEN) pub.ULong(CKA_MODULUS_BITS, 1024);
        CK_MECHANISM m{mech, nullptr, 0};
        Pair p;
        EXPECT_EQ(C_GenerateKeyPair(rw_, &m, pub.data(), pub.size(), pri.data(), pri.size(), &p.pub,
                                    &p.pri),
                  CKR_OK)
            << id;
        return p;
    }
    // The signature mechanism of a pair's key type.
    static CK_MECHANISM SignMechanism(CK_MECHANISM_TYPE generation) {
        return {
            generation == CKM_RSA_PKCS_KEY_PAIR_GEN ? CKM_SHA256_RSA_PKCS : CKM_SM2_SM3_SIGN_VERIFY,
            nullptr, 0};
    }
    // The private key signs a message and the public key verifies it.
    ::testing::AssertionResult SignsUnder(CK_MECHANISM m, CK_OBJECT_HANDLE pri,
                                          CK_OBJECT_HANDLE pub) {
        CK_BYTE msg[] = "a message to sign";
        CK_BYTE sig[256];
        CK_ULONG len = sizeof sig;
        CK_RV rv = C_SignInit(rw_, &m, pri);
        if (rv == CKR_OK) rv = C_Sign(rw_, msg, sizeof msg, sig, &len);
        if (rv != CKR_OK) return ::testing::AssertionFailure() << "sign: " << rv;
        rv = C_VerifyInit(rw_, &m, pub);
        if (rv == CKR_OK) rv = C_Verify(rw_, msg, sizeof msg, sig, len);
        if (rv != CKR_OK) return ::testing::AssertionFailure() << "verify: " << rv;
        return ::testing::AssertionSuccess();
    }
    std::size_t Objects() { return Find(rw_, Tmpl()).size(); }

    // An RSA private key of 1024 bits given in clear under this CKA_ID.
    CK_RV ImportRsa(const std::string& id, CK_OBJECT_HANDLE* h) {
        auto pub = std::make_unique<RsaPublicKey>();
        auto k = std::make_unique<RsaPrivateKey>();
        if (RSA_GenerateKey(1024, pub.get(), k.get()) != 0) return CKR_GENERAL_ERROR;
        Tmpl t;
        t.ULong(CKA_CLASS, CKO_PRIVATE_KEY).ULong(CKA_KEY_TYPE, CKK_RSA).Bool(CKA_TOKEN, true);
        t.Str(CKA_LABEL, id).Str(CKA_ID, id);
        t.Str(CKA_MODULUS, Tail(k->modulus, RSA_MAX_LEN, 128));
        t.Str(CKA_PUBLIC_EXPONENT, Tail(k->publicExponent, RSA_MAX_LEN, 3));
        t.Str(CKA_PRIVATE_EXPONENT, Tail(k->privateExponent, RSA_MAX_LEN, 128));
        t.Str(CKA_PRIME_1, Tail(k->prime1, RSA_MAX_PRIME_LEN, 64));
        t.Str(CKA_PRIME_2, Tail(k->prime2, RSA_MAX_PRIME_LEN, 64));
        t.Str(CKA_EXPONENT_1, Tail(k->prime1Exponent, RSA_MAX_PRIME_LEN, 64));
        t.Str(CKA_EXPONENT_2, Tail(k->prime2Exponent, RSA_MAX_PRIME_LEN, 64));
        t.Str(CKA_COEFFICIENT, Tail(k->coefficient, RSA_MAX_PRIME_LEN, 64));
        return C_CreateObject(rw_, t.data(), t.size(), h);
    }
    // An SM2 pair given in clear (private half, then public half) under this
    // CKA_ID; *h: the private key.
    CK_RV ImportSm2(const std::string& id, CK_OBJECT_HANDLE* h) {
        Sm2PrivateKey k{};
        Sm2PublicKey p{};
        if (SM2_GenKey(&k, &p) != 0) return CKR_GENERAL_ERROR;
        const std::string d(reinterpret_cast<const char*>(k.d), 32);
        Tmpl pri, pub;
        pri.ULong(CKA_CLASS, CKO_PRIVATE_KEY).ULong(CKA_KEY_TYPE, CKK_SM2).Bool(CKA_TOKEN, true);
        pri.Str(CKA_LABEL, id).Str(CKA_ID, id).Str(CKA_SM2_D, d);
        pub.ULong(CKA_CLASS, CKO_PUBLIC_KEY).ULong(CKA_KEY_TYPE, CKK_SM2).Bool(CKA_TOKEN, true);
        pub.Str(CKA_LABEL, id).Str(CKA_ID, id);
        pub.Str(CKA_SM2_X, std::string(reinterpret_cast<const char*>(p.x), 32));
        pub.Str(CKA_SM2_Y, std::string(reinterpret_cast<const char*>(p.y), 32));
        CK_OBJECT_HANDLE hPub = 0;
        CK_RV rv = C_CreateObject(rw_, pri.data(), pri.size(), h);
        if (rv == CKR_OK) rv = C_CreateObject(rw_, pub.data(), pub.size(), &hPub);
        return rv;
    }
    // CKA_ALWAYS_SENSITIVE and CKA_NEVER_EXTRACTABLE of a key, "11" for both true.
    static std::string History(CK_SESSION_HANDLE s, CK_OBJECT_HANDLE h) {
        std::string out;
        for (CK_ATTRIBUTE_TYPE t : {CKA_ALWAYS_SENSITIVE, CKA_NEVER_EXTRACTABLE}) {
            const std::string v = Attr(s, h, t);
            out += v.size() == 1 ? (v[0] != 0 ? "1" : "0") : v;
        }
        return out;
    }
    // Every private key of the token by CKA_ID with its history, as a new
    // process lists them (logged in), and its data objects' labels.
    std::string ListedElsewhere() {
        const std::string out = logs_->path() + "/history.txt";
        const int rc = kv_test::InChild(
            [] {
                CK_SESSION_HANDLE s = 0;
                if (C_Initialize(nullptr) != CKR_OK ||
                    C_OpenSession(1, CKF_SERIAL_SESSION, nullptr, nullptr, &s) != CKR_OK ||
                    p11test::LoginUser(s) != CKR_OK)
                    return 1;
                Tmpl keys, data;
                keys.ULong(CKA_CLASS, CKO_PRIVATE_KEY);
                data.ULong(CKA_CLASS, CKO_DATA);
                std::map<std::string, std::string> found;
                for (CK_OBJECT_HANDLE h : Find(s, keys)) found[Attr(s, h, CKA_ID)] = History(s, h);
                for (const auto& [id, history] : found)
                    std::printf("%s=%s\n", id.c_str(), history.c_str());
                for (CK_OBJECT_HANDLE h : Find(s, data))
                    std::printf("data %s\n", Attr(s, h, CKA_LABEL).c_str());
                C_Finalize(nullptr);
                return 0;
            },
            out);
        EXPECT_EQ(rc, 0) << "the second process could not list the token";
        return rc == 0 ? p11test::ReadFile(out) : std::string();
    }
};

// Keys given in clear through C_CreateObject (RSA into a new container, as
// the exchange and as the signing pair; an SM2 exchange pair beside a
// generated signing pair) answer CKA_ALWAYS_SENSITIVE and
// CKA_NEVER_EXTRACTABLE false in the writer and in every other program;
// generated keys, and the signing pair generated to envelope an exchange
// key, answer true. The token's record of them is no data object, and none
// may take its name.
TEST_F(KeyHistory, KeysGivenInClearReadSoInEveryProgram) {
    // Four containers, the token's room: both pairs generated; an RSA
    // exchange key given into a new container (which gets a generated
    // signing pair to envelope it); an RSA signing key given; an SM2
    // exchange key given beside a generated signing pair.
    Generate(CKM_RSA_PKCS_KEY_PAIR_GEN, "G#1", true);
    Generate(CKM_RSA_PKCS_KEY_PAIR_GEN, "G", true);
    Generate(CKM_SM2_KEY_PAIR_GEN, "S#1", true);
    CK_OBJECT_HANDLE i = 0, j = 0, s = 0;
    ASSERT_EQ(ImportRsa("I", &i), CKR_OK);
    ASSERT_EQ(ImportRsa("J#1", &j), CKR_OK);
    ASSERT_EQ(ImportSm2("S", &s), CKR_OK);
    for (CK_OBJECT_HANDLE h : {i, j, s}) EXPECT_EQ(History(rw_, h), "00");
    EXPECT_EQ(ListedElsewhere(),
              "G=11\n"
              "G#1=11\n"
              "I=00\n"
              "I#1=11\n"
              "J#1=00\n"
              "S=00\n"
              "S#1=11\n");
    Tmpl named;
    named.ULong(CKA_CLASS, CKO_DATA).Bool(CKA_TOKEN, true).Str(CKA_LABEL, "P11_KeyOrigin_V1");
    named.Str(CKA_VALUE, "v");
    CK_OBJECT_HANDLE d = 0;
    EXPECT_NE(C_CreateObject(rw_, named.data(), named.size(), &d), CKR_OK);
}

// Every private key the token keeps (both pairs of both algorithms, and a
// session pair's, whose container lives with its session): C_CopyObject
// answers CKR_ATTRIBUTE_READ_ONLY, with or without a template, and makes no
// object; the key still signs. Its public key's copy verifies what it signs.
TEST_F(KeyHistory, APrivateKeyTheTokenKeepsIsNotCopied) {
    struct Case {
        const char* name;
        CK_MECHANISM_TYPE mech;
        const char* id;
        bool onToken;
    };
    const Case cases[] = {
        {"RSA signing pair", CKM_RSA_PKCS_KEY_PAIR_GEN, "R#1", true},
        {"RSA exchange pair", CKM_RSA_PKCS_KEY_PAIR_GEN, "X", true},
        {"SM2 signing pair", CKM_SM2_KEY_PAIR_GEN, "S#1", true},
        {"RSA session pair", CKM_RSA_PKCS_KEY_PAIR_GEN, "T#1", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const Pair p = Generate(c.mech, c.id, c.onToken);
        const std::size_t objects = Objects();
        Tmpl none, relabel;
        relabel.Str(CKA_LABEL, "copy");
        for (Tmpl* t : {&none, &relabel}) {
            CK_OBJECT_HANDLE copy = 0;
            EXPECT_EQ(C_CopyObject(rw_, p.pri, t->size() ? t->data() : nullptr, t->size(), &copy),
                      CKR_ATTRIBUTE_READ_ONLY);
            if (copy != 0) {
                EXPECT_TRUE(SignsUnder(SignMechanism(c.mech), copy, p.pub)) << "the copy";
            }
            EXPECT_EQ(Objects(), objects);
        }
        CK_OBJECT_HANDLE pubCopy = 0;
        ASSERT_EQ(C_CopyObject(rw_, p.pub, nullptr, 0, &pubCopy), CKR_OK);
        EXPECT_TRUE(SignsUnder(SignMechanism(c.mech), p.pri, pubCopy));
        EXPECT_EQ(C_DestroyObject(rw_, pubCopy), CKR_OK);
        EXPECT_TRUE(SignsUnder(SignMechanism(c.mech), p.pri, p.pub));
    }
}

}  // namespace
