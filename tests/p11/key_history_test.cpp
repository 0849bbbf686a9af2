// What a key the token keeps has been, for every program: a key given in
// clear reads as not always sensitive and once extractable wherever it is
// listed, a generated one as always sensitive and never extractable; a
// private key whose value only the token holds is not copied (a copy would
// hold no key), while a copy of its public key verifies what the private key
// signs. The token's record of the keys given in clear hides no key and
// stops nothing, whatever lies at its name, costs the user no data-object
// place, and forgets no key still on the token. Over the real SKF library
// and a fresh personalised simulated token for every test.
#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "child.h"
#include "common/pk/rsa.h"
#include "common/pk/sm2.h"
#include "common/suite_settings.h"
#include "device/p11_factory.h"
#include "device/ulvar_dev.h"
#include "fresh_token_suite.h"
#include "include/cryptoki.h"
#include "include/p11_vendor.h"
#include "p11_test_objects.h"

namespace {

using p11test::Attr;
using p11test::Find;
using p11test::Tmpl;

constexpr const char* kRecord = "P11_KeyOrigin_V1";

// The trailing n bytes of a right-aligned field.
std::string Tail(const std::uint8_t* field, std::size_t width, std::size_t n) {
    return std::string(reinterpret_cast<const char*>(field + width - n), n);
}

// The token application as another SKF program uses it (the user's PIN
// verified), through the SKF library this process has bound.
class SkfProgram {
public:
    explicit SkfProgram(const std::string& serial) {
        auto* dev = dynamic_cast<CUlvarDev*>(CP11Factory::GetInstance()->GetSupportDev(true));
        t_ = dev != nullptr ? dev->FuncList() : nullptr;
        char apps[256] = {};
        ULONG size = sizeof apps, retries = 0;
        std::string pin = SuiteSettings_Get().factoryUserPin;
        std::string name = serial;
        ok_ = t_ != nullptr && KV_SKF_CALL(t_, SKF_ConnectDev, name.data(), &dev_) == SAR_OK &&
              KV_SKF_CALL(t_, SKF_EnumApplication, dev_, apps, &size) == SAR_OK &&
              KV_SKF_CALL(t_, SKF_OpenApplication, dev_, apps, &app_) == SAR_OK &&
              KV_SKF_CALL(t_, SKF_VerifyPIN, app_, USER_TYPE, pin.data(), &retries) == SAR_OK;
    }
    ~SkfProgram() {
        if (app_ != nullptr) KV_SKF_CLOSE(t_, SKF_CloseApplication, app_);
        if (dev_ != nullptr) KV_SKF_CLOSE(t_, SKF_DisConnectDev, dev_);
    }
    bool ok() const { return ok_; }

    // A file of this name holding these bytes, readable by anyone (one there
    // already goes first). SAR_OK or the first failure.
    std::uint32_t PutFile(const std::string& name, const std::string& bytes) {
        Room n(name);
        KV_SKF_CALL(t_, SKF_DeleteFile, app_, n.b);
        std::uint32_t e =
            KV_SKF_CALL(t_, SKF_CreateFile, app_, n.b, static_cast<ULONG>(bytes.size()),
                        SECURE_ANYONE_ACCOUNT, SECURE_USER_ACCOUNT);
        if (e == SAR_OK && !bytes.empty())
            e = KV_SKF_CALL(t_, SKF_WriteFile, app_, n.b, 0,
                            reinterpret_cast<BYTE*>(const_cast<char*>(bytes.data())),
                            static_cast<ULONG>(bytes.size()));
        return e;
    }
    // The file's bytes, or "none" when the token lacks it.
    std::string Content(const std::string& name) {
        Room n(name);
        FILEATTRIBUTE info{};
        if (KV_SKF_CALL(t_, SKF_GetFileInfo, app_, n.b, &info) != SAR_OK) return "none";
        std::string out(info.FileSize, '\0');
        ULONG got = info.FileSize;
        if (info.FileSize != 0 && KV_SKF_CALL(t_, SKF_ReadFile, app_, n.b, 0, info.FileSize,
                                              reinterpret_cast<BYTE*>(out.data()), &got) != SAR_OK)
            return "unread";
        out.resize(std::min<std::size_t>(got, out.size()));
        return out;
    }
    // The files of the application as the SKF listing names them.
    std::vector<std::string> Files() {
        std::vector<char> list(4096, '\0');
        ULONG size = static_cast<ULONG>(list.size());
        std::vector<std::string> out;
        if (KV_SKF_CALL(t_, SKF_EnumFiles, app_, list.data(), &size) != SAR_OK) return {"unlisted"};
        for (std::size_t at = 0; at < size && at < list.size() && list[at] != '\0';) {
            out.emplace_back(list.data() + at);
            at += out.back().size() + 1;
        }
        return out;
    }

private:
    // A name in zero-filled room: the library reads past a name's end.
    struct Room {
        explicit Room(const std::string& name) {
            std::memcpy(b, name.data(), std::min(name.size(), sizeof b - 1));
        }
        char b[256] = {};
    };
    const kv::skf::SKFFunctionList* t_ = nullptr;
    DEVHANDLE dev_ = nullptr;
    HAPPLICATION app_ = nullptr;
    bool ok_ = false;
};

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

