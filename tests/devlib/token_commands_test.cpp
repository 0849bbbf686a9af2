// The token command families of the device library against the simulated
// token, seen through a tap that records the commands on the wire and can
// play a token that answers badly.
#include <gtest/gtest.h>
#include <openssl/bn.h>
#include <openssl/ec.h>
#include <openssl/evp.h>
#include <openssl/obj_mac.h>
#include <openssl/rsa.h>

#include <array>
#include <cstring>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "KV_HD_Ulvar7/face/api.h"
#include "apdu_tap.h"
#include "library_loader.h"
#include "personalised_image.h"
#include "platform/dynlib.h"
#include "sim_process.h"
#include "token_sim/state.h"

using devlib_test::ApduTap;
using devlib_test::Bytes;
using devlib_test::Table;

namespace {

constexpr uint32_t kParam = 0x10000001;
constexpr uint32_t kBufferTooSmall = 0x10000003;
constexpr uint32_t kDataLength = 0x10000004;
constexpr uint32_t kDevRecv = 0x203;
constexpr uint32_t kSoftDecrypt = 0x208;
constexpr uint32_t kKeyType = 0x210;
constexpr uint32_t kNoSession = 0x80006982;

const std::array<uint8_t, 8> kDeviceId = {0x11, 0x22, 0x33, 0x44, 0x55, 0x66, 0x77, 0x88};
// The suite settings' test default of the issuer master key.
const uint8_t kIssuerMaster[16] = {'K', 'V', 'I', 's', 's', 'u', 'e', 'r',
                                   'M', 'a', 's', 't', 'e', 'r', '0', '1'};

Bytes B(std::initializer_list<int> v) {
    Bytes b;
    for (int x : v) b.push_back(static_cast<uint8_t>(x));
    return b;
}

// Two-key triple DES, ECB, by OpenSSL (the oracle).
Bytes Ede(const uint8_t key[16], const Bytes& in, bool encrypt) {
    Bytes out(in.size() + 8);
    EVP_CIPHER_CTX* c = EVP_CIPHER_CTX_new();
    int n = 0, m = 0;
    EVP_CipherInit_ex(c, EVP_des_ede_ecb(), nullptr, key, nullptr, encrypt ? 1 : 0);
    EVP_CIPHER_CTX_set_padding(c, 0);
    EVP_CipherUpdate(c, out.data(), &n, in.data(), static_cast<int>(in.size()));
    EVP_CipherFinal_ex(c, out.data() + n, &m);
    EVP_CIPHER_CTX_free(c);
    out.resize(static_cast<size_t>(n + m));
    return out;
}

// X1..X6 of a device identifier.
std::vector<Bytes> Diversify(const std::array<uint8_t, 8>& id) {
    std::vector<Bytes> x;
    Bytes in(id.begin(), id.end());
    for (int k = 0; k < 6; ++k) {
        in = Ede(kIssuerMaster, in, true);
        x.push_back(in);
    }
    return x;
}

Bytes Cat(const Bytes& a, const Bytes& b) {
    Bytes r = a;
    r.insert(r.end(), b.begin(), b.end());
    return r;
}

Bytes Head(const Bytes& apdu, size_t n = 5) {
    return Bytes(apdu.begin(), apdu.begin() + std::min(n, apdu.size()));
}

struct ProgressCounter {
    UkProgressWindow window{&ProgressCounter::Send};
    int count = 0;
    static void Send(UkProgressWindow* self, DWORD message, uint64_t, int64_t) {
        auto* me = reinterpret_cast<ProgressCounter*>(self);
        if (message == kUkProgressMessage) ++me->count;
    }
};

class TokenCommands : public ::testing::Test {
protected:
    static constexpr const char* kSerial = "CMDS01";

    void SetUp() override {
        t_ = Table();
        ASSERT_NE(t_, nullptr) << kv::plat::LastLibraryError();
        kv::sim::TokenState s;
        s.serial = kSerial;
        s.mode = kv::sim::AppMode::One;
        s.interfaces = kv::sim::kIfHid;
        s.version = {0x03, 0x01, 0x80, 0x00};
        s.deviceId = kDeviceId;
        ASSERT_EQ(kv::sim::saveImage(sim_.imagePath(kSerial), s), "");
        ASSERT_EQ(sim_.serve({kSerial}), "");
        tap_ = std::make_unique<ApduTap>(sim_.tokenDir(), sim_.folder(), kSerial);
        ASSERT_TRUE(tap_->ok());
        setenv("KVSOFT_TOKEN_DIR", tap_->dir().c_str(), 1);
        std::string path = tap_->hidPath();
        ASSERT_EQ(t_->OpenToken(path.data(), &h_), 0u) << path;
    }
    void TearDown() override {
        if (tap_) {  // the hooks may refer to the test body's locals
            tap_->setReplace(nullptr);
            tap_->setAlter(nullptr);
        }
        if (h_ != nullptr) t_->CloseToken(h_);
        tap_.reset();
    }

    uint32_t Raw(const Bytes& apdu, Bytes* answer = nullptr) {
        uint8_t buf[1100];
        DWORD len = sizeof buf;
        uint32_t rc = t_->SendAPDUCmd(h_, apdu.data(), static_cast<DWORD>(apdu.size()), buf, &len);
        if (answer) answer->assign(buf, buf + (rc == 0 || (rc & 0x80000000u) ? len : 0));
        return rc;
    }

    uint32_t Personalise(ProgressCounter* progress = nullptr, const char* label = nullptr) {
        return t_->InitTokenFile(h_, nullptr, 0, 0, nullptr, 0, 0, label,
                                 progress ? &progress->window : nullptr);
    }

    uint32_t Login(const std::string& pin, BYTE id = 1) {
        return t_->Login(h_, id, id, reinterpret_cast<const BYTE*>(pin.data()),
                         static_cast<DWORD>(pin.size()));
    }

    std::vector<Bytes> Sent(uint8_t cla, uint8_t ins) {
        std::vector<Bytes> out;
        for (const Bytes& c : tap_->commands())
            if (c.size() >= 2 && c[0] == cla && c[1] == ins) out.push_back(c);
        return out;
    }

    UkFunctionList* t_ = nullptr;
    kv::sim::SimProcess sim_;
    std::unique_ptr<ApduTap> tap_;
    UkTokenContext* h_ = nullptr;
};

}  // namespace

// ---- secure messaging with fixed keys ----

