// Fixture for the chip operating system's command tests: an in-process
// token with a fixed random source, the host's side of external
// authentication and secure messaging, and the personalisation that
// InitTokenFile leaves on a token.
#pragma once

#include <gtest/gtest.h>

#include <cstdio>
#include <deque>
#include <memory>

#include "client.h"
#include "token_sim/cos.h"

namespace kv::sim::test {

inline constexpr const char* kIssuerKey = "A1A2A3A4A5A6A7A8B1B2B3B4B5B6B7B8";     // key 2
inline constexpr const char* kSecondKey = "C1C2C3C4C5C6C7C8D1D2D3D4D5D6D7D8";     // key 1
inline constexpr const char* kTransportKey = "00112233445566778899AABBCCDDEEFF";  // key 3
inline constexpr const char* kUserPin = "39 30 37 31 34 32";                      // "907142"
inline constexpr const char* kSoPin = "34 30 35 39 36 31 37 33";                  // "40596173"

class TokenCommandsTest : public ::testing::Test {
protected:
    TokenCommandsTest() { makeCos(); }

    void makeCos() {
        cos = std::make_unique<ChipOs>(
            state,
            [this](const TokenState& s) {
                ++saves;
                saved = s;
                return failSave ? std::string("disk full") : std::string();
            },
            [this] {
                ++checks;
                return failSave ? std::string("disk full") : std::string();
            });
        cos->setRandomSourceForTest([this](uint8_t* p, size_t n) {
            for (size_t i = 0; i < n; ++i) {
                if (fixedRandom.empty()) {
                    p[i] = uint8_t(0x5A + i);
                } else {
                    p[i] = fixedRandom.front();
                    fixedRandom.pop_front();
                }
            }
        });
        state.serial = "COS123";
        state.deviceId = {0xD0, 1, 2, 3, 4, 5, 6, 7};
    }

    Bytes send(const Bytes& apdu) { return cos->process(apdu.data(), apdu.size()); }
    std::string run(const std::string& apdu) { return hexText(send(hex(apdu))); }
    static uint16_t statusOf(const Bytes& answer) {
        return answer.size() < 2 ? 0 : uint16_t(answer[answer.size() - 2] << 8 | answer.back());
    }

    // External authentication with a key known to the test.
    std::string authenticate(uint8_t keyId, const char* key) {
        Bytes ch = send(hex("B0 84 00 00 08"));
        EXPECT_EQ(ch.size(), 10u);
        Bytes crypt = ede2(hex(key), Bytes(ch.begin(), ch.begin() + 8), true);
        return hexText(send(cat({0xB0, 0x82, 0x00, keyId, 0x08}, crypt)));
    }
    // External authentication with the transport key and the session key.
    void openSecureMessaging(const char* key = kTransportKey) {
        ASSERT_EQ(authenticate(3, key), "90 00");
        Bytes a = send(hex("B0 91 00 00 10"));
        ASSERT_EQ(a.size(), 18u);
        ASSERT_EQ(statusOf(a), 0x9000);
        sessionKey = ede2(hex(key), Bytes(a.begin(), a.begin() + 16), false);
    }
    // [B4 INS P1 P2 n E([d][data][80 00..])], as the host wraps a command.
    Bytes wrap(const std::string& header, const Bytes& data) const {
        return kv::sim::test::secureCommand(sessionKey, header, data);
    }
    std::string runSecure(const std::string& header, const std::string& data) {
        return hexText(send(wrap(header, hex(data))));
    }
    // Deciphers the answer of a 5-byte class-B4 command into plain data + SW.
    std::string plainAnswer(const Bytes& answer) {
        if (answer.size() < 10) return hexText(answer);
        Bytes body(answer.begin(), answer.end() - 2);
        Bytes p = ede2(sessionKey, body, false);
        size_t n = p[0];
        EXPECT_LE(n + 1, p.size());
        return hexText(cat(Bytes(p.begin() + 1, p.begin() + 1 + long(n)),
                           Bytes(answer.end() - 2, answer.end())));
    }

    // What InitTokenFile leaves: MF, keys 2, 1, 3, both PINs (6 tries), the
    // index file, key files 0..1, certificate 05 00, data-object file 07 00.
    void personalise() {
        ASSERT_EQ(run("B0 E0 08 00 11 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00"),
                  "90 00");
        ASSERT_EQ(run("B0 A4 08 00 11 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00"),
                  "90 00");
        ASSERT_EQ(run(std::string("B0 E0 06 02 17 00 00 00 00 01 FF 00 ") + kIssuerKey), "90 00");
        ASSERT_EQ(authenticate(2, kIssuerKey), "90 00");
        ASSERT_EQ(run(std::string("B0 E0 06 01 17 00 00 00 00 01 FF 00 ") + kSecondKey), "90 00");
        ASSERT_EQ(run(std::string("B0 E0 06 03 17 00 00 00 00 03 FF 00 ") + kTransportKey),
                  "90 00");
        openSecureMessaging();
        ASSERT_EQ(run(std::string("B0 E0 01 01 0D 00 FF 01 00 02 06 01 ") + kUserPin), "90 00");
        ASSERT_EQ(run(std::string("B0 E0 01 02 0F 00 FF 02 00 03 06 02 ") + kSoPin), "90 00");
        ASSERT_EQ(run("B0 E0 05 09 04 00 00 00 00"), "90 00");
        for (int i = 0; i < 2; ++i) {
            char idx[4];
            std::snprintf(idx, sizeof idx, "%02X", i);
            ASSERT_EQ(run(std::string("B0 E0 03 ") + idx + " 04 00 FF 01 01"), "90 00");
            ASSERT_EQ(run(std::string("B0 E0 02 ") + idx + " 04 00 00 00 00"), "90 00");
            ASSERT_EQ(run(std::string("B0 E0 12 ") + idx + " 04 00 FF 01 01"), "90 00");
            ASSERT_EQ(run(std::string("B0 E0 11 ") + idx + " 04 00 00 00 00"), "90 00");
        }
        ASSERT_EQ(run("B0 E0 05 00 04 00 00 00 00"), "90 00");
        ASSERT_EQ(run("B0 E0 07 00 04 00 00 01 00"), "90 00");
        // A fresh power-up: nothing of the issuer session is left.
        cos->powerCycle();
        sessionKey.clear();
    }
    void loginUser() {
        openSecureMessaging();
        ASSERT_EQ(runSecure("B4 20 00 01", kUserPin), "90 00");
    }

    TokenState state;
    int saves = 0;
    int checks = 0;  // writability asked without a save
    bool failSave = false;
    TokenState saved;
    std::deque<uint8_t> fixedRandom;
    std::unique_ptr<ChipOs> cos;
    Bytes sessionKey;
};

}  // namespace kv::sim::test
