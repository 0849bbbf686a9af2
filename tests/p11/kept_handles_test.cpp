// A process that keeps its sessions and key handles while other processes
// change the token's key pairs: a container deleted while a new session
// lists the token fails nobody's session, and a kept handle stands for the
// one key it was made for, whatever another process does with the names
// (through the SKF library or through PKCS #11 in a program of its own:
// kv-p11-key-writer). Over the real SKF library and a fresh personalised
// simulated token for every test.
#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <ostream>
#include <string>
#include <thread>
#include <vector>

#include "child.h"
#include "client_util.h"
#include "common/suite_settings.h"
#include "fresh_token_suite.h"
#include "include/cryptoki.h"
#include "include/p11_vendor.h"
#include "p11_test_objects.h"
#include "p11_test_util.h"

namespace {

using p11test::Tmpl;

const std::string kSerial = "KVHANDLE1";

class KeptHandles : public p11test::FreshTokenSuite<KeptHandles> {
public:
    static std::string Serial() { return kSerial; }

protected:
    // A file holding the user PIN and a line end, for standard input.
    static std::string PinFile() {
        const std::string file = logs_->path() + "/pin";
        std::ofstream(file) << SuiteSettings_Get().factoryUserPin << "\n";
        return file;
    }
    // kv-p11-key-writer with these arguments and the PIN on standard input,
    // as the shell's command line.
    static std::string WriterCommand(const std::vector<std::string>& args) {
        std::string command = "exec '" + kv_test::BuildPath("bin/kv-p11-key-writer") + "'";
        for (const std::string& a : args) command += " '" + a + "'";
        return command + " <'" + PinFile() + "'";
    }
    static kv_test::ProgramResult Writer(const std::vector<std::string>& args) {
        return kv_test::RunProgram({"/bin/sh", "-c", WriterCommand(args)});
    }
};

// Another process that makes a container with a key pair and deletes it
// again, round after round, while this test runs.
class Churn {
public:
    explicit Churn(const std::string& folder) : progress_(folder + "/churn") {}
    ~Churn() { Stop(); }
    std::string Start(const std::string& command) {
        return child_.Start({"/bin/sh", "-c", command}, {}, progress_ + ".log");
    }
    const std::string& Progress() const { return progress_; }
    // The rounds done so far (0 before the first).
    unsigned long Rounds() const {
        unsigned long n = 0;
        std::ifstream(progress_) >> n;
        return n;
    }
    // Waits (at most a minute) until the writer has done more rounds than
    // `than`; false when it ended or never got there.
    bool Beyond(unsigned long than) {
        for (int i = 0; i < 6000 && child_.Running(); ++i) {
            if (Rounds() > than) return true;
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        return Rounds() > than;
    }
    // Ends the writer after its round; its exit code.
    int Stop() {
        if (!child_.Running()) return child_.exitCode();
        std::ofstream(progress_ + ".stop") << "stop\n";
        const int code = child_.Wait(60000);
        return code == -1 ? child_.Stop() : code;
    }
    std::string Log() const { return p11test::ReadFile(progress_ + ".log"); }

private:
    std::string progress_;
    kv_test::Child child_;
};

// Item: sessions opened while another process makes and deletes a
// container: none fails. A container named in the token's listing and gone
// before it is read is left out of the new session's list, never the
// session's failure.
TEST_F(KeptHandles, SessionsOpenWhileAnotherProcessDeletesContainers) {
    struct Case {
        const char* name;
        bool loggedIn;  // the session kept open is the user's
        bool fresh;     // each new session is the process's first
        int rounds;
    };
    const Case cases[] = {
        {"beside a public session", false, false, 40},
        {"beside the user's session", true, false, 30},
        {"as the process's first session", false, true, 30},
    };
    Churn churn(logs_->path());
    ASSERT_EQ(churn.Start(WriterCommand({"skf", kSerial, "churn", "Churned", churn.Progress()})),
              "");
    ASSERT_TRUE(churn.Beyond(0)) << churn.Log();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        if (!c.loggedIn) {
            ASSERT_EQ(C_Logout(rw_), CKR_OK);
        }
        // At least c.rounds sessions, and on until the writer has made and
        // deleted its container twice beside them.
        const unsigned long before = churn.Rounds();
        std::vector<CK_RV> failed;
        int i = 0;
        for (; i < c.rounds || (churn.Rounds() < before + 2 && i < 50 * c.rounds); ++i) {
            if (c.fresh) {
                ASSERT_EQ(C_Finalize(nullptr), CKR_OK);
                ASSERT_EQ(C_Initialize(nullptr), CKR_OK);
            }
            CK_SESSION_HANDLE s = CK_INVALID_HANDLE;
            const CK_RV rv = C_OpenSession(1, CKF_SERIAL_SESSION, nullptr, nullptr, &s);
            if (rv != CKR_OK) failed.push_back(rv);
            if (rv == CKR_OK && !c.fresh) {
                EXPECT_EQ(C_CloseSession(s), CKR_OK);
            }
        }
        // The writer went on beside the sessions (else nothing was shown).
        EXPECT_GE(churn.Rounds(), before + 2) << churn.Log();
        EXPECT_EQ(failed, std::vector<CK_RV>{}) << failed.size() << " of " << i;
        if (c.fresh) {
            rw_ = p11test::OpenRwSession();
        } else if (!c.loggedIn) {
            ASSERT_EQ(p11test::LoginUser(rw_), CKR_OK);
        }
    }
    EXPECT_EQ(churn.Stop(), 0) << churn.Log();
}

// ---- A kept handle stands for its key ----

struct Pair {
    CK_OBJECT_HANDLE pub = CK_INVALID_HANDLE, pri = CK_INVALID_HANDLE;
};

// A kind of key pair: RSA of some size or SM2, a container's signing pair
// (CKA_ID with "#1") or its exchange pair (which signs too when RSA).
struct Key {
    bool sm2;
    CK_ULONG bits;  // RSA
    bool exchange;
    // Its CKA_ID in a container named `label`.
    std::string Id(const std::string& label) const { return exchange ? label : label + "#1"; }
    CK_ULONG SignatureLen() const { return sm2 ? 64 : bits / 8; }
    CK_MECHANISM_TYPE SignMechanism() const {
        return sm2 ? CKM_SM2_SM3_SIGN_VERIFY : CKM_SHA256_RSA_PKCS;
    }
    // As kv-p11-key-writer names it.
    std::string WriterName() const { return sm2 ? "sm2" : "rsa:" + std::to_string(bits); }
};
const Key kRsa1024{false, 1024, false}, kRsa2048{false, 2048, false}, kSm2{true, 256, false},
    kRsaExchange{false, 1024, true};

// A pair of the user's generated on the token in container `label`.
Pair Generate(CK_SESSION_HANDLE s, const std::string& label, const Key& key) {
    CK_MECHANISM m{key.sm2 ? CKM_SM2_KEY_PAIR_GEN : CKM_RSA_PKCS_KEY_PAIR_GEN, nullptr, 0};
    Tmpl pub, pri;
    pub.Bool(CKA_TOKEN, true).Str(CKA_LABEL, label).Str(CKA_ID, key.Id(label));
    if (!key.sm2) pub.ULong(CKA_MODULUS_BITS, key.bits);
    pri.Bool(CKA_TOKEN, true).Bool(CKA_PRIVATE, true).Bool(CKA_DECRYPT, key.exchange);
    pri.Str(CKA_LABEL, label).Str(CKA_ID, key.Id(label));
    Pair p;
    EXPECT_EQ(
        C_GenerateKeyPair(s, &m, pub.data(), pub.size(), pri.data(), pri.size(), &p.pub, &p.pri),
        CKR_OK)
        << label;
    return p;
}

// The token's pair of that label and CKA_ID as a search finds it now.
Pair Listed(CK_SESSION_HANDLE s, const std::string& label, const std::string& id) {
    Pair p;
    for (CK_OBJECT_CLASS c : {CKO_PUBLIC_KEY, CKO_PRIVATE_KEY}) {
        Tmpl t;
        t.ULong(CKA_CLASS, c).Str(CKA_LABEL, label).Str(CKA_ID, id);
        const std::vector<CK_OBJECT_HANDLE> found = p11test::Find(s, t);
        EXPECT_EQ(found.size(), 1u) << label << " of class " << c;
        (c == CKO_PUBLIC_KEY ? p.pub : p.pri) = found.empty() ? CK_INVALID_HANDLE : found[0];
    }
    return p;
}

struct Answer {
    CK_RV rv = CKR_GENERAL_ERROR;
    CK_ULONG asked = 0;  // the size query's answer
    p11test::Bytes bytes;
};

// A single-part operation after its Init: the size query, then the call
// with the room the query asked for.
template <typename Init, typename Call>
Answer TwoCalls(CK_SESSION_HANDLE s, Init init, Call call, const p11test::Bytes& in) {
    Answer out;
    out.rv = init();
    if (out.rv != CKR_OK) return out;
    p11test::Bytes data = in;
    out.rv = call(data.data(), data.size(), nullptr, &out.asked);
    if (out.rv != CKR_OK) return out;
    out.bytes.assign(out.asked, 0);
    CK_ULONG len = out.asked;
    out.rv = call(data.data(), data.size(), out.bytes.data(), &len);
    out.bytes.resize(out.rv == CKR_OK ? len : 0);
    // An operation kept (a short buffer) ends here.
    if (out.rv == CKR_BUFFER_TOO_SMALL) call(data.data(), data.size(), nullptr, nullptr);
    (void)s;
    return out;
}

Answer Sign(CK_SESSION_HANDLE s, CK_OBJECT_HANDLE key, const Key& kind,
            const std::string& message) {
    CK_MECHANISM m{kind.SignMechanism(), nullptr, 0};
    return TwoCalls(
        s, [&] { return C_SignInit(s, &m, key); },
        [&](CK_BYTE* in, CK_ULONG n, CK_BYTE* out, CK_ULONG* len) {
            return C_Sign(s, in, n, out, len);
        },
        p11test::B(message));
}

CK_RV Verify(CK_SESSION_HANDLE s, CK_OBJECT_HANDLE key, const Key& kind, const std::string& message,
             p11test::Bytes signature) {
    CK_MECHANISM m{kind.SignMechanism(), nullptr, 0};
    CK_RV rv = C_VerifyInit(s, &m, key);
    if (rv != CKR_OK) return rv;
    p11test::Bytes data = p11test::B(message);
    return C_Verify(s, data.data(), data.size(), signature.data(), signature.size());
}

// CKM_RSA_PKCS through C_Encrypt or C_Decrypt.
Answer Cipher(CK_SESSION_HANDLE s, CK_OBJECT_HANDLE key, bool encrypt, const p11test::Bytes& in) {
    CK_MECHANISM m{CKM_RSA_PKCS, nullptr, 0};
    return TwoCalls(
        s, [&] { return encrypt ? C_EncryptInit(s, &m, key) : C_DecryptInit(s, &m, key); },
        [&](CK_BYTE* data, CK_ULONG n, CK_BYTE* out, CK_ULONG* len) {
            return encrypt ? C_Encrypt(s, data, n, out, len) : C_Decrypt(s, data, n, out, len);
        },
        in);
}

const std::string kInvalid = "<" + std::to_string(CKR_OBJECT_HANDLE_INVALID) + ">";

// The two faces another program changes the pair through.
enum class Face { Skf, Pkcs11 };

struct Remade {
    const char* name;
    Face face;
    Key before;
    const Key* after;  // the new pair; null: the container is deleted only
    bool decrypt;      // the kept handle's first use deciphers (else it signs)
};

void PrintTo(const Remade& r, std::ostream* os) { *os << r.name; }
void PrintTo(Face f, std::ostream* os) { *os << (f == Face::Skf ? "SKF" : "PKCS #11"); }

class RemadePairs : public KeptHandles, public ::testing::WithParamInterface<Remade> {};

// Item: another program deletes pair R and makes a new one under the same
// label and CKA_ID. The holder's handles of R stand for R's key: before the
// holder's next session the first use of its private handle answers
// CKR_KEY_HANDLE_INVALID and signs or deciphers with no other key (whatever
// the size query said), then both handles are gone, a delete through them
// reaches nothing; the holder's next session lists the new pair under
// handles of its own.
TEST_P(RemadePairs, AKeptHandleNeverUsesTheNewKey) {
    const Remade& c = GetParam();
    const Key& key = c.before;
    const Pair r = Generate(rw_, "R", key);
    ASSERT_NE(r.pri, CK_INVALID_HANDLE);
    const Answer before = Sign(rw_, r.pri, key, "before");
    ASSERT_EQ(before.rv, CKR_OK);
    ASSERT_EQ(Verify(rw_, r.pub, key, "before", before.bytes), CKR_OK);
    const p11test::Bytes secret = p11test::B("for R's key only");
    const Answer sealed = Cipher(rw_, r.pub, true, secret);
    if (c.decrypt) {
        ASSERT_EQ(sealed.rv, CKR_OK);
    }

    std::vector<std::string> args;
    if (c.face == Face::Skf)
        args = {"skf", kSerial, c.after != nullptr ? "remake" : "delete", "R", "R"};
    else
        args = {"p11", p11test::Module(), "remake", "R", key.Id("R")};
    if (c.after != nullptr)
        args.push_back(c.face == Face::Skf ? std::to_string(c.after->bits) : c.after->WriterName());
    const kv_test::ProgramResult w = Writer(args);
    ASSERT_EQ(w.exit, 0) << w.output;

    // Before the holder's next session: nothing uses what the token holds
    // under R's names now.
    const Answer stale =
        c.decrypt ? Cipher(rw_, r.pri, false, sealed.bytes) : Sign(rw_, r.pri, key, "after");
    EXPECT_EQ(stale.rv, CKR_KEY_HANDLE_INVALID);
    EXPECT_TRUE(stale.bytes.empty());
    if (!c.decrypt) {
        EXPECT_EQ(stale.asked, key.SignatureLen()) << "the handle's own key answers the size query";
    }
    // The handles have left with their key; a delete or a rename through
    // them reaches nothing.
    for (CK_OBJECT_HANDLE h : {r.pri, r.pub}) EXPECT_EQ(p11test::Attr(rw_, h, CKA_LABEL), kInvalid);
    EXPECT_EQ(C_DestroyObject(rw_, r.pri), CKR_OBJECT_HANDLE_INVALID);

    // The holder's next session lists the new pair under handles of its own.
    CK_SESSION_HANDLE s = CK_INVALID_HANDLE;
    ASSERT_EQ(C_OpenSession(1, CKF_SERIAL_SESSION, nullptr, nullptr, &s), CKR_OK);
    for (CK_OBJECT_HANDLE h : {r.pri, r.pub}) EXPECT_EQ(p11test::Attr(s, h, CKA_LABEL), kInvalid);
    if (c.after == nullptr) {
        Tmpl t;
        t.Str(CKA_LABEL, "R");
        EXPECT_EQ(p11test::Find(s, t), std::vector<CK_OBJECT_HANDLE>{});
        return;
    }
    const Pair now = Listed(s, "R", c.after->Id("R"));
    EXPECT_NE(now.pri, r.pri);
    EXPECT_NE(now.pub, r.pub);
    const Answer fresh = Sign(s, now.pri, *c.after, "new");
    ASSERT_EQ(fresh.rv, CKR_OK);
    EXPECT_EQ(fresh.bytes.size(), c.after->SignatureLen());
    EXPECT_EQ(Verify(s, now.pub, *c.after, "new", fresh.bytes), CKR_OK);
}

INSTANTIATE_TEST_SUITE_P(
    ThroughTwoFaces, RemadePairs,
    ::testing::Values(
        Remade{"SkfSameSize", Face::Skf, kRsa1024, &kRsa1024, false},
        Remade{"SkfLarger", Face::Skf, kRsa1024, &kRsa2048, false},
        Remade{"SkfDeletedOnly", Face::Skf, kRsa1024, nullptr, false},
        Remade{"Pkcs11SameSize", Face::Pkcs11, kRsa1024, &kRsa1024, false},
        Remade{"Pkcs11Larger", Face::Pkcs11, kRsa1024, &kRsa2048, false},
        Remade{"Pkcs11Sm2", Face::Pkcs11, kSm2, &kSm2, false},
        Remade{"Pkcs11ExchangeSigns", Face::Pkcs11, kRsaExchange, &kRsaExchange, false},
        Remade{"Pkcs11ExchangeDeciphers", Face::Pkcs11, kRsaExchange, &kRsaExchange, true}),
    [](const ::testing::TestParamInfo<Remade>& info) { return std::string(info.param.name); });

// A certificate's handle stands for that certificate: R and its certificate
// made again under the same names elsewhere (another certificate beside a new
// key) leave the holder's next session with handles of their own, the old
// handle answering CKR_OBJECT_HANDLE_INVALID instead of the new value.
TEST_F(KeptHandles, ACertificateHandleStandsForItsValue) {
    const Pair r = Generate(rw_, "R", kRsa1024);
    const std::string first = p11test::SelfSignedCertificate(logs_->path(), "first");
    const std::string second = p11test::SelfSignedCertificate(logs_->path(), "second");
    ASSERT_FALSE(first.empty() || second.empty());
    Tmpl t;
    t.ULong(CKA_CLASS, CKO_CERTIFICATE).ULong(CKA_CERTIFICATE_TYPE, CKC_X_509);
    t.Bool(CKA_TOKEN, true).Str(CKA_LABEL, "R").Str(CKA_ID, "R#1").Str(CKA_VALUE, first);
    CK_OBJECT_HANDLE cert = CK_INVALID_HANDLE;
    ASSERT_EQ(C_CreateObject(rw_, t.data(), t.size(), &cert), CKR_OK);

    const kv_test::ProgramResult w =
        Writer({"skf", kSerial, "remake", "R", "R", "1024", logs_->path() + "/second.der"});
    ASSERT_EQ(w.exit, 0) << w.output;
    CK_SESSION_HANDLE s = CK_INVALID_HANDLE;
    ASSERT_EQ(C_OpenSession(1, CKF_SERIAL_SESSION, nullptr, nullptr, &s), CKR_OK);
    for (CK_OBJECT_HANDLE h : {cert, r.pri, r.pub})
        EXPECT_EQ(p11test::Attr(s, h, CKA_LABEL), kInvalid);
    Tmpl c;
    c.ULong(CKA_CLASS, CKO_CERTIFICATE).Str(CKA_LABEL, "R");
    const std::vector<CK_OBJECT_HANDLE> now = p11test::Find(s, c);
    ASSERT_EQ(now.size(), 1u);
    EXPECT_NE(now[0], cert);
    EXPECT_EQ(p11test::Attr(s, now[0], CKA_VALUE), second);
}

class SwappedPairs : public KeptHandles, public ::testing::WithParamInterface<Face> {};

// Item: another program swaps the names (label and CKA_ID) of containers A
// and B. A container renamed keeps its handles by key: the holder's handle
// of A signs with A's key before and after its next session (and answers
// B's names then), never with B's; renaming or deleting through it reaches
// A's container wherever it is.
TEST_P(SwappedPairs, AHandleFollowsItsKeyNotItsNames) {
    const Pair a = Generate(rw_, "A", kRsa1024), b = Generate(rw_, "B", kRsa1024);
    ASSERT_NE(a.pri, CK_INVALID_HANDLE);
    ASSERT_NE(b.pri, CK_INVALID_HANDLE);
    const std::string modulusA = p11test::Attr(rw_, a.pub, CKA_MODULUS);
    const kv_test::ProgramResult w =
        Writer(GetParam() == Face::Skf ? std::vector<std::string>{"skf", kSerial, "swap", "A", "B"}
                                       : std::vector<std::string>{"p11", p11test::Module(), "swap",
                                                                  "A", "A#1", "B", "B#1"});
    ASSERT_EQ(w.exit, 0) << w.output;

    // Before the holder's next session, then after it.
    CK_SESSION_HANDLE s = rw_;
    for (const char* when : {"before", "after"}) {
        SCOPED_TRACE(std::string(when) + " the holder's next session");
        if (std::string(when) == "after") {
            ASSERT_EQ(C_OpenSession(1, CKF_SERIAL_SESSION, nullptr, nullptr, &s), CKR_OK);
        }
        for (const auto& [mine, other] : {std::pair{a, b}, std::pair{b, a}}) {
            const Answer sig = Sign(s, mine.pri, kRsa1024, when);
            ASSERT_EQ(sig.rv, CKR_OK);
            EXPECT_EQ(Verify(s, mine.pub, kRsa1024, when, sig.bytes), CKR_OK);
            EXPECT_EQ(Verify(s, other.pub, kRsa1024, when, sig.bytes), CKR_SIGNATURE_INVALID);
        }
        // The objects answer the names their containers have now.
        EXPECT_EQ(p11test::Attr(s, a.pri, CKA_LABEL), "B");
        EXPECT_EQ(p11test::Attr(s, a.pub, CKA_ID), "B#1");
        EXPECT_EQ(p11test::Attr(s, b.pri, CKA_LABEL), "A");
    }
    // A rename and a delete through the handles reach their own
    // containers: a process of its own lists A's key alone, renamed.
    Tmpl t;
    t.Str(CKA_LABEL, "A2");
    ASSERT_EQ(C_SetAttributeValue(rw_, a.pri, t.data(), t.size()), CKR_OK);
    ASSERT_EQ(C_DestroyObject(rw_, b.pri), CKR_OK);
    ASSERT_EQ(C_Finalize(nullptr), CKR_OK);
    ASSERT_EQ(C_Initialize(nullptr), CKR_OK);
    s = p11test::OpenRwSession();
    ASSERT_EQ(p11test::LoginUser(s), CKR_OK);
    for (const char* gone : {"A", "B"}) {
        Tmpl g;
        g.Str(CKA_LABEL, gone);
        EXPECT_EQ(p11test::Find(s, g), std::vector<CK_OBJECT_HANDLE>{}) << gone;
    }
    const Pair left = Listed(s, "A2", "B#1");
    EXPECT_EQ(p11test::Attr(s, left.pub, CKA_MODULUS), modulusA);
    const Answer sig = Sign(s, left.pri, kRsa1024, "last");
    ASSERT_EQ(sig.rv, CKR_OK);
    EXPECT_EQ(Verify(s, left.pub, kRsa1024, "last", sig.bytes), CKR_OK);
}

INSTANTIATE_TEST_SUITE_P(ThroughTwoFaces, SwappedPairs, ::testing::Values(Face::Skf, Face::Pkcs11),
                         [](const ::testing::TestParamInfo<Face>& info) {
                             return info.param == Face::Skf ? "Skf" : "Pkcs11";
                         });

}  // namespace