TEST_F(TokenCommands, SecureMessagingWireFormatWithFixedKeys) {
    // A token played by the tap: a fixed challenge, a fixed session key.
    const Bytes key = B({0x01, 0x23, 0x45, 0x67, 0x89, 0xAB, 0xCD, 0xEF, 0xFE, 0xDC, 0xBA, 0x98,
                         0x76, 0x54, 0x32, 0x10});
    const Bytes session = B({0xA0, 0xA1, 0xA2, 0xA3, 0xA4, 0xA5, 0xA6, 0xA7, 0xB0, 0xB1, 0xB2, 0xB3,
                             0xB4, 0xB5, 0xB6, 0xB7});
    const Bytes challenge = B({1, 2, 3, 4, 5, 6, 7, 8});
    const Bytes ok = B({0x90, 0x00});
    Bytes cryptogram;
    tap_->setReplace([&](const Bytes& a) -> std::optional<Bytes> {
        if (a[1] == 0x84) return Cat(challenge, ok);
        if (a[1] == 0x82) {
            cryptogram.assign(a.begin() + 5, a.end());
            return ok;
        }
        if (a[1] == 0x91) return Cat(Ede(key.data(), session, true), ok);
        if (a[0] == 0xB4 && a.size() == 5)  // an answer of three data bytes, enciphered
            return Cat(Ede(session.data(), B({0x03, 0xAA, 0xBB, 0xCC, 0x80, 0, 0, 0}), true), ok);
        if (a[0] == 0xB4) return ok;
        return std::nullopt;
    });
    ASSERT_EQ(t_->SetTransKey(h_, 0, 3, key.data(), 16), 0u);
    EXPECT_EQ(cryptogram, Ede(key.data(), challenge, true));
    EXPECT_EQ(Head(Sent(0xB0, 0x82).at(0)), B({0xB0, 0x82, 0x00, 0x03, 0x08}));

    // 7 data bytes: d + 1 = 8, one block without padding.
    tap_->clear();
    const Bytes seven = B({0xD1, 0xD2, 0xD3, 0xD4, 0xD5, 0xD6, 0xD7});
    EXPECT_EQ(Raw(Cat(B({0xB4, 0x20, 0x00, 0x01, 0x07}), seven)), 0u);
    // 8 data bytes: length byte, data, 0x80 and six zero bytes.
    const Bytes eight = B({0xE1, 0xE2, 0xE3, 0xE4, 0xE5, 0xE6, 0xE7, 0xE8});
    EXPECT_EQ(Raw(Cat(B({0xB4, 0x20, 0x00, 0x01, 0x08}), eight)), 0u);
    std::vector<Bytes> sent = tap_->commands();
    ASSERT_EQ(sent.size(), 2u);
    EXPECT_EQ(sent[0], Cat(B({0xB4, 0x20, 0x00, 0x01, 0x08}),
                           Ede(session.data(), Cat(B({7}), seven), true)));
    EXPECT_EQ(sent[1],
              Cat(B({0xB4, 0x20, 0x00, 0x01, 0x10}),
                  Ede(session.data(), Cat(Cat(B({8}), eight), B({0x80, 0, 0, 0, 0, 0, 0})), true)));
    // The same as fixed known answers.
    EXPECT_EQ(sent[0],
              B({0xB4, 0x20, 0x00, 0x01, 0x08, 0xCA, 0xCF, 0x94, 0x69, 0xD6, 0x02, 0x4C, 0x6C}));
    EXPECT_EQ(sent[1], B({0xB4, 0x20, 0x00, 0x01, 0x10, 0x50, 0x5B, 0x16, 0x4E, 0x41, 0x8C,
                          0xDF, 0xD0, 0x47, 0x9E, 0x04, 0xFD, 0xD4, 0x03, 0x6A, 0x82}));

    // A 5-byte command: no body sent, the answer data deciphered.
    Bytes answer;
    EXPECT_EQ(Raw(B({0xB4, 0x99, 0x00, 0x00, 0x08}), &answer), 0u);
    EXPECT_EQ(answer, B({0x00, 0x05, 0xAA, 0xBB, 0xCC, 0x90, 0x00}));
    EXPECT_EQ(tap_->commands().back(), B({0xB4, 0x99, 0x00, 0x00, 0x08}));

    // Class B0 goes byte for byte.
    EXPECT_EQ(Raw(B({0xB0, 0x61, 0x00, 0x00, 0x30})), 0u);
    EXPECT_EQ(tap_->commands().back(), B({0xB0, 0x61, 0x00, 0x00, 0x30}));
}

TEST_F(TokenCommands, SecureMessagingRefusals) {
    const Bytes key(16, 0x42);
    const Bytes ok = B({0x90, 0x00});
    // No session key yet: refused before anything is sent.
    EXPECT_EQ(Raw(B({0xB4, 0x20, 0x00, 0x01, 0x02, 0x31, 0x32})), kNoSession);
    EXPECT_TRUE(tap_->commands().empty());

    struct Case {
        const char* what;
        std::function<std::optional<Bytes>(const Bytes&)> token;
        uint32_t rc;
    } cases[] = {
        {"authentication refused",
         [&](const Bytes& a) -> std::optional<Bytes> {
             if (a[1] == 0x84) return Cat(Bytes(8, 1), ok);
             if (a[1] == 0x82) return B({0x63, 0x00});
             return std::nullopt;
         },
         0x80006300},
        {"short challenge",
         [&](const Bytes& a) -> std::optional<Bytes> {
             if (a[1] == 0x84) return Cat(Bytes(7, 1), ok);
             return ok;
         },
         kDevRecv},
        {"session key of 15 bytes",
         [&](const Bytes& a) -> std::optional<Bytes> {
             if (a[1] == 0x84) return Cat(Bytes(8, 1), ok);
             if (a[1] == 0x91) return Cat(Bytes(15, 9), ok);
             return ok;
         },
         kDevRecv},
        {"session key refused",
         [&](const Bytes& a) -> std::optional<Bytes> {
             if (a[1] == 0x84) return Cat(Bytes(8, 1), ok);
             if (a[1] == 0x91) return B({0x69, 0x82});
             return ok;
         },
         0x80006982},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // First a good session, so that a stale key would be there to misuse.
        tap_->setReplace([&](const Bytes& a) -> std::optional<Bytes> {
            if (a[1] == 0x84) return Cat(Bytes(8, 1), ok);
            if (a[1] == 0x91) return Cat(Bytes(16, 7), ok);
            return ok;
        });
        ASSERT_EQ(t_->SetTransKey(h_, 0, 3, key.data(), 16), 0u);
        tap_->setReplace(c.token);
        EXPECT_EQ(t_->SetTransKey(h_, 0, 3, key.data(), 16), c.rc);
        tap_->clear();
        EXPECT_EQ(Raw(B({0xB4, 0x20, 0x00, 0x01, 0x02, 0x31, 0x32})), kNoSession);
        EXPECT_EQ(Raw(B({0xB4, 0x99, 0x00, 0x00, 0x08})), kNoSession);
        EXPECT_TRUE(tap_->commands().empty());
    }

    // A session, then answers that cannot be deciphered.
    tap_->setReplace([&](const Bytes& a) -> std::optional<Bytes> {
        if (a[1] == 0x84) return Cat(Bytes(8, 1), ok);
        if (a[1] == 0x91) return Cat(Bytes(16, 7), ok);
        if (a[0] == 0xB4 && a[2] == 0) return ok;                    // no data at all
        if (a[0] == 0xB4 && a[2] == 1) return Cat(Bytes(7, 0), ok);  // not whole blocks
        if (a[0] == 0xB4 && a[2] == 2) return B({0x6A, 0x82});       // a status without data passes
        return ok;
    });
    ASSERT_EQ(t_->SetTransKey(h_, 0, 3, key.data(), 16), 0u);
    EXPECT_EQ(Raw(B({0xB4, 0x99, 0x00, 0x00, 0x08})), kSoftDecrypt);
    EXPECT_EQ(Raw(B({0xB4, 0x99, 0x01, 0x00, 0x08})), kSoftDecrypt);
    EXPECT_EQ(Raw(B({0xB4, 0x99, 0x02, 0x00, 0x08})), 0x80006A82u);
    // A body too long for its one-byte length never leaves.
    tap_->clear();
    Bytes long_cmd = B({0xB4, 0x33, 0x00, 0x00, 0xF8});
    long_cmd.resize(5 + 248, 0x55);
    EXPECT_EQ(Raw(long_cmd), kDataLength);
    long_cmd.resize(5 + 247);
    long_cmd[4] = 0xF7;
    EXPECT_EQ(Raw(long_cmd), 0u);
    ASSERT_EQ(tap_->commands().size(), 1u);
    EXPECT_EQ(tap_->commands()[0].size(), 5u + 248u);
    // Keys shorter than 16 bytes cannot give a session.
    EXPECT_EQ(t_->SetTransKey(h_, 0, 3, key.data(), 8), kParam);
}

