// The push-button confirmation driven through the control socket of a
// served token, with the signing commands sent over its HID interface.
#include <gtest/gtest.h>

#include <cstring>

#include "client.h"
#include "common/crypto/sm3.h"
#include "common/pk/sm2.h"
#include "sim_process.h"
#include "token_sim/state.h"

using namespace kv::sim;
using namespace kv::sim::test;

namespace {

// Names both the image file and the HID socket "<tokenDir>/SIMCONF1.hid".
constexpr const char* kSerial = "SIMCONF1";

class ConfirmSocketTest : public ::testing::Test {
protected:
    void SetUp() override {
        // A token whose SM2 key file 12 00 may be used without a PIN.
        TokenState s;
        s.serial = kSerial;
        s.version = {0x03, 0x01, 0x80, 0x00};
        s.mfPresent = true;
        // A fresh key pair each run: the private part goes into the image, and the public part
        // checks the signature.
        ASSERT_EQ(SM2_GenKey(&sk, &pk), 0u);
        TokenFile f;
        f.type = kTypeSm2Private;
        f.index = 0;
        f.access = {0x00, 0xFF, 0x00, 0x00};
        f.parts['d'].assign(sk.d, sk.d + 32);
        s.files[TokenState::fid(kTypeSm2Private, 0)] = f;
        // The image is written before serve so the simulator loads it.
        ASSERT_EQ(saveImage(sim.imagePath(kSerial), s), "");
        ASSERT_EQ(sim.serve({kSerial}), "");
        conn = std::make_unique<Conn>(sim.tokenDir() + "/" + kSerial + ".hid");
        ASSERT_TRUE(conn->ok());
    }
    std::string run(const std::string& apdu) {
        auto a = hidExchange(*conn, hex(apdu));
        // A failed exchange becomes "no answer", so it shows as a mismatch.
        return a ? hexText(*a) : "no answer";
    }
    Bytes runBytes(const Bytes& apdu) {
        auto a = hidExchange(*conn, apdu);
        return a ? *a : Bytes();
    }
    // Select the key, send the message, finish: the token waits for its button.
    void startConfirmation(const Bytes& m) {
        ASSERT_EQ(run("B0 A4 12 00 00"), "90 00");
        // The 16-byte identity sent here must equal id in verifies, because Z is computed from it.
        ASSERT_EQ(run("B0 59 00 00 10 31 32 33 34 35 36 37 38 31 32 33 34 35 36 37 38"), "90 00");
        // The length is a single byte, so a message can hold at most 255 bytes.
        Bytes piece = {0xB0, 0x59, 0x01, 0x00, uint8_t(m.size())};
        ASSERT_EQ(hexText(runBytes(cat(piece, m))), "90 00");
        ASSERT_EQ(run("B0 59 02 00 00"), "90 00");
    }
    bool verifies(const Bytes& m, const Bytes& rs) {
        const uint8_t id[] = "1234567812345678";
        uint8_t z[32], e[32];
        // e = SM3(Z || m), and rs is r followed by s, 32 bytes each.
        SM2_GetZ(&pk, id, 16, z);
        Bytes ze = cat(Bytes(z, z + 32), m);
        sm3_digest(ze.data(), ze.size(), e);
        return rs.size() == 64 && SM2_Verify(&pk, e, rs.data()) == 0;
    }

    SimProcess sim;
    Sm2PrivateKey sk{};
    Sm2PublicKey pk{};
    std::unique_ptr<Conn> conn;
};

TEST_F(ConfirmSocketTest, PressRefuseRestartAndDisplay) {
    const Bytes m = {'<', 'T', '>', '<', 'D', '>', 'p', 'a', 'y', ' ',
                     '1', '0', '<', '/', 'D', '>', '<', '/', 'T', '>'};
    EXPECT_EQ(sim.control(kSerial, "display"), "ok state=idle queued=0 bytes=0 text=");
    startConfirmation(m);
    EXPECT_EQ(sim.control(kSerial, "display"),
              "ok state=waiting queued=0 bytes=20 text=<T><D>pay 10</D></T>");
    // Until the button is pressed the read answers FF 05. After "restart 3" one read answers FF
    // 13, and then FF 05 returns.
    EXPECT_EQ(run("B0 59 03 00 20"), "FF 05");
    EXPECT_EQ(sim.control(kSerial, "restart 3"), "ok");
    EXPECT_EQ(run("B0 59 03 00 20"), "FF 13");
    EXPECT_EQ(run("B0 59 03 00 20"), "FF 05");
    EXPECT_EQ(sim.control(kSerial, "press"), "ok");
    // P2 00 and P2 01 each return 32 bytes plus the status word, and they are joined as r||s.
    Bytes r = runBytes(hex("B0 59 03 00 20"));
    ASSERT_EQ(r.size(), 34u);
    Bytes s = runBytes(hex("B0 59 03 01 20"));
    ASSERT_EQ(s.size(), 34u);
    EXPECT_TRUE(verifies(m, cat(Bytes(r.begin(), r.end() - 2), Bytes(s.begin(), s.end() - 2))));
    // After signing, the display shows signed with no text.
    EXPECT_EQ(sim.control(kSerial, "display"), "ok state=signed queued=0 bytes=0 text=");

    startConfirmation(m);
    EXPECT_EQ(sim.control(kSerial, "refuse"), "ok");
    // A refused confirmation answers FF 06.
    EXPECT_EQ(run("B0 59 03 00 20"), "FF 06");

    // Unattended modes for demonstrations; bad arguments are refused.
    EXPECT_EQ(sim.control(kSerial, "button auto-press"), "ok");
    startConfirmation(m);
    EXPECT_EQ(runBytes(hex("B0 59 03 00 20")).size(), 34u);
    EXPECT_EQ(sim.control(kSerial, "button auto-refuse"), "ok");
    startConfirmation(m);
    EXPECT_EQ(run("B0 59 03 00 20"), "FF 06");
    EXPECT_EQ(sim.control(kSerial, "button manual"), "ok");
    EXPECT_EQ(sim.control(kSerial, "button sometimes"), "err button manual|auto-press|auto-refuse");
    EXPECT_EQ(sim.control(kSerial, "restart 4"), "err restart [1|2|3]");

    // A power-cycle forgets queued presses and the running confirmation.
    EXPECT_EQ(sim.control(kSerial, "press"), "ok");
    // A press with no confirmation pending is queued. The power-cycle drops it, so the next
    // confirmation still waits (FF 05).
    EXPECT_EQ(sim.control(kSerial, "display"), "ok state=idle queued=1 bytes=0 text=");
    EXPECT_EQ(sim.control(kSerial, "power-cycle"), "ok");
    startConfirmation(m);
    EXPECT_EQ(run("B0 59 03 00 20"), "FF 05");
}

}  // namespace
