// The chip operating system's authentication, secure-messaging, PIN and key
// commands, driven in-process. Secure messaging is computed here from fixed
// keys; the first test pins the whole exchange to known bytes (computed
// with an independent triple-DES implementation), so the helpers below are
// checked against them before the other tests rely on them.
#include <gtest/gtest.h>

#include <deque>
#include <set>

#include "client.h"
#include "common/pk/rsa.h"
#include "common/pk/sm2.h"
#include "cos_fixture.h"
#include "token_sim/cos.h"

using namespace kv::sim;
using namespace kv::sim::test;

namespace {

// The whole session set-up and two protected commands, byte for byte.
TEST_F(TokenCommandsTest, SecureMessagingKnownVectors) {
    ASSERT_EQ(run("B0 E0 08 00 01 00"), "90 00");
    ASSERT_EQ(run(std::string("B0 E0 06 03 17 00 00 00 00 03 FF 00 ") + kTransportKey), "90 00");
    ASSERT_EQ(run(std::string("B0 E0 01 01 0D 00 FF 01 00 02 06 01 ") + kUserPin), "90 00");
    // Challenge 01 23 45 67 89 AB CD EF, then session key
    // 10 32 54 76 98 BA DC FE 01 23 45 67 89 AB CD EF.
    for (uint8_t b : hex("0123456789ABCDEF 1032547698BADCFE0123456789ABCDEF"))
        fixedRandom.push_back(b);
    EXPECT_EQ(run("B0 84 00 00 08"), "01 23 45 67 89 AB CD EF 90 00");
    EXPECT_EQ(run("B0 82 00 03 08 4C D6 48 34 7C 7C 41 F1"), "90 00");
    EXPECT_EQ(run("B0 91 00 00 10"), "80 07 EE 69 30 BE 24 00 4C D6 48 34 7C 7C 41 F1 90 00");
    // Verify "907142": body 06 39 30 37 31 34 32 80 enciphered.
    EXPECT_EQ(run("B4 20 00 01 08 66 6C 00 48 6B DA C0 E0"), "90 00");
    EXPECT_TRUE(cos->session().verifiedPins.count(1));
    // A 5-byte protected command gets its answer enciphered:
    // 08 "COS123" 00 00 80 00 00 00 00 00 00.
    EXPECT_EQ(run("B4 61 00 00 08"), "84 6E 64 E0 59 E5 07 9F EB 16 FB 31 8A 41 6B D9 90 00");

    // The helpers of the other tests produce the same bytes.
    sessionKey = hex("1032547698BADCFE0123456789ABCDEF");
    EXPECT_EQ(hexText(wrap("B4 20 00 01", hex(kUserPin))),
              "B4 20 00 01 08 66 6C 00 48 6B DA C0 E0");
    EXPECT_EQ(plainAnswer(send(hex("B4 61 00 00 08"))), "43 4F 53 31 32 33 00 00 90 00");
}

TEST_F(TokenCommandsTest, ExternalAuthenticationAndSessionKey) {
    ASSERT_EQ(run("B0 E0 08 00 01 00"), "90 00");
    ASSERT_EQ(run(std::string("B0 E0 06 03 17 00 00 00 00 03 FF 00 ") + kTransportKey), "90 00");
    struct Case {
        const char* apdu;
        const char* answer;
    } cases[] = {
        {"B0 82 00 03 08 00 00 00 00 00 00 00 00", "69 85"},  // no challenge
        {"B0 82 00 04 08 00 00 00 00 00 00 00 00", "6A 82"},  // no key 4
        {"B0 82 01 03 08 00 00 00 00 00 00 00 00", "6A 86"},
        {"B0 82 00 03 07 00 00 00 00 00 00 00", "67 00"},
        {"B0 91 00 00 10", "69 82"},  // no external authentication yet
        {"B0 91 00 00 08", "6C 10"},
        {"B0 91 00 01 10", "6A 86"},
        {"B0 84 00 00 10", "67 00"},
        {"B0 99 00 01", "6A 86"},
        // Secure messaging needs the session key.
        {"B4 20 00 01 08 00 00 00 00 00 00 00 00", "69 82"},
        {"B4 61 00 00 08", "69 82"},
    };
    for (const auto& c : cases) EXPECT_EQ(run(c.apdu), c.answer) << c.apdu;

    // A wrong cryptogram costs the challenge: the right one comes too late.
    Bytes ch = send(hex("B0 84 00 00 08"));
    Bytes right = ede2(hex(kTransportKey), Bytes(ch.begin(), ch.begin() + 8), true);
    Bytes wrong = right;
    wrong[0] ^= 1;
    EXPECT_EQ(hexText(send(cat(hex("B0 82 00 03 08"), wrong))), "63 00");
    EXPECT_EQ(hexText(send(cat(hex("B0 82 00 03 08"), right))), "69 85");
    EXPECT_TRUE(cos->session().authenticatedKeys.empty());

    openSecureMessaging();
    EXPECT_TRUE(cos->session().sessionKey.has_value());
    EXPECT_EQ(Bytes(cos->session().sessionKey->begin(), cos->session().sessionKey->end()),
              sessionKey);
    // A failed authentication withdraws the key's: no new session key.
    ch = send(hex("B0 84 00 00 08"));
    EXPECT_EQ(run("B0 82 00 03 08 00 00 00 00 00 00 00 00"), "63 00");
    EXPECT_EQ(run("B0 91 00 00 10"), "69 82");
    // Clearing the security state keeps the session key.
    openSecureMessaging();
    EXPECT_EQ(run("B0 99 00 00"), "90 00");
    EXPECT_TRUE(cos->session().authenticatedKeys.empty());
    EXPECT_EQ(plainAnswer(send(hex("B4 62 00 00 04"))), "00 00 00 00 90 00");
    EXPECT_EQ(saves, 2);  // authentication changes nothing persistent
}

TEST_F(TokenCommandsTest, SecureMessagingFraming) {
    personalise();
    // Commands carrying PINs or private keys are refused in plain.
    for (const char* apdu : {"B0 20 00 01 06 39 30 37 31 34 32", "B0 21 00 01 03 01 31 32",
                             "B0 31 00 00 02 00 80", "B0 52 01 00 01 00"})
        EXPECT_EQ(run(apdu), "69 82") << apdu;
    openSecureMessaging();
    ASSERT_EQ(run("B0 A4 05 00 00"), "90 00");

    auto raw = [&](const Bytes& plainBody) {
        return hexText(send(cat(hex("B4 33 00 00"), cat({uint8_t(plainBody.size())},
                                                        ede2(sessionKey, plainBody, true)))));
    };
    // d + 1 = 8: no padding at all; 8 data bytes: length, data, 80, six 00.
    EXPECT_EQ(raw(hex("07 11 22 33 44 55 66 77")), "90 00");
    EXPECT_EQ(runSecure("B4 33 00 10", "01 02 03 04 05 06 07 08"), "90 00");
    EXPECT_EQ(run("B0 36 00 00 07"), "11 22 33 44 55 66 77 90 00");
    EXPECT_EQ(run("B0 36 00 10 08"), "01 02 03 04 05 06 07 08 90 00");
    // Malformed bodies are refused and nothing is written.
    struct Case {
        const char* body;
        const char* why;
    } bad[] = {
        {"06 AA AA AA AA AA AA 00", "padding 00 instead of 80"},
        {"05 AA AA AA AA AA 80 01", "non-zero byte after 80"},
        {"08 AA AA AA AA AA AA AA", "length beyond the body"},
        {"01 AA 80 00 00 00 00 00 00 00 00 00 00 00 00 00", "body longer than needed"},
        {"07 AA AA AA AA AA AA AA 80 00 00 00 00 00 00 00", "padding after a full block"},
    };
    for (const auto& c : bad) EXPECT_EQ(raw(hex(c.body)), "69 88") << c.why;
    EXPECT_EQ(run("B4 33 00 00 07 00 00 00 00 00 00 00"), "69 88");  // not whole blocks
    EXPECT_EQ(run("B0 36 00 00 01"), "11 90 00");

    // Enciphered answers: data, an answer without data, failures in plain.
    EXPECT_EQ(plainAnswer(send(hex("B4 36 00 10 08"))), "01 02 03 04 05 06 07 08 90 00");
    Bytes empty = send(hex("B4 99 00 00 00"));
    EXPECT_EQ(hexText(ede2(sessionKey, Bytes(empty.begin(), empty.end() - 2), false)),
              "00 80 00 00 00 00 00 00");
    EXPECT_EQ(run("B4 36 10 00 08"), "6A 86");
    // More than 247 plain bytes do not fit the one-byte length.
    ASSERT_EQ(run("B0 A4 07 00 00"), "90 00");
    EXPECT_EQ(run("B4 43 00 00 F8"), "67 00");
    EXPECT_EQ(plainAnswer(send(hex("B4 43 00 00 F7"))).size(), (247u + 2) * 3 - 1);
}

TEST_F(TokenCommandsTest, PinRetriesBlockingAndUnblocking) {
    personalise();
    openSecureMessaging();
    // A right PIN restores the tries.
    EXPECT_EQ(runSecure("B4 20 00 01", "31 31 31 31 31 31"), "63 C5");
    EXPECT_EQ(runSecure("B4 20 00 01", kUserPin), "90 00");
    EXPECT_EQ(run("B0 25 00 01 01"), "06 90 00");
    const char* expected[] = {"63 C5", "63 C4", "63 C3", "63 C2", "63 C1", "63 C0"};
    for (const char* e : expected)
        EXPECT_EQ(runSecure("B4 20 00 01", "31 32 33 34 35 36 37 38 39 30 31 32 33 34 35 36 37"),
                  e);
    EXPECT_EQ(saved.pins.at(1).triesLeft, 0);
    EXPECT_FALSE(cos->session().verifiedPins.count(1));
    // Blocked: the right PIN and a change are refused too.
    EXPECT_EQ(runSecure("B4 20 00 01", kUserPin), "69 83");
    EXPECT_EQ(runSecure("B4 21 00 01", std::string("06 ") + kUserPin + " 31 32 33 34 35 36"),
              "69 83");
    EXPECT_EQ(run("B0 25 00 01 01"), "00 90 00");
    // Unblocking needs the SO PIN.
    EXPECT_EQ(run("B0 22 00 01 06 31 32 33 34 35 36"), "69 82");
    EXPECT_EQ(runSecure("B4 22 00 01", "31 32 33 34 35 36"), "69 82");
    EXPECT_EQ(runSecure("B4 20 00 02", kSoPin), "90 00");
    EXPECT_EQ(run("B0 22 00 01 11 31 32 33 34 35 36 37 38 39 30 31 32 33 34 35 36 37"), "6A 80");
    EXPECT_EQ(run("B0 22 01 01 06 31 32 33 34 35 36"), "6A 86");
    EXPECT_EQ(run("B0 22 00 05 06 31 32 33 34 35 36"), "69 81");
    EXPECT_EQ(run("B0 22 00 01 06 31 32 33 34 35 36"), "90 00");  // as the SKF layer sends it
    EXPECT_EQ(run("B0 25 00 01 01"), "06 90 00");
    EXPECT_EQ(run("B0 25 01 01 01"), "00 90 00");  // a reset PIN counts as default
    EXPECT_EQ(runSecure("B4 20 00 01", kUserPin), "63 C5");
    EXPECT_EQ(runSecure("B4 20 00 01", "31 32 33 34 35 36"), "90 00");
    // Under secure messaging as well; the SO PIN itself cannot be reset.
    EXPECT_EQ(runSecure("B4 22 00 01", kUserPin), "90 00");
    EXPECT_EQ(runSecure("B4 22 00 02", kSoPin), "69 82");
    EXPECT_EQ(runSecure("B4 20 00 09", kUserPin), "69 81");
    EXPECT_EQ(runSecure("B4 20 01 01", kUserPin), "6A 86");
}

TEST_F(TokenCommandsTest, ChangePin) {
    personalise();
    openSecureMessaging();
    EXPECT_EQ(run("B0 25 01 01 01"), "00 90 00");
    struct Case {
        const char* data;
        const char* answer;
    } cases[] = {
        {"00 31 32 33", "6A 80"},              // no old PIN
        {"06 39 30 37 31 34 32", "6A 80"},     // no new PIN
        {"09 39 30 37 31 34 32 31", "6A 80"},  // old PIN past the data
        {"06 39 30 37 31 34 32 31 32 33 34 35 36 37 38 39 30 31 32 33 34 35 36 37",
         "6A 80"},                                            // new PIN of 17
        {"06 31 31 31 31 31 31 31 32 33 34 35 36", "63 C5"},  // wrong old PIN counts
        {"06 39 30 37 31 34 32 31 32 33 34 35 36", "90 00"},
    };
    for (const auto& c : cases) EXPECT_EQ(runSecure("B4 21 00 01", c.data), c.answer) << c.data;
    EXPECT_EQ(run("B0 25 00 01 01"), "06 90 00");
    EXPECT_EQ(run("B0 25 01 01 01"), "01 90 00");
    EXPECT_TRUE(cos->session().verifiedPins.count(1));
    EXPECT_EQ(runSecure("B4 20 00 01", kUserPin), "63 C5");
    EXPECT_EQ(runSecure("B4 20 00 01", "31 32 33 34 35 36"), "90 00");
    EXPECT_EQ(Bytes(saved.pins.at(1).value.begin(), saved.pins.at(1).value.end()),
              hex("31 32 33 34 35 36"));
}

// On a token that cannot save, the right PIN with a full counter changes
// nothing and passes; after a failed try that could not be recorded, the
// right PIN answers 65 81 like a wrong one until the counter can be saved.
TEST_F(TokenCommandsTest, RightPinPassesOnAFullDiskUntilATryCannotBeRecorded) {
    personalise();
    openSecureMessaging();
    failSave = true;
    EXPECT_EQ(runSecure("B4 20 00 01", kUserPin), "90 00");
    EXPECT_TRUE(cos->session().verifiedPins.count(1));
    EXPECT_EQ(runSecure("B4 20 00 01", "31 31 31 31 31 31"), "65 81");
    EXPECT_EQ(runSecure("B4 20 00 01", kUserPin), "65 81");
    failSave = false;
    EXPECT_EQ(runSecure("B4 20 00 01", kUserPin), "90 00");
    EXPECT_EQ(run("B0 25 00 01 01"), "06 90 00");
    failSave = true;
    EXPECT_EQ(runSecure("B4 20 00 01", kUserPin), "90 00");
}

TEST_F(TokenCommandsTest, PinComparisonThatCannotBeSavedTellsNothing) {
    personalise();
    openSecureMessaging();
    failSave = true;
    EXPECT_EQ(runSecure("B4 20 00 01", "31 31 31 31 31 31"), "65 81");
    EXPECT_EQ(runSecure("B4 20 00 01", kUserPin), "65 81");
    failSave = false;
    EXPECT_FALSE(cos->session().verifiedPins.count(1));
    EXPECT_EQ(run("B0 25 00 01 01"), "06 90 00");
}

// The retry counter is saved when it changes, before the answer; a right
// PIN with the counter at its maximum changes nothing and saves nothing (nor
// asks whether it could).
TEST_F(TokenCommandsTest, PinComparisonsSaveWhatChanges) {
    personalise();
    openSecureMessaging();
    const char* kWrong = "31 31 31 31 31 31";
    const struct {
        const char* pin;
        const char* answer;
        int saves;       // images written
        int checks;      // writability asked instead
        int triesSaved;  // counter in the saved image (-1: not looked at)
    } rows[] = {
        {kUserPin, "90 00", 0, 0, -1}, {kWrong, "63 C5", 1, 0, 5},    {kWrong, "63 C4", 1, 0, 4},
        {kUserPin, "90 00", 1, 0, 6},  {kUserPin, "90 00", 0, 0, -1},
    };
    for (const auto& r : rows) {
        const int saves0 = saves, checks0 = checks;
        EXPECT_EQ(runSecure("B4 20 00 01", r.pin), r.answer) << r.pin;
        EXPECT_EQ(saves - saves0, r.saves) << r.pin;
        EXPECT_EQ(checks - checks0, r.checks) << r.pin;
        if (r.triesSaved >= 0) {
            EXPECT_EQ(saved.pins.at(1).triesLeft, r.triesSaved);
        }
    }
    // A new PIN is saved, also when the old one came with a full counter.
    const int saves0 = saves;
    EXPECT_EQ(runSecure("B4 21 00 01", "06 39 30 37 31 34 32 31 32 33 34 35 36"), "90 00");
    EXPECT_EQ(saves - saves0, 1);
    EXPECT_EQ(Bytes(saved.pins.at(1).value.begin(), saved.pins.at(1).value.end()),
              hex("31 32 33 34 35 36"));
    EXPECT_FALSE(saved.pins.at(1).isDefault);
}

// Every command that changes the persistent state, with a save that fails:
// answered 65 81, and neither the state nor the session keeps a trace.
TEST_F(TokenCommandsTest, EveryChangeThatCannotBeSavedIsUndone) {
    personalise();
    loginUser();
    ASSERT_EQ(authenticate(2, kIssuerKey), "90 00");
    ASSERT_EQ(runSecure("B4 20 00 02", kSoPin), "90 00");
    const std::string x32 =
        "11 22 33 44 55 66 77 88 11 22 33 44 55 66 77 88 11 22 33 44 55 66 77 88 11 22 33 44 55 66 "
        "77 88";
    const struct {
        const char* select;  // made first, saved as usual ("" for none)
        bool secure;
        std::string header;  // with the data below: class B4 is wrapped
        std::string data;
    } rows[] = {
        {"", false, "B0 E0 05 01 04 00 00 00 00", ""},
        {"", false, "B0 E0 01 03 0D 00 FF 03 00 02 06 01 31 32 33 34 35 36", ""},
        {"", false, std::string("B0 E0 06 04 17 00 00 00 00 01 FF 00 ") + kSecondKey, ""},
        {"B0 A4 05 00 00", false, "B0 33 00 00 02 01 02", ""},
        {"", true, "B4 20 00 01", "31 31 31"},
        {"", true, "B4 21 00 01", "06 39 30 37 31 34 32 31 32 33 34 35 36"},
        {"", true, "B4 22 00 01", "31 32 33 34 35 36"},
        {"", false, "B0 50 00 00", ""},
        {"B0 A4 12 01 00", true, "B4 52 01 00", x32},
        {"B0 A4 11 01 00", false, "B0 51 01 00 20 " + x32, ""},
        {"B0 A4 03 01 00", true, "B4 31 00 00", "01 00"},
        {"B0 A4 02 01 00", false, "B0 30 00 00 02 00 80", ""},
        {"", false, "B0 34 00 00 04 00 01 00 01", ""},
        {"", false, "B0 63 00 00 00", ""},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(r.header);
        if (*r.select) {
            ASSERT_EQ(run(r.select), "90 00");
        }
        const TokenState before = state;
        const std::set<uint8_t> verified = cos->session().verifiedPins;
        const auto selected = cos->session().selected;
        failSave = true;
        EXPECT_EQ(r.secure ? runSecure(r.header, r.data) : run(r.header), "65 81");
        failSave = false;
        EXPECT_TRUE(state == before);
        EXPECT_EQ(cos->session().verifiedPins, verified);
        EXPECT_EQ(cos->session().selected, selected);
    }
    // The bytes of an RSA private key started before.
    ASSERT_EQ(run("B0 A4 03 01 00"), "90 00");
    ASSERT_EQ(runSecure("B4 31 00 00", "01 00"), "90 00");
    const TokenState before = state;
    failSave = true;
    EXPECT_EQ(runSecure("B4 31 02 00", x32), "65 81");
    failSave = false;
    EXPECT_TRUE(state == before);
}

TEST_F(TokenCommandsTest, AccessRules) {
    personalise();
    // Issuer rule: creation and erasure need key 2.
    EXPECT_EQ(run("B0 E0 05 01 04 00 00 00 00"), "69 82");
    EXPECT_EQ(run("B0 E0 01 03 08 00 FF 03 00 02 06 01 31"), "69 82");
    EXPECT_EQ(run(std::string("B0 E0 06 04 17 00 00 00 00 01 FF 00 ") + kIssuerKey), "69 82");
    EXPECT_EQ(run("B0 63 00 00 00"), "69 82");
    EXPECT_EQ(authenticate(2, kSecondKey), "63 00");
    EXPECT_EQ(run("B0 E0 05 01 04 00 00 00 00"), "69 82");
    EXPECT_EQ(authenticate(2, kIssuerKey), "90 00");
    EXPECT_EQ(run("B0 E0 05 01 04 01 02 00 00"), "90 00");
    // File rights: 05 01 is read by PIN 1 and written by PIN 2.
    EXPECT_EQ(run("B0 36 00 00 04"), "69 82");
    EXPECT_EQ(run("B0 33 00 00 01 AA"), "69 82");
    openSecureMessaging();
    ASSERT_EQ(runSecure("B4 20 00 01", kUserPin), "90 00");
    ASSERT_EQ(run("B0 A4 05 01 00"), "90 00");
    EXPECT_EQ(run("B0 36 00 00 04"), "00 00 00 00 90 00");
    EXPECT_EQ(run("B0 33 00 00 01 AA"), "69 82");
    ASSERT_EQ(runSecure("B4 20 00 02", kSoPin), "90 00");
    EXPECT_EQ(run("B0 33 00 00 01 AA"), "90 00");
    // Key update of the private-key files needs the user PIN.
    EXPECT_EQ(run("B0 99 00 00"), "90 00");
    EXPECT_EQ(run("B0 50 00 00"), "69 82");
    EXPECT_EQ(run("B0 34 00 00 04 00 01 00 01"), "69 82");
    ASSERT_EQ(run("B0 A4 12 00 00"), "90 00");
    EXPECT_EQ(runSecure("B4 52 01 00", std::string(64, '1')), "69 82");
    ASSERT_EQ(run("B0 A4 03 00 00"), "90 00");
    EXPECT_EQ(runSecure("B4 31 00 00", "00 80"), "69 82");
    // Missing key files and wrong parameters.
    ASSERT_EQ(runSecure("B4 20 00 01", kUserPin), "90 00");
    EXPECT_EQ(run("B0 50 00 05"), "6A 82");
    EXPECT_EQ(run("B0 50 01 00"), "6A 86");
    EXPECT_EQ(run("B0 50 00 00 01 00"), "67 00");
    EXPECT_EQ(run("B0 34 02 00 04 00 01 00 01"), "6A 86");
    EXPECT_EQ(run("B0 34 00 00 04 00 00 00 03"), "6A 80");
    EXPECT_EQ(run("B0 34 00 07 04 00 01 00 01"), "6A 82");
}

TEST_F(TokenCommandsTest, KeyPairGeneration) {
    personalise();
    loginUser();
    // SM2 in 12 00 / 11 00: sign with the stored private key, verify with the
    // exported public key.
    ASSERT_EQ(run("B0 50 00 00"), "90 00");
    ASSERT_EQ(run("B0 A4 11 00 00"), "90 00");
    Bytes x = send(hex("B0 53 01 00 20"));
    Bytes y = send(hex("B0 53 02 00 20"));
    ASSERT_EQ(x.size(), 34u);
    ASSERT_EQ(y.size(), 34u);
    EXPECT_EQ(run("B0 53 02 10 20").size(), (16u + 2) * 3 - 1);  // from offset 16: 16 bytes
    EXPECT_EQ(run("B0 53 03 00 20"), "6A 86");
    EXPECT_EQ(run("B0 53 01 20 20"), "6A 86");
    Sm2PublicKey pub{256, {}, {}};
    std::copy(x.begin(), x.begin() + 32, pub.x);
    std::copy(y.begin(), y.begin() + 32, pub.y);
    const TokenFile* priv = saved.file(kTypeSm2Private, 0);
    ASSERT_TRUE(priv);
    ASSERT_EQ(priv->parts.at('d').size(), 32u);
    Sm2PrivateKey sk{256, {}};
    std::copy(priv->parts.at('d').begin(), priv->parts.at('d').end(), sk.d);
    uint8_t e[32] = {1, 2, 3}, sig[64];
    uint32_t sigLen = 0;
    ASSERT_EQ(SM2_Sign(&sk, e, sig, &sigLen), 0u);
    EXPECT_EQ(SM2_Verify(&pub, e, sig), 0u);
    // The private-key file answers no read of any kind.
    ASSERT_EQ(run("B0 A4 12 00 00"), "90 00");
    for (const char* apdu :
         {"B0 53 01 00 20", "B0 35 02 00 80", "B0 36 00 00 20", "B0 43 00 00 20"})
        EXPECT_EQ(run(apdu), "69 86") << apdu;
    // A public-key file without a key.
    ASSERT_EQ(run("B0 A4 11 01 00"), "90 00");
    EXPECT_EQ(run("B0 53 01 00 20"), "6A 82");

    // RSA, 1024 bits in 03 00 / 02 00 and 2048 bits in 03 01 / 02 01:
    // (x^e)^d = x with the stored private exponent.
    for (int index = 0; index < 2; ++index) {
        SCOPED_TRACE(index);
        const size_t m = index == 0 ? 128 : 256;
        char cmd[40];
        std::snprintf(cmd, sizeof cmd, "B0 34 %02X %02X 04 00 01 00 01", index, index);
        ASSERT_EQ(run(cmd), "90 00");
        std::snprintf(cmd, sizeof cmd, "B0 A4 02 %02X 00", index);
        ASSERT_EQ(run(cmd), "90 00");
        EXPECT_EQ(run("B0 35 00 00 02"), index == 0 ? "00 80 90 00" : "01 00 90 00");
        EXPECT_EQ(run("B0 35 01 00 04"), "00 01 00 01 90 00");
        Bytes modulus;
        for (size_t off = 0; off < m; off += 128) {
            std::snprintf(cmd, sizeof cmd, "B0 35 02 %02zX 80", off);
            Bytes part = send(hex(cmd));
            ASSERT_EQ(part.size(), 130u);
            modulus.insert(modulus.end(), part.begin(), part.end() - 2);
        }
        const TokenFile* f = saved.file(kTypeRsaPrivate, uint8_t(index));
        ASSERT_TRUE(f);
        const SecretBytes& n = f->parts.at('n');
        const SecretBytes& d = f->parts.at('d');
        ASSERT_EQ(n.size(), m);
        EXPECT_EQ(Bytes(n.begin(), n.end()), modulus);
        EXPECT_GE(modulus[0], 0x80);  // a full-length modulus
        RsaPublicKey kp{}, kd{};
        kp.bits = kd.bits = uint32_t(m * 8);
        std::copy(n.begin(), n.end(), kp.modulus + RSA_MAX_LEN - m);
        std::copy(n.begin(), n.end(), kd.modulus + RSA_MAX_LEN - m);
        kp.exponent[RSA_MAX_LEN - 3] = 1;
        kp.exponent[RSA_MAX_LEN - 1] = 1;
        std::copy(d.begin(), d.end(), kd.exponent + RSA_MAX_LEN - m);
        Bytes msg(m, 0x33), c(m), back(m);
        msg[0] = 0x01;
        uint32_t len = 0;
        ASSERT_EQ(soft_RSA_PublicEncrypt(c.data(), &len, msg.data(), uint32_t(m), &kp), 0u);
        ASSERT_EQ(soft_RSA_PublicEncrypt(back.data(), &len, c.data(), uint32_t(m), &kd), 0u);
        EXPECT_EQ(back, msg);
    }
    // A new generation replaces the key.
    Bytes before(saved.file(kTypeRsaPublic, 0)->parts.at('n').begin(),
                 saved.file(kTypeRsaPublic, 0)->parts.at('n').end());
    ASSERT_EQ(run("B0 34 00 00 04 00 01 00 01"), "90 00");
    EXPECT_NE(Bytes(saved.file(kTypeRsaPublic, 0)->parts.at('n').begin(),
                    saved.file(kTypeRsaPublic, 0)->parts.at('n').end()),
              before);
}

TEST_F(TokenCommandsTest, KeyImportAndExport) {
    personalise();
    loginUser();
    // RSA private key, 2048 bits: start, two pieces of d, two of n.
    Bytes d(256), n(256);
    for (size_t i = 0; i < 256; ++i) {
        d[i] = uint8_t(i * 7 + 1);
        n[i] = uint8_t(0xFF - i);
    }
    ASSERT_EQ(run("B0 A4 03 01 00"), "90 00");
    EXPECT_EQ(runSecure("B4 31 01 00", "11"), "69 85");  // not started
    EXPECT_EQ(runSecure("B4 31 00 00", "00 81"), "6A 80");
    ASSERT_EQ(runSecure("B4 31 00 00", "01 00"), "90 00");
    EXPECT_EQ(hexText(send(wrap("B4 31 01 00", Bytes(d.begin(), d.begin() + 128)))), "90 00");
    EXPECT_EQ(hexText(send(wrap("B4 31 01 80", Bytes(d.begin() + 128, d.end())))), "90 00");
    EXPECT_EQ(hexText(send(wrap("B4 31 02 00", Bytes(n.begin(), n.begin() + 128)))), "90 00");
    EXPECT_EQ(hexText(send(wrap("B4 31 02 80", Bytes(n.begin() + 128, n.end())))), "90 00");
    EXPECT_EQ(hexText(send(wrap("B4 31 02 81", Bytes(n.begin(), n.begin() + 128)))), "6A 84");
    EXPECT_EQ(runSecure("B4 31 03 00", "11"), "6A 86");
    const TokenFile* f = saved.file(kTypeRsaPrivate, 1);
    EXPECT_EQ(Bytes(f->parts.at('d').begin(), f->parts.at('d').end()), d);
    EXPECT_EQ(Bytes(f->parts.at('n').begin(), f->parts.at('n').end()), n);
    EXPECT_TRUE(saved.file(kTypeRsaPublic, 1)->parts.empty());  // the public file is the host's job
    ASSERT_EQ(run("B0 A4 02 01 00"), "90 00");
    EXPECT_EQ(runSecure("B4 31 00 00", "01 00"), "69 86");  // not a private-key file

    // RSA public key, 1024 bits, and its export.
    EXPECT_EQ(run("B0 35 00 00 02"), "6A 82");
    EXPECT_EQ(run("B0 30 01 00 04 00 01 00 01"), "69 85");
    ASSERT_EQ(run("B0 30 00 00 02 00 80"), "90 00");
    EXPECT_EQ(run("B0 30 01 00 04 00 00 00 03"), "6A 80");
    ASSERT_EQ(run("B0 30 01 00 04 00 01 00 01"), "90 00");
    ASSERT_EQ(hexText(send(cat(hex("B0 30 02 00 80"), Bytes(n.begin(), n.begin() + 128)))),
              "90 00");
    EXPECT_EQ(hexText(send(cat(hex("B0 30 02 80 01"), {0}))), "6A 84");
    EXPECT_EQ(run("B0 35 00 00 02"), "00 80 90 00");
    EXPECT_EQ(hexText(send(hex("B0 35 02 00 80"))),
              hexText(cat(Bytes(n.begin(), n.begin() + 128), {0x90, 0})));
    EXPECT_EQ(run("B0 35 02 80 80"), "6A 86");
    EXPECT_EQ(run("B0 35 03 00 02"), "6A 86");

    // SM2 private and public keys.
    const std::string d32 =
        "11 22 33 44 55 66 77 88 99 AA BB CC DD EE FF 00 11 22 33 44 55 66 77 88 99 AA BB CC DD EE "
        "FF 01";
    ASSERT_EQ(run("B0 A4 12 01 00"), "90 00");
    EXPECT_EQ(runSecure("B4 52 01 00", std::string(32 * 3, ' ').replace(0, 2, "00")), "6A 80");
    EXPECT_EQ(runSecure("B4 52 01 00",
                        "00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 "
                        "00 00 00 00 00 00 00 00"),
              "6A 80");
    EXPECT_EQ(runSecure("B4 52 02 00", d32), "6A 86");
    ASSERT_EQ(runSecure("B4 52 01 00", d32), "90 00");
    EXPECT_EQ(Bytes(saved.file(kTypeSm2Private, 1)->parts.at('d').begin(),
                    saved.file(kTypeSm2Private, 1)->parts.at('d').end()),
              hex(d32));
    ASSERT_EQ(run("B0 A4 11 01 00"), "90 00");
    ASSERT_EQ(run("B0 51 01 00 20 " + d32), "90 00");
    EXPECT_EQ(run("B0 53 01 00 20"), "6A 82");  // y still missing
    EXPECT_EQ(run("B0 51 02 00 1F " + d32.substr(3)), "6A 80");
    ASSERT_EQ(run("B0 51 02 00 20 " + d32), "90 00");
    EXPECT_EQ(run("B0 53 02 00 20"), d32 + " 90 00");
    EXPECT_EQ(run("B0 51 03 00 20 " + d32), "6A 86");
}

TEST_F(TokenCommandsTest, EraseReturnsTheTokenToBlank) {
    personalise();
    loginUser();
    ASSERT_EQ(run("B0 50 00 00"), "90 00");
    ASSERT_EQ(run("B0 A4 08 00 00"), "90 00");
    EXPECT_EQ(run("B0 63 00 00 00"), "69 82");
    ASSERT_EQ(authenticate(2, kIssuerKey), "90 00");
    ASSERT_EQ(run("B0 A4 08 00 11 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00"), "90 00");
    // Erasure under secure messaging: the answer comes under the key of the
    // session that the erasure ended.
    openSecureMessaging();
    Bytes erased = send(hex("B4 63 00 00 00"));
    EXPECT_EQ(plainAnswer(erased), "90 00");
    EXPECT_EQ(erased.size(), 10u);
    TokenState blank;
    blank.serial = saved.serial;
    blank.deviceId = saved.deviceId;
    blank.version = saved.version;
    blank.generation = saved.generation;
    EXPECT_EQ(saved, blank);
    EXPECT_TRUE(cos->session().verifiedPins.empty());
    EXPECT_FALSE(cos->session().sessionKey.has_value());
    EXPECT_EQ(runSecure("B4 20 00 01", kUserPin), "69 82");
    EXPECT_EQ(run("B0 A4 08 00 00"), "6A 82");
    // A blank token is personalised again from the start.
    personalise();
    EXPECT_TRUE(saved.mfPresent);
}

TEST_F(TokenCommandsTest, StateSurvivesARestartSecurityStateDoesNot) {
    personalise();
    loginUser();
    ASSERT_EQ(run("B0 50 00 00"), "90 00");
    ASSERT_EQ(runSecure("B4 20 00 02", "31 31 31 31"), "63 C5");
    // A new simulator process: the image, decoded, and a fresh chip OS.
    Bytes image = encodeImage(saved);
    TokenState reloaded;
    ASSERT_EQ(decodeImage(image, reloaded), "");
    EXPECT_EQ(reloaded, saved);
    state = reloaded;
    makeCos();
    EXPECT_FALSE(cos->session().sessionKey.has_value());
    EXPECT_TRUE(cos->session().verifiedPins.empty());
    EXPECT_EQ(run("B0 25 00 02 01"), "05 90 00");
    EXPECT_EQ(runSecure("B4 20 00 01", kUserPin), "69 82");  // no session key
    EXPECT_EQ(run("B0 50 00 00"), "69 82");                  // no verified PIN
    EXPECT_EQ(run("B0 E0 05 03 04 00 00 00 00"), "69 82");   // no issuer authentication
    ASSERT_EQ(run("B0 A4 11 00 00"), "90 00");
    EXPECT_EQ(run("B0 53 01 00 20").size(), (32u + 2) * 3 - 1);
    // The same after a power cycle of a running token.
    loginUser();
    cos->powerCycle();
    EXPECT_EQ(run("B0 50 00 00"), "69 82");
    EXPECT_EQ(run("B4 62 00 00 04"), "69 82");
}

}  // namespace