TEST_F(TokenCommands, AnswersShorterThanTheStatusWordOrMisframed) {
    tap_->setReplace([](const Bytes& a) -> std::optional<Bytes> {
        if (a[1] == 0x61) return B({0x90});
        if (a[1] == 0x62) return Bytes{};
        return std::nullopt;
    });
    EXPECT_EQ(Raw(B({0xB0, 0x61, 0x00, 0x00, 0x30})), kDevRecv);
    EXPECT_EQ(Raw(B({0xB0, 0x62, 0x00, 0x00, 0x04})), kDevRecv);
    // The token's status words come back as card status codes.
    for (uint16_t sw : {0x9000, 0x63C3, 0x6200, 0x6A82, 0x6E00}) {
        tap_->setReplace([sw](const Bytes&) -> std::optional<Bytes> {
            return B({sw >> 8, sw & 0xFF});
        });
        EXPECT_EQ(Raw(B({0xB0, 0x61, 0x00, 0x00, 0x30})), sw == 0x9000 ? 0u : 0x80000000u | sw)
            << std::hex << sw;
    }
    // 40 data bytes for a buffer of 43: 44 needed.
    tap_->setReplace([](const Bytes&) -> std::optional<Bytes> {
        return Cat(Bytes(40, 1), B({0x90, 0}));
    });
    uint8_t buf[64];
    DWORD len = 43;
    const uint8_t cmd[5] = {0xB0, 0x36, 0, 0, 40};
    EXPECT_EQ(t_->SendAPDUCmd(h_, cmd, 5, buf, &len), kBufferTooSmall);
    len = 44;
    EXPECT_EQ(t_->SendAPDUCmd(h_, cmd, 5, buf, &len), 0u);
    EXPECT_EQ(len, 44u);
}

// ---- personalisation ----

TEST_F(TokenCommands, InitTokenFileOnABlankTokenThenFactoryLogin) {
    tap_->clear();  // the token's opening is not the test's
    ProgressCounter progress;
    ASSERT_EQ(Personalise(&progress), 0u);
    EXPECT_EQ(progress.count, 56);

    // The issuer set-up: keys diversified from the device identifier.
    std::vector<Bytes> x = Diversify(kDeviceId);
    std::vector<Bytes> installs = Sent(0xB0, 0xE0);
    std::vector<Bytes> keys;
    for (const Bytes& c : installs)
        if (c[2] == 0x06) keys.push_back(c);
    ASSERT_EQ(keys.size(), 3u);
    EXPECT_EQ(keys[0], Cat(B({0xB0, 0xE0, 0x06, 0x02, 0x17, 0, 0, 0, 0, 0x01, 0xFF, 0x00}),
                           Cat(x[0], x[1])));
    EXPECT_EQ(keys[1], Cat(B({0xB0, 0xE0, 0x06, 0x01, 0x17, 0, 0, 0, 0, 0x01, 0xFF, 0x00}),
                           Cat(x[2], x[3])));
    EXPECT_EQ(keys[2], Cat(B({0xB0, 0xE0, 0x06, 0x03, 0x17, 0, 0, 0, 0, 0x03, 0xFF, 0x00}),
                           Cat(x[4], x[5])));
    // The create-MF and select-MF commands of the issuer set-up are 22 bytes.
    EXPECT_EQ(installs.at(0).size(), 22u);
    EXPECT_EQ(Head(installs.at(0), 4), B({0xB0, 0xE0, 0x08, 0x00}));
    // The PINs: the factory values with 6 tries.
    std::vector<Bytes> pins;
    for (const Bytes& c : installs)
        if (c[2] == 0x01) pins.push_back(c);
    ASSERT_EQ(pins.size(), 2u);
    EXPECT_EQ(pins[0],
              Cat(B({0xB0, 0xE0, 0x01, 0x01, 13, 0x00, 0xFF, 0x01, 0x00, 0x02, 0x06, 0x01}),
                  B({'9', '0', '7', '1', '4', '2'})));
    EXPECT_EQ(pins[1],
              Cat(B({0xB0, 0xE0, 0x01, 0x02, 15, 0x00, 0xFF, 0x02, 0x00, 0x03, 0x06, 0x02}),
                  B({'4', '0', '5', '9', '6', '1', '7', '3'})));

    char label[80];
    DWORD n = sizeof label;
    ASSERT_EQ(t_->GetDevLabel(h_, label, &n), 0u);
    EXPECT_EQ(std::string(label), "Key Device");
    EXPECT_EQ(n, 10u);

    // A login with the factory user PIN, which is still the default one.
    EXPECT_EQ(Login("907142"), 0u);
    DWORD tries = 0;
    EXPECT_EQ(t_->GetRetryTimes(h_, 1, 1, &tries), 0u);
    EXPECT_EQ(tries, 6u | (1u << 24));
    EXPECT_EQ(Login("40596173", 2), 0u);
}

TEST_F(TokenCommands, InitTokenFileCutsLongPinsAndLabels) {
    tap_->clear();  // the token's opening is not the test's
    const std::string user20 = "12345678901234567890";
    const std::string label70(70, 'L');
    ASSERT_EQ(t_->InitTokenFile(h_, nullptr, 0, 3, reinterpret_cast<const BYTE*>(user20.data()), 20,
                                0, label70.c_str(), nullptr),
              0u);
    EXPECT_EQ(Login(user20.substr(0, 16)), 0u);
    char label[80];
    DWORD n = sizeof label;
    ASSERT_EQ(t_->GetDevLabel(h_, label, &n), 0u);
    EXPECT_EQ(n, 63u);
    // The SO PIN has the 3 tries asked for.
    EXPECT_EQ(Login("00000000", 2), 0x800063C2u);
}

TEST_F(TokenCommands, InitTokenFileWithoutRoomForTheDataObjectFile) {
    tap_->clear();  // the token's opening is not the test's
    tap_->setReplace([](const Bytes& a) -> std::optional<Bytes> {
        if (a.size() >= 4 && a[1] == 0xE0 && a[2] == 0x07) return B({0x6A, 0x84});
        return std::nullopt;
    });
    ProgressCounter progress;
    EXPECT_EQ(Personalise(&progress), 0u);
    EXPECT_EQ(progress.count, 54);
    EXPECT_TRUE(Sent(0xB0, 0x42).empty());
}

TEST_F(TokenCommands, IssuerSetUpFailsWithoutTheDeviceIdentifier) {
    tap_->setReplace([](const Bytes& a) -> std::optional<Bytes> {
        if (a[1] == 0x93) return B({0x6A, 0x86});
        return std::nullopt;
    });
    EXPECT_EQ(Personalise(), 0x80006A86u);
    EXPECT_TRUE(Sent(0xB0, 0xE0).empty());
}