    // An RSA private key of 1024 bits given in clear under this CKA_ID (on
    // session s, else the test's).
    CK_RV ImportRsa(const std::string& id, CK_OBJECT_HANDLE* h, CK_SESSION_HANDLE s = 0) {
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
        return C_CreateObject(s != 0 ? s : rw_, t.data(), t.size(), h);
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
    // process lists them (logged in), and its data objects' labels. With
    // sign, each key signs too (" signs" or the failure after its history);
    // `then` runs on that process's session last, its text appended.
    std::string ListedElsewhere(
        bool sign = false, const std::function<std::string(CK_SESSION_HANDLE)>& then = nullptr) {
        const std::string out = logs_->path() + "/history.txt";
        const int rc = kv_test::InChild(
            [&] {
                CK_SESSION_HANDLE s = 0;
                if (C_Initialize(nullptr) != CKR_OK ||
                    C_OpenSession(1, CKF_SERIAL_SESSION | CKF_RW_SESSION, nullptr, nullptr, &s) !=
                        CKR_OK ||
                    p11test::LoginUser(s) != CKR_OK)
                    return 1;
                Tmpl keys, data;
                keys.ULong(CKA_CLASS, CKO_PRIVATE_KEY);
                data.ULong(CKA_CLASS, CKO_DATA);
                std::map<std::string, std::string> found;
                for (CK_OBJECT_HANDLE h : Find(s, keys)) {
                    std::string line = History(s, h);
                    if (sign) line += Signs(s, h);
                    found[Attr(s, h, CKA_ID)] = line;
                }
                for (const auto& [id, history] : found)
                    std::printf("%s=%s\n", id.c_str(), history.c_str());
                std::vector<std::string> labels;
                for (CK_OBJECT_HANDLE h : Find(s, data)) labels.push_back(Attr(s, h, CKA_LABEL));
                std::sort(labels.begin(), labels.end());
                for (const std::string& l : labels) std::printf("data %s\n", l.c_str());
                if (then) std::printf("%s", then(s).c_str());
                C_Finalize(nullptr);
                return 0;
            },
            out);
        EXPECT_EQ(rc, 0) << "the second process could not list the token";
        return rc == 0 ? p11test::ReadFile(out) : std::string();
    }
    // " signs" when the private key signs a message, else the failure.
    static std::string Signs(CK_SESSION_HANDLE s, CK_OBJECT_HANDLE h) {
        const std::string type = Attr(s, h, CKA_KEY_TYPE);
        CK_ULONG kt = 0;
        if (type.size() == sizeof kt) std::memcpy(&kt, type.data(), sizeof kt);
        CK_MECHANISM m{kt == CKK_RSA ? CKM_SHA256_RSA_PKCS : CKM_SM2_SM3_SIGN_VERIFY, nullptr, 0};
        CK_BYTE msg[] = "a message to sign";
        CK_BYTE sig[256];
        CK_ULONG len = sizeof sig;
        CK_RV rv = C_SignInit(s, &m, h);
        if (rv == CKR_OK) rv = C_Sign(s, msg, sizeof msg, sig, &len);
        return rv == CKR_OK ? " signs" : " sign " + std::to_string(rv);
    }
    // A token data object of this label and value.
    CK_RV MakeData(const std::string& label, const std::string& value = "v",
                   CK_OBJECT_HANDLE* h = nullptr, CK_SESSION_HANDLE s = 0) {
        Tmpl t;
        t.ULong(CKA_CLASS, CKO_DATA).Bool(CKA_TOKEN, true).Str(CKA_LABEL, label);
        t.Str(CKA_VALUE, value);
        CK_OBJECT_HANDLE made = 0;
        return C_CreateObject(s != 0 ? s : rw_, t.data(), t.size(), h != nullptr ? h : &made);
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

// The record's name (and the attribute image's) is the library's own: a token
// data object made or renamed so is refused before anything reaches the
// token (a copy under that label is a session object), which then holds the
// user's object alone; the keys imported afterwards are listed and sign in a
// new process.
TEST_F(KeyHistory, TheRecordsNameIsRefusedBeforeAnythingReachesTheToken) {
    CK_OBJECT_HANDLE d = 0;
    ASSERT_EQ(MakeData("d", "v", &d), CKR_OK);
    for (const char* name : {kRecord, "P11_Attr_V1"}) {
        SCOPED_TRACE(name);
        CK_OBJECT_HANDLE h = 0;
        EXPECT_EQ(MakeData(name, "v", &h), CKR_ATTRIBUTE_VALUE_INVALID);
        Tmpl relabel;
        relabel.Str(CKA_LABEL, name);
        EXPECT_EQ(C_SetAttributeValue(rw_, d, relabel.data(), relabel.size()),
                  CKR_ATTRIBUTE_VALUE_INVALID);
        // A copy lives in its session only.
        ASSERT_EQ(C_CopyObject(rw_, d, relabel.data(), relabel.size(), &h), CKR_OK);
        EXPECT_EQ(Attr(rw_, h, CKA_TOKEN), std::string(1, '\0'));
        EXPECT_EQ(C_DestroyObject(rw_, h), CKR_OK);
    }
    EXPECT_EQ(Attr(rw_, d, CKA_LABEL), "d");
    {
        SkfProgram skf(Serial());
        ASSERT_TRUE(skf.ok());
        EXPECT_EQ(skf.Files(), std::vector<std::string>{"d"});
    }
    CK_OBJECT_HANDLE k = 0;
    ASSERT_EQ(ImportRsa("K#1", &k), CKR_OK);
    EXPECT_EQ(ListedElsewhere(true), "K#1=00 signs\ndata d\n");
}

// Whatever lies at the record's name — another program's file of any length,
// or the record damaged — a new process lists every private key (as given in
// clear: no key is claimed always sensitive on a record that cannot be read),
// signs with each, imports another and deletes it. Another program's file
// stays as it was; the library's own damaged record is written anew, and the
// keys on the token then keep that answer, while a key generated later reads
// as generated.
TEST_F(KeyHistory, AnUnreadableRecordHidesNoKeyAndStopsNothing) {
    Generate(CKM_RSA_PKCS_KEY_PAIR_GEN, "G#1", true);
    CK_OBJECT_HANDLE i = 0;
    ASSERT_EQ(ImportRsa("I#1", &i), CKR_OK);
    std::string damaged;
    {
        SkfProgram skf(Serial());
        ASSERT_TRUE(skf.ok());
        damaged = skf.Content(kRecord);
        ASSERT_EQ(damaged.size(), 520u);
        damaged[10] ^= 0x01;
    }
    struct Case {
        const char* name;
        std::string bytes;
        bool anothers;  // left as it is
    };
    const Case cases[] = {
        {"an empty file", "", true},
        {"1 byte", "x", true},
        {"5 bytes", "abcde", true},
        {"1000 bytes", std::string(1000, 'z'), true},
        {"the record damaged", damaged, false},
    };
    auto importAndDelete = [this](CK_SESSION_HANDLE s) {
        CK_OBJECT_HANDLE n = 0;
        const CK_RV rv = ImportRsa("N#1", &n, s);
        std::string out = "import " + std::to_string(rv);
        if (rv == CKR_OK) {
            out += " N#1=" + History(s, n) + Signs(s, n);
            out += " delete " + std::to_string(C_DestroyObject(s, n));
        }
        return out + "\n";
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        {
            SkfProgram skf(Serial());
            ASSERT_TRUE(skf.ok());
            ASSERT_EQ(skf.PutFile(kRecord, c.bytes), SAR_OK);
        }
        EXPECT_EQ(ListedElsewhere(true, importAndDelete),
                  "G#1=00 signs\n"
                  "I#1=00 signs\n"
                  "import 0 N#1=00 signs delete 0\n");
        SkfProgram skf(Serial());
        ASSERT_TRUE(skf.ok());
        if (c.anothers) {
            EXPECT_EQ(skf.Content(kRecord), c.bytes) << "another program's file changed";
        } else {
            EXPECT_EQ(skf.Content(kRecord).size(), 520u);
            EXPECT_NE(skf.Content(kRecord), c.bytes) << "the damaged record not written anew";
        }
    }
    // Written anew: G#1 was on the token then; H#1 comes later.
    Generate(CKM_RSA_PKCS_KEY_PAIR_GEN, "H#1", true);
    EXPECT_EQ(ListedElsewhere(true),
              "G#1=00 signs\n"
              "H#1=11 signs\n"
              "I#1=00 signs\n");
}

// The record takes no data-object place the user could use: with the
// token's eight places taken by the user's objects an import goes on (the
// key reads as generated, its origin unrecorded); a record made beside
// fewer gives its place to the user's next object or new value.
TEST_F(KeyHistory, TheRecordCostsTheUserNoDataObjectPlace) {
    std::string objects;
    for (int k = 0; k < 8; ++k) {
        const std::string label = "d" + std::to_string(k);
        ASSERT_EQ(MakeData(label), CKR_OK) << label;
        objects += "data " + label + "\n";
    }
    CK_OBJECT_HANDLE e = 0;
    ASSERT_EQ(ImportRsa("E#1", &e), CKR_OK);
    EXPECT_EQ(ListedElsewhere(true), "E#1=11 signs\n" + objects);
}

TEST_F(KeyHistory, TheRecordGivesItsPlaceToTheUsersObjects) {
    CK_OBJECT_HANDLE k = 0, first = 0;
    ASSERT_EQ(ImportRsa("K#1", &k), CKR_OK);
    std::string objects;
    for (int n = 0; n < 7; ++n) {
        const std::string label = "d" + std::to_string(n);
        ASSERT_EQ(MakeData(label, "v", n == 0 ? &first : nullptr), CKR_OK) << label;
        objects += "data " + label + "\n";
    }
    // Seven of the user's and the record: the token's eight places.
    EXPECT_EQ(ListedElsewhere(true), "K#1=00 signs\n" + objects);
    // A new value is written beside the old one, and an eighth object takes
    // the last place.
    Tmpl value;
    value.Str(CKA_VALUE, "a new value");
    EXPECT_EQ(C_SetAttributeValue(rw_, first, value.data(), value.size()), CKR_OK);
    EXPECT_EQ(MakeData("d7"), CKR_OK);
    EXPECT_EQ(ListedElsewhere(true), "K#1=11 signs\n" + objects + "data d7\n");
    EXPECT_EQ(Attr(rw_, first, CKA_VALUE), "a new value");
}

// The record gives its place only to a write that then fits: a data object
// too big for the token and a value grown past the room left are refused
// with CKR_DEVICE_MEMORY, and the key given in clear still reads so in a new
// process, beside every object as it was.
TEST_F(KeyHistory, TheRecordKeepsItsPlaceFromAWriteThatCannotFit) {
    CK_OBJECT_HANDLE k = 0, grown = 0;
    ASSERT_EQ(ImportRsa("K#1", &k), CKR_OK);
    ASSERT_EQ(MakeData("big", std::string(30000, 'b')), CKR_OK);
    ASSERT_EQ(MakeData("grown", "v", &grown), CKR_OK);
    EXPECT_EQ(MakeData("huge", std::string(70000, 'h')), CKR_DEVICE_MEMORY);
    EXPECT_EQ(ListedElsewhere(), "K#1=00\ndata big\ndata grown\n");
    Tmpl value;
    value.Str(CKA_VALUE, std::string(30000, 'g'));
    EXPECT_EQ(C_SetAttributeValue(rw_, grown, value.data(), value.size()), CKR_DEVICE_MEMORY);
    EXPECT_EQ(ListedElsewhere(false,
                              [](CK_SESSION_HANDLE s) {
                                  Tmpl t;
                                  t.ULong(CKA_CLASS, CKO_DATA).Str(CKA_LABEL, "grown");
                                  const auto found = Find(s, t);
                                  return found.size() == 1 ? Attr(s, found[0], CKA_VALUE)
                                                           : std::string("<not one>");
                              }),
              "K#1=00\ndata big\ndata grown\nv");
}

// The record keeps every key still on the token however many others come
// and go: a key given in clear reads so after 33 keys imported over another
// container's signing pair.
TEST_F(KeyHistory, TheRecordForgetsNoKeyStillOnTheToken) {
    CK_OBJECT_HANDLE k = 0, o = 0;
    ASSERT_EQ(ImportRsa("K#1", &k), CKR_OK);
    for (int n = 0; n < 33; ++n) ASSERT_EQ(ImportRsa("O#1", &o), CKR_OK) << n;
    EXPECT_EQ(ListedElsewhere(), "K#1=00\nO#1=00\n");
}

// Two processes import keys in clear and make and delete data objects at
// once: each one's keys stay on the record, a generated key stays generated.
TEST_F(KeyHistory, TwoProcessesImportingAtOnceKeepEachOthersKeys) {
    Generate(CKM_SM2_KEY_PAIR_GEN, "G#1", true);
    auto work = [this](const std::string& id, CK_SESSION_HANDLE s) {
        for (int n = 0; n < 6; ++n) {
            CK_OBJECT_HANDLE k = 0, d = 0;
            if (ImportRsa(id, &k, s) != CKR_OK) return 1;
            if (MakeData(id + "data", "v", &d, s) != CKR_OK) return 2;
            if (C_DestroyObject(s, d) != CKR_OK) return 3;
        }
        return 0;
    };
    // The SKF library's device listener runs beside this test's session:
    // forked while it waits, the child finds the allocator free.
    const pid_t pid = kv_test::ForkWhenQuiet();
    if (pid == 0) {
        CK_SESSION_HANDLE s = 0;
        int rc = C_Initialize(nullptr) == CKR_OK &&
                         C_OpenSession(1, CKF_SERIAL_SESSION | CKF_RW_SESSION, nullptr, nullptr,
                                       &s) == CKR_OK &&
                         p11test::LoginUser(s) == CKR_OK
                     ? work("A#1", s)
                     : 4;
        C_Finalize(nullptr);
        ::_exit(rc);
    }
    ASSERT_GT(pid, 0);
    kv_test::Child other;
    other.Adopt(pid);
    EXPECT_EQ(work("B#1", rw_), 0);
    EXPECT_EQ(other.Wait(600000), 0) << "the other process's imports";
    EXPECT_EQ(ListedElsewhere(true), "A#1=00 signs\nB#1=00 signs\nG#1=11 signs\n");
}

}  // namespace