TEST_F(TokenCommands, DeleteMFReturnsTheTokenToBlank) {
    tap_->clear();  // the token's opening is not the test's
    // A blank token: the MF cannot be selected, and DeleteMF says so.
    EXPECT_EQ(t_->DeleteMF(h_), 0x80006A82u);
    ASSERT_EQ(Personalise(), 0u);
    // A new session (as after replugging): DeleteMF authenticates itself.
    ASSERT_EQ(sim_.control(kSerial, "power-cycle"), "ok");
    tap_->clear();
    ASSERT_EQ(t_->DeleteMF(h_), 0u);
    std::vector<Bytes> x = Diversify(kDeviceId);
    ASSERT_EQ(Sent(0xB0, 0x82).size(), 1u);
    EXPECT_EQ(Head(Sent(0xB0, 0x82)[0]), B({0xB0, 0x82, 0x00, 0x02, 0x08}));
    EXPECT_EQ(Raw(B({0xB0, 0xA4, 0x08, 0x00, 0x00})), 0x80006A82u);
    // And it can be personalised again.
    ProgressCounter progress;
    EXPECT_EQ(Personalise(&progress), 0u);
    EXPECT_EQ(progress.count, 56);
    EXPECT_EQ(Login("907142"), 0u);
}

TEST_F(TokenCommands, SelectAppDFUsesTheFallbackKeyWithoutAnIdentifier) {
    tap_->clear();  // the token's opening is not the test's
    ASSERT_EQ(Personalise(), 0u);
    const uint8_t fallback[16] = {'K', 'V', 'F', 'a', 'l', 'l', 'b', 'a',
                                  'c', 'k', 'T', 'r', 'a', 'n', 's', '1'};
    Bytes challenge, cryptogram;
    tap_->setAlter([&](const Bytes& a, Bytes& ans) {
        if (a[1] == 0x84 && ans.size() == 10) challenge.assign(ans.begin(), ans.begin() + 8);
    });
    tap_->setReplace([&](const Bytes& a) -> std::optional<Bytes> {
        if (a[1] == 0x93) return B({0x6A, 0x86});
        if (a[1] == 0x82) cryptogram.assign(a.begin() + 5, a.end());
        return std::nullopt;
    });
    // The token refuses the fallback key: SelectAppDF still returns 0, and a
    // PIN is not sent afterwards.
    EXPECT_EQ(t_->SelectAppDF(h_), 0u);
    EXPECT_EQ(cryptogram, Ede(fallback, challenge, true));
    tap_->clear();
    EXPECT_EQ(Login("907142"), kNoSession);
    EXPECT_TRUE(Sent(0xB4, 0x20).empty());
}

// ---- PINs ----

TEST_F(TokenCommands, WrongPinsCountDownToBlockedThenReset) {
    tap_->clear();  // the token's opening is not the test's
    ASSERT_EQ(Personalise(), 0u);
    // Five wrong tries: 63C5 .. 63C1; the sixth blocks.
    for (uint32_t left = 5; left >= 1; --left) EXPECT_EQ(Login("000000"), 0x800063C0u | left);
    DWORD tries = 99;
    ASSERT_EQ(t_->GetRetryTimes(h_, 1, 1, &tries), 0u);
    EXPECT_EQ(tries & 0xFF, 1u);
    EXPECT_EQ(Login("000000"), 0x80006983u);  // 63 C0: that was the last one
    EXPECT_EQ(Login("907142"), 0x80006983u);  // blocked
    // The PIN went out under secure messaging only.
    EXPECT_TRUE(Sent(0xB0, 0x20).empty());
    EXPECT_FALSE(Sent(0xB4, 0x20).empty());

    // Unblocking by the SO: verify the SO PIN, then reset.
    ASSERT_EQ(Login("40596173", 2), 0u);
    const std::string fresh = "246810";
    ASSERT_EQ(t_->ResetPIN(h_, 1, 1, reinterpret_cast<const BYTE*>(fresh.data()), 6), 0u);
    EXPECT_EQ(Login(fresh), 0u);
    // Changing it: the new PIN is no longer the default one.
    const std::string changed = "13579";
    ASSERT_EQ(t_->ModifyPIN(h_, 1, 1, reinterpret_cast<const BYTE*>(fresh.data()), 6,
                            reinterpret_cast<const BYTE*>(changed.data()), 5),
              0u);
    EXPECT_EQ(Login(changed), 0u);
    ASSERT_EQ(t_->GetRetryTimes(h_, 1, 1, &tries), 0u);
    EXPECT_EQ(tries, 6u);
    // A wrong old PIN counts as a wrong try.
    EXPECT_EQ(t_->ModifyPIN(h_, 1, 1, reinterpret_cast<const BYTE*>("99999"), 5,
                            reinterpret_cast<const BYTE*>("11111"), 5),
              0x800063C5u);
}

TEST_F(TokenCommands, PinArgumentsAndRetryCountCache) {
    // 17-byte PINs: refused without any command.
    const std::string p17(17, '1');
    const BYTE* p = reinterpret_cast<const BYTE*>(p17.data());
    tap_->clear();
    EXPECT_EQ(Login(p17), kParam);
    EXPECT_EQ(t_->ResetPIN(h_, 1, 1, p, 17), kParam);
    EXPECT_EQ(t_->ModifyPIN(h_, 1, 1, p, 6, p, 17), kParam);
    EXPECT_EQ(t_->ModifyPIN(h_, 1, 1, p, 17, p, 6), kParam);
    EXPECT_TRUE(tap_->commands().empty());
    EXPECT_EQ(t_->Login(h_, 1, 1, reinterpret_cast<const BYTE*>("1"), 0), kParam);
    EXPECT_EQ(t_->ExterAuth(h_, 2, reinterpret_cast<const BYTE*>("0123456789abcdef"), 15), kParam);

    // Wrong verifies as the token answers them: 63C5, 63C4; the count is kept.
    const Bytes ok = B({0x90, 0x00});
    int verify = 0;
    tap_->setReplace([&](const Bytes& a) -> std::optional<Bytes> {
        if (a[1] == 0x93) return Cat(Bytes(8, 3), ok);
        if (a[1] == 0x84) return Cat(Bytes(8, 1), ok);
        if (a[1] == 0x91) return Cat(Bytes(16, 7), ok);
        if (a[1] == 0x20) return ++verify == 1 ? B({0x63, 0xC5}) : B({0x63, 0xC4});
        if (a[1] == 0x25) return B({0x6A, 0x86});  // the token will not tell
        return ok;
    });
    EXPECT_EQ(Login("123456"), 0x800063C5u);
    EXPECT_EQ(Login("123456"), 0x800063C4u);
    DWORD tries = 0;
    EXPECT_EQ(t_->GetRetryTimes(h_, 1, 1, &tries), 0u);
    EXPECT_EQ(tries, 4u);
    // 63C0 on a verify means blocked.
    tap_->setReplace([&](const Bytes& a) -> std::optional<Bytes> {
        if (a[1] == 0x93) return Cat(Bytes(8, 3), ok);
        if (a[1] == 0x84) return Cat(Bytes(8, 1), ok);
        if (a[1] == 0x91) return Cat(Bytes(16, 7), ok);
        if (a[1] == 0x20) return B({0x63, 0xC0});
        if (a[1] == 0x25 && a[2] == 0) return Cat(B({3}), ok);
        if (a[1] == 0x25) return Cat(B({0}), ok);
        return ok;
    });
    EXPECT_EQ(Login("123456"), 0x80006983u);
    // The "changed" query answering 0 sets bit 24; 1 leaves the bare count.
    EXPECT_EQ(t_->GetRetryTimes(h_, 1, 1, &tries), 0u);
    EXPECT_EQ(tries, 3u | (1u << 24));
    // A token that does not answer at all is a failure, not the cached count.
    tap_->setReplace([](const Bytes& a) -> std::optional<Bytes> {
        if (a[1] == 0x25) return ApduTap::Disconnect();
        return std::nullopt;
    });
    tries = 77;
    EXPECT_EQ(t_->GetRetryTimes(h_, 1, 1, &tries), 0x204u);  // the report could not be written
    EXPECT_EQ(tries, 77u);
}

// ---- files ----

TEST_F(TokenCommands, ReadsAndWritesGoInTheSpecifiedPieces) {
    tap_->clear();  // the token's opening is not the test's
    ASSERT_EQ(Personalise(), 0u);
    const uint8_t fid[2] = {0x05, 0x00};
    ASSERT_EQ(t_->SelectFile(h_, 0, fid), 0u);
    Bytes data(300);
    for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<uint8_t>(i * 7 + 1);
    tap_->clear();
    ASSERT_EQ(t_->WriteFile(h_, 0x0100, data.data(), 300), 0u);
    std::vector<Bytes> writes = Sent(0xB0, 0x33);
    ASSERT_EQ(writes.size(), 3u);
    EXPECT_EQ(Head(writes[0]), B({0xB0, 0x33, 0x01, 0x00, 128}));
    EXPECT_EQ(Head(writes[1]), B({0xB0, 0x33, 0x01, 0x80, 128}));
    EXPECT_EQ(Head(writes[2]), B({0xB0, 0x33, 0x02, 0x00, 44}));

    tap_->clear();
    Bytes back(100);
    DWORD n = 100;
    ASSERT_EQ(t_->ReadFile(h_, 0x0100 + 50, back.data(), &n), 0u);
    EXPECT_EQ(back, Bytes(data.begin() + 50, data.begin() + 150));
    std::vector<Bytes> reads = Sent(0xB0, 0x36);
    ASSERT_EQ(reads.size(), 3u);
    EXPECT_EQ(reads[0], B({0xB0, 0x36, 0x01, 0x32, 40}));
    EXPECT_EQ(reads[1], B({0xB0, 0x36, 0x01, 0x5A, 40}));
    EXPECT_EQ(reads[2], B({0xB0, 0x36, 0x01, 0x82, 20}));

    // The label area of the index file: 0x0900, 0x0928, 0x0950.
    const uint8_t index[2] = {0x05, 0x09};
    ASSERT_EQ(t_->SelectFile(h_, 0, index), 0u);
    tap_->clear();
    n = 100;
    ASSERT_EQ(t_->ReadFile(h_, 0x0900, back.data(), &n), 0u);
    reads = Sent(0xB0, 0x36);
    ASSERT_EQ(reads.size(), 3u);
    EXPECT_EQ(reads[1], B({0xB0, 0x36, 0x09, 0x28, 40}));
    EXPECT_EQ(reads[2], B({0xB0, 0x36, 0x09, 0x50, 20}));
}

TEST_F(TokenCommands, FileArgumentAndLengthRefusals) {
    uint8_t buf[64] = {};
    const uint8_t fid[2] = {0x05, 0x00};
    tap_->clear();
    DWORD n = 0x10001;
    EXPECT_EQ(t_->ReadFile(h_, 0, buf, &n), kDataLength);
    n = 0;
    EXPECT_EQ(t_->ReadFile(h_, 0, buf, &n), kParam);
    // Offsets and lengths past 16 bits are refused, not wrapped.
    n = 0x20;
    EXPECT_EQ(t_->ReadFile(h_, 0xFFF0, buf, &n), kDataLength);
    EXPECT_EQ(t_->WriteFile(h_, 0xFFF0, buf, 0x11), kDataLength);
    EXPECT_EQ(t_->WriteFile(h_, 0x10000, buf, 1), kDataLength);
    EXPECT_EQ(t_->SelectFile(h_, 1, fid), 0x10000007u);
    EXPECT_EQ(t_->SelectFile(h_, 2, fid), 0x10000007u);
    EXPECT_EQ(t_->SelectFile(h_, 3, fid), 0x10000005u);
    EXPECT_EQ(t_->SelectFile(h_, 0, nullptr), kParam);
    EXPECT_TRUE(tap_->commands().empty());

    // A read answer longer than asked for, or without data, ends the read.
    for (int extra : {1, -40}) {
        tap_->setReplace([extra](const Bytes& a) -> std::optional<Bytes> {
            if (a[1] != 0x36) return std::nullopt;
            return Cat(Bytes(static_cast<size_t>(a[4] + extra), 0x5A), B({0x90, 0x00}));
        });
        n = 40;
        EXPECT_EQ(t_->ReadFile(h_, 0, buf, &n), kDevRecv) << extra;
    }
    // A shorter answer goes on from the new offset.
    tap_->clear();
    tap_->setReplace([](const Bytes& a) -> std::optional<Bytes> {
        if (a[1] != 0x36) return std::nullopt;
        return Cat(Bytes(a[4] > 30 ? 30 : a[4], 0x5A), B({0x90, 0x00}));
    });
    n = 40;
    EXPECT_EQ(t_->ReadFile(h_, 0, buf, &n), 0u);
    ASSERT_EQ(tap_->commands().size(), 2u);
    EXPECT_EQ(tap_->commands()[1], B({0xB0, 0x36, 0x00, 30, 10}));
}

TEST_F(TokenCommands, RecordFiles) {
    tap_->clear();  // the token's opening is not the test's
    ASSERT_EQ(Personalise(), 0u);
    // Creation: the command, the select and the 11-byte header.
    UkFileCreateInfo info{};
    info.flags = kUkCreateKind | kUkCreateIndex;
    info.kind = kUkFileRecord;
    info.algOrType = 0x05;
    info.index = 0x0A;
    info.recordSize[0] = 0x01;
    info.recordSize[1] = 0x11;
    info.recordCount = 8;
    tap_->clear();
    ASSERT_EQ(t_->CreateCOSFile(h_, &info), 0u);
    std::vector<Bytes> sent = tap_->commands();
    ASSERT_EQ(sent.size(), 3u);
    EXPECT_EQ(sent[0], B({0xB0, 0xE0, 0x05, 0x0A, 0x04, 0, 0, 0, 0}));
    EXPECT_EQ(sent[1], B({0xB0, 0xA4, 0x05, 0x0A, 0x00}));
    EXPECT_EQ(sent[2], B({0xB0, 0x33, 0, 0, 11, 0x08, 0x01, 0x11, 0, 0, 0, 0, 0, 0, 0, 0}));

    Bytes rec(273, 0xAB), buf(300);
    DWORD n = 300;
    EXPECT_EQ(t_->ReadRecord(h_, 8, buf.data(), &n), 0x80006A83u);
    EXPECT_EQ(t_->ReadRecord(h_, 2, buf.data(), &n), 0x80006A83u);  // free
    // A free record: written, then marked present.
    tap_->clear();
    ASSERT_EQ(t_->UpdateRecord(h_, 2, rec.data(), 273), 0u);
    std::vector<Bytes> writes = Sent(0xB0, 0x33);
    ASSERT_EQ(writes.size(), 4u);
    EXPECT_EQ(Head(writes[0]), B({0xB0, 0x33, 0x02, 0x2D, 128}));  // 3 + 8 + 2 * 273
    EXPECT_EQ(writes[3], B({0xB0, 0x33, 0x00, 0x05, 0x01, 0x01}));
    // A present one: the record only.
    tap_->clear();
    ASSERT_EQ(t_->UpdateRecord(h_, 2, rec.data(), 273), 0u);
    EXPECT_EQ(Sent(0xB0, 0x33).size(), 3u);
    EXPECT_EQ(t_->UpdateRecord(h_, 2, rec.data(), 272), kDataLength);
    n = 272;
    EXPECT_EQ(t_->ReadRecord(h_, 2, buf.data(), &n), kBufferTooSmall);
    n = 300;
    ASSERT_EQ(t_->ReadRecord(h_, 2, buf.data(), &n), 0u);
    EXPECT_EQ(n, 273u);
    EXPECT_EQ(Bytes(buf.begin(), buf.begin() + 273), rec);
    // Deleting a free record writes nothing; a present one is cleared.
    tap_->clear();
    EXPECT_EQ(t_->DeleteRecord(h_, 3), 0u);
    EXPECT_TRUE(Sent(0xB0, 0x33).empty());
    EXPECT_EQ(t_->DeleteRecord(h_, 2), 0u);
    EXPECT_EQ(t_->ReadRecord(h_, 2, buf.data(), &n), 0x80006A83u);

    // A header that claims more records than a header can hold is refused.
    const uint8_t bad[3] = {30, 0x00, 0x10};
    ASSERT_EQ(t_->WriteFile(h_, 0, bad, 3), 0u);
    EXPECT_EQ(t_->ReadRecord(h_, 0, buf.data(), &n), kDataLength);
    EXPECT_EQ(t_->UpdateRecord(h_, 0, rec.data(), 16), kDataLength);
    const uint8_t big[3] = {8, 0x10, 0x00};  // records of 4096 bytes
    ASSERT_EQ(t_->WriteFile(h_, 0, big, 3), 0u);
    EXPECT_EQ(t_->ReadRecord(h_, 0, buf.data(), &n), kDataLength);

    // File-creation refusals, before any command.
    tap_->clear();
    struct Case {
        DWORD flags;
        BYTE kind;
        uint32_t rc;
    } cases[] = {{2, 1, kParam}, {1, 1, kParam},  {3, 4, 0x215},   {1, 3, 0x215},
                 {3, 9, 0x216},  {0xB, 1, 0x217}, {0x13, 1, 0x218}};
    for (const Case& c : cases) {
        UkFileCreateInfo ci{};
        ci.flags = c.flags;
        ci.kind = c.kind;
        EXPECT_EQ(t_->CreateCOSFile(h_, &ci), c.rc) << c.flags << " " << int(c.kind);
    }
    info.recordCount = 30;
    EXPECT_EQ(t_->CreateCOSFile(h_, &info), kDataLength);
    EXPECT_TRUE(tap_->commands().empty());
}

// ---- label and information ----

TEST_F(TokenCommands, LabelAndDeviceInformation) {
    tap_->clear();  // the token's opening is not the test's
    ASSERT_EQ(Personalise(), 0u);
    const std::string l70(70, 'x');
    ASSERT_EQ(t_->SetDevLabel(h_, l70.c_str(), 70), 0u);
    char label[80];
    DWORD n = 65;
    ASSERT_EQ(t_->GetDevLabel(h_, label, &n), 0u);
    EXPECT_EQ(n, 64u);
    EXPECT_EQ(std::string(label), std::string(64, 'x'));
    n = 64;
    EXPECT_EQ(t_->GetDevLabel(h_, label, &n), kBufferTooSmall);
    EXPECT_EQ(n, 64u);
    EXPECT_EQ(t_->SetDevLabel(h_, l70.c_str(), 0), kParam);

    UkDevInfo info{};
    info.flags = 0x1F;
    ASSERT_EQ(t_->GetDevInfo(h_, &info), 0u);
    EXPECT_EQ(info.flags, 0x17);
    EXPECT_EQ(Bytes(info.devId, info.devId + 8), Bytes(kDeviceId.begin(), kDeviceId.end()));
    EXPECT_EQ(info.devIdLen, 8u);
    EXPECT_EQ(std::string(info.serial, info.serialLen), kSerial);
    EXPECT_EQ(Bytes(info.version, info.version + 4), B({0x03, 0x01, 0x80, 0x00}));
    EXPECT_EQ(info.capability, 0x5000001u);
    info.flags = 0;
    EXPECT_EQ(t_->GetDevInfo(h_, &info), kParam);

    // A serial text longer than its field is cut to the field.
    tap_->setReplace([](const Bytes& a) -> std::optional<Bytes> {
        if (a[1] == 0x61) return Cat(Bytes(48, 'S'), B({0x90, 0x00}));
        return std::nullopt;
    });
    info.flags = 0x02;
    ASSERT_EQ(t_->GetDevInfo(h_, &info), 0u);
    EXPECT_EQ(info.serialLen, 32u);
    EXPECT_EQ(std::string(info.serial, 32), std::string(32, 'S'));
    // Failed reads are reported.
    for (uint8_t ins : {0x93, 0x61, 0x62}) {
        tap_->setReplace([ins](const Bytes& a) -> std::optional<Bytes> {
            if (a[1] == ins) return B({0x6A, 0x86});
            return std::nullopt;
        });
        info.flags = 0x17;
        EXPECT_EQ(t_->GetDevInfo(h_, &info), 0x80006A86u) << std::hex << int(ins);
    }
    tap_->setReplace([](const Bytes& a) -> std::optional<Bytes> {
        if (a[1] == 0x36) return B({0x69, 0x82});
        return std::nullopt;
    });
    n = sizeof label;
    EXPECT_EQ(t_->GetDevLabel(h_, label, &n), 0x80006982u);
}

// ---- algorithms and random numbers ----

TEST_F(TokenCommands, AlgorithmTableAndRandom) {
    DWORD ids[16] = {};
    DWORD count = 10;
    EXPECT_EQ(t_->EnumAlg(h_, ids, &count), kBufferTooSmall);
    EXPECT_EQ(count, 10u);
    EXPECT_EQ(t_->EnumAlg(h_, nullptr, &count), 0u);
    EXPECT_EQ(count, 11u);
    ASSERT_EQ(t_->EnumAlg(h_, ids, &count), 0u);
    EXPECT_EQ(std::vector<DWORD>(ids, ids + 11),
              (std::vector<DWORD>{1, 2, 4, 5, 8, 9, 10, 13, 14, 15, 17}));
    UkAlgInfo info{};
    EXPECT_EQ(t_->GetAlgInfo(h_, 3, &info), 0x209u);
    ASSERT_EQ(t_->GetAlgInfo(h_, 4, &info), 0u);
    EXPECT_EQ(info.flags, 0xC3);
    EXPECT_EQ(info.maxKeyLen, 24u);
    EXPECT_EQ(info.minKeyLen, 16u);

    uint8_t buf[520] = {};
    tap_->clear();
    ASSERT_EQ(t_->GenRandom(h_, buf, 1), 0u);
    EXPECT_EQ(Sent(0xB0, 0x84).size(), 1u);
    tap_->clear();
    ASSERT_EQ(t_->GenRandom(h_, buf, 17), 0u);
    EXPECT_EQ(Sent(0xB0, 0x84).size(), 3u);
    EXPECT_EQ(t_->GenRandom(h_, buf, 0), kParam);
    EXPECT_EQ(t_->GenRandom(h_, buf, 513), kParam);
    ASSERT_EQ(t_->GenRandom(h_, buf, 512), 0u);
    // A short challenge answer is refused.
    tap_->setReplace([](const Bytes&) -> std::optional<Bytes> { return B({1, 2, 3, 0x90, 0x00}); });
    EXPECT_EQ(t_->GenRandom(h_, buf, 8), kDevRecv);
}

// ---- keys ----

namespace {

bool Sm2PointOnCurve(const uint8_t x[32], const uint8_t y[32]) {
    EC_GROUP* g = EC_GROUP_new_by_curve_name(NID_sm2);
    if (g == nullptr) return false;
    BIGNUM* bx = BN_bin2bn(x, 32, nullptr);
    BIGNUM* by = BN_bin2bn(y, 32, nullptr);
    EC_POINT* p = EC_POINT_new(g);
    bool ok = EC_POINT_set_affine_coordinates(g, p, bx, by, nullptr) == 1 &&
              EC_POINT_is_on_curve(g, p, nullptr) == 1;
    EC_POINT_free(p);
    BN_free(bx);
    BN_free(by);
    EC_GROUP_free(g);
    return ok;
}

// d·G by OpenSSL.
bool Sm2PublicOf(const uint8_t d[32], uint8_t x[32], uint8_t y[32]) {
    EC_GROUP* g = EC_GROUP_new_by_curve_name(NID_sm2);
    BIGNUM* bd = BN_bin2bn(d, 32, nullptr);
    EC_POINT* p = EC_POINT_new(g);
    BIGNUM* bx = BN_new();
    BIGNUM* by = BN_new();
    bool ok = EC_POINT_mul(g, p, bd, nullptr, nullptr, nullptr) == 1 &&
              EC_POINT_get_affine_coordinates(g, p, bx, by, nullptr) == 1 &&
              BN_bn2binpad(bx, x, 32) == 32 && BN_bn2binpad(by, y, 32) == 32;
    BN_free(bx);
    BN_free(by);
    BN_clear_free(bd);
    EC_POINT_free(p);
    EC_GROUP_free(g);
    return ok;
}

}  // namespace

TEST_F(TokenCommands, Sm2KeyPairGenerationAndPublicKeyRoundTrip) {
    tap_->clear();  // the token's opening is not the test's
    ASSERT_EQ(Personalise(), 0u);
    ASSERT_EQ(Login("907142"), 0u);
    const UkFid pub{0x11, 0x01}, pri{0x12, 0x01};
    ASSERT_EQ(t_->GenerateKeyPair(h_, kUkAlgSm2, 256, 0, 0, &pub, &pri), 0u);
    uint8_t x[32], y[32];
    UkPubKeyBlob blob{256, x, y};
    ASSERT_EQ(t_->ExportPublicKey(h_, kUkAlgSm2, &pub, &blob), 0u);
    EXPECT_EQ(blob.bits, 256u);
    EXPECT_NE(x[0], 0);
    EXPECT_NE(y[0], 0);
    EXPECT_TRUE(Sm2PointOnCurve(x, y));

    // Import a public key made in software and read it back.
    uint8_t d[32];
    for (int i = 0; i < 32; ++i) d[i] = static_cast<uint8_t>(0x30 + i);
    uint8_t sx[32], sy[32];
    ASSERT_TRUE(Sm2PublicOf(d, sx, sy));
    const UkFid pub2{0x11, 0x02}, pri2{0x12, 0x02};
    UkPubKeyBlob in{256, sx, sy};
    ASSERT_EQ(t_->ImportPublicKey(h_, kUkAlgSm2, &pub2, &in), 0u);
    uint8_t rx[32], ry[32];
    UkPubKeyBlob out{256, rx, ry};
    ASSERT_EQ(t_->ExportPublicKey(h_, kUkAlgSm2, &pub2, &out), 0u);
    EXPECT_EQ(Bytes(rx, rx + 32), Bytes(sx, sx + 32));
    EXPECT_EQ(Bytes(ry, ry + 32), Bytes(sy, sy + 32));
    // The private key goes out under secure messaging only.
    UkPriKeyBlob prikey{};
    prikey.bits = 256;
    prikey.modulus = d;
    tap_->clear();
    ASSERT_EQ(t_->ImportPrivateKey(h_, kUkAlgSm2, &pri2, &prikey), 0u);
    ASSERT_EQ(Sent(0xB4, 0x52).size(), 1u);
    EXPECT_EQ(Head(Sent(0xB4, 0x52)[0]), B({0xB4, 0x52, 0x01, 0x00, 40}));
    EXPECT_TRUE(Sent(0xB0, 0x52).empty());
}

TEST_F(TokenCommands, Sm2GenerationRetriesUnsafeKeysAndGivesUp) {
    tap_->clear();  // the token's opening is not the test's
    ASSERT_EQ(Personalise(), 0u);
    ASSERT_EQ(Login("907142"), 0u);
    const UkFid pub{0x11, 0x03}, pri{0x12, 0x03};
    // The first key read back has x beginning with 00: made again, the second
    // kept. The answers decide every key: no other coordinate read back
    // begins with 00, whatever the token drew.
    int xs = 0;
    tap_->setAlter([&](const Bytes& a, Bytes& ans) {
        if (a[1] != 0x53 || ans.size() != 34) return;
        const bool first = a[2] == 0x01 && ++xs == 1;
        ans[0] = first ? 0x00 : ans[0] == 0x00 ? 0x01 : ans[0];
    });
    tap_->clear();
    ASSERT_EQ(t_->GenerateKeyPair(h_, kUkAlgSm2, 256, 0, 0, &pub, &pri), 0u);
    EXPECT_EQ(Sent(0xB0, 0x50).size(), 2u);
    // A token that always gives such keys is given up on after a bounded number of tries.
    tap_->setAlter([&](const Bytes& a, Bytes& ans) {
        if (a[1] == 0x53 && a[2] == 0x02 && ans.size() == 34) ans[0] = 0x00;
    });
    tap_->clear();
    EXPECT_EQ(t_->GenerateKeyPair(h_, kUkAlgSm2, 256, 0, 0, &pub, &pri), kDevRecv);
    EXPECT_EQ(Sent(0xB0, 0x50).size(), 32u);
    EXPECT_EQ(t_->GenerateKeyPair(h_, 7, 256, 0, 0, &pub, &pri), kParam);
    EXPECT_EQ(t_->GenerateKeyPair(h_, kUkAlgRsa, 1536, 0, 0, &pub, &pri), kParam);
}

TEST_F(TokenCommands, RsaKeyPairsImportAndExport) {
    tap_->clear();  // the token's opening is not the test's
    ASSERT_EQ(Personalise(), 0u);
    ASSERT_EQ(Login("907142"), 0u);

    // A 1024-bit pair made by the token: the public key has the right size
    // and the exponent 65537.
    const UkFid pub{0x02, 0x00}, pri{0x03, 0x00};
    tap_->clear();
    ASSERT_EQ(t_->GenerateKeyPair(h_, kUkAlgRsa, 1024, 0, 0, &pub, &pri), 0u);
    EXPECT_EQ(Sent(0xB0, 0x34).at(0), B({0xB0, 0x34, 0x00, 0x00, 0x04, 0x00, 0x01, 0x00, 0x01}));
    uint8_t n[256], e[256];
    UkPubKeyBlob blob{2048, n, e};
    ASSERT_EQ(t_->ExportPublicKey(h_, kUkAlgRsa, &pub, &blob), 0u);
    EXPECT_EQ(blob.bits, 1024u);
    EXPECT_GE(n[0], 0x80);
    EXPECT_EQ(n[127] & 1, 1);
    EXPECT_EQ(Bytes(e + 125, e + 128), B({0x01, 0x00, 0x01}));
    EXPECT_EQ(Bytes(e, e + 125), Bytes(125, 0));

    // 2048 bits: the export needs room for the whole modulus.
    const UkFid pub1{0x02, 0x01}, pri1{0x03, 0x01};
    ASSERT_EQ(t_->GenerateKeyPair(h_, kUkAlgRsa, 2048, 0, 0, &pub1, &pri1), 0u);
    blob.bits = 1024;
    EXPECT_EQ(t_->ExportPublicKey(h_, kUkAlgRsa, &pub1, &blob), kBufferTooSmall);
    blob.bits = 2048;
    ASSERT_EQ(t_->ExportPublicKey(h_, kUkAlgRsa, &pub1, &blob), 0u);
    EXPECT_EQ(blob.bits, 2048u);

    // A software key pair imported (private under secure messaging) and read back.
    EVP_PKEY* key = EVP_RSA_gen(2048);
    ASSERT_NE(key, nullptr);
    BIGNUM *bn = nullptr, *bd = nullptr;
    ASSERT_EQ(EVP_PKEY_get_bn_param(key, "n", &bn), 1);
    ASSERT_EQ(EVP_PKEY_get_bn_param(key, "d", &bd), 1);
    uint8_t mod[256], priv[256];
    BN_bn2binpad(bn, mod, 256);
    BN_bn2binpad(bd, priv, 256);
    BN_free(bn);
    BN_clear_free(bd);
    EVP_PKEY_free(key);
    const UkFid pub2{0x02, 0x02}, pri2{0x03, 0x02};
    UkPriKeyBlob prikey{};
    prikey.bits = 2048;
    prikey.modulus = mod;
    prikey.privateExponent = priv;
    tap_->clear();
    ASSERT_EQ(t_->ImportPrivateKey(h_, kUkAlgRsa, &pri2, &prikey), 0u);
    std::vector<Bytes> parts = Sent(0xB4, 0x31);
    ASSERT_EQ(parts.size(), 5u);
    std::vector<Bytes> heads;
    for (const Bytes& p : parts) heads.push_back(Head(p, 4));
    EXPECT_EQ(heads, (std::vector<Bytes>{B({0xB4, 0x31, 0, 0}), B({0xB4, 0x31, 1, 0}),
                                         B({0xB4, 0x31, 1, 0x80}), B({0xB4, 0x31, 2, 0}),
                                         B({0xB4, 0x31, 2, 0x80})}));
    UkPubKeyBlob in{2048, mod, e};
    tap_->clear();
    ASSERT_EQ(t_->ImportPublicKey(h_, kUkAlgRsa, &pub2, &in), 0u);
    EXPECT_EQ(Sent(0xB0, 0x30).size(), 4u);
    EXPECT_EQ(Sent(0xB0, 0x30).at(1), B({0xB0, 0x30, 0x01, 0x00, 0x04, 0x00, 0x01, 0x00, 0x01}));
    uint8_t back[256];
    UkPubKeyBlob out{2048, back, e};
    ASSERT_EQ(t_->ExportPublicKey(h_, kUkAlgRsa, &pub2, &out), 0u);
    EXPECT_EQ(Bytes(back, back + 256), Bytes(mod, mod + 256));

    // A 1024-bit private key: three commands after the select.
    prikey.bits = 1024;
    tap_->clear();
    ASSERT_EQ(t_->ImportPrivateKey(h_, kUkAlgRsa, &pri2, &prikey), 0u);
    EXPECT_EQ(Sent(0xB4, 0x31).size(), 3u);
    prikey.bits = 1536;
    EXPECT_EQ(t_->ImportPrivateKey(h_, kUkAlgRsa, &pri2, &prikey), kKeyType);
    EXPECT_EQ(t_->ImportPrivateKey(h_, 9, &pri2, &prikey), kKeyType);

    // A modulus length that no buffer of ours was made for is refused.
    tap_->setReplace([](const Bytes& a) -> std::optional<Bytes> {
        if (a[1] == 0x35 && a[2] == 0x00) return B({0x02, 0x00, 0x90, 0x00});
        return std::nullopt;
    });
    out.bits = 4096;
    EXPECT_EQ(t_->ExportPublicKey(h_, kUkAlgRsa, &pub2, &out), kKeyType);
}

// ---- the ready-made personalised image ----

TEST(PersonalisedImage, ServesAFactoryLoginAndTheDefaultLabel) {
    UkFunctionList* t = Table();
    ASSERT_NE(t, nullptr) << kv::plat::LastLibraryError();
    kv::sim::SimProcess sim;
    ASSERT_EQ(sim.installPersonalised(), "");
    ASSERT_EQ(sim.serve({kv::testdata::kPersonalisedSerial}), "");
    sim.exportTokenDir();
    std::vector<char> list(kUkMaxTokens * kUkPathSlot, 0);
    DWORD count = kUkMaxTokens;
    ASSERT_EQ(t->EnumToken(list.data(), &count), 0u);
    ASSERT_EQ(count, 1u);
    UkTokenContext* h = nullptr;
    ASSERT_EQ(t->OpenToken(list.data(), &h), 0u);
    char label[80];
    DWORD n = sizeof label;
    EXPECT_EQ(t->GetDevLabel(h, label, &n), 0u);
    EXPECT_EQ(std::string(label), "Key Device");
    UkDevInfo info{};
    info.flags = 0x03;
    EXPECT_EQ(t->GetDevInfo(h, &info), 0u);
    EXPECT_EQ(std::string(info.serial, info.serialLen), kv::testdata::kPersonalisedSerial);
    EXPECT_EQ(Bytes(info.devId, info.devId + 8), Bytes(kv::testdata::kPersonalisedDeviceId.begin(),
                                                       kv::testdata::kPersonalisedDeviceId.end()));
    const std::string pin = "907142";
    EXPECT_EQ(t->Login(h, 1, 1, reinterpret_cast<const BYTE*>(pin.data()), 6), 0u);
    DWORD tries = 0;
    EXPECT_EQ(t->GetRetryTimes(h, 2, 2, &tries), 0u);
    EXPECT_EQ(tries, 6u | (1u << 24));
    EXPECT_EQ(t->CloseToken(h), 0u);
}
