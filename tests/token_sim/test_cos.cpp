#include <gtest/gtest.h>

#include "client.h"
#include "token_sim/cos.h"

using namespace kv::sim;
using kv::sim::test::hex;
using kv::sim::test::hexText;

namespace {

class ChipOsTest : public ::testing::Test {
protected:
    ChipOsTest()
        : cos(state, [this](const TokenState& s) {
              ++saves;
              saved = s;
              return failSave ? std::string("disk full") : std::string();
          }) {
        state.serial = "COS123";
        state.version = {3, 1, 0x80, 0};
        state.deviceId = {0xD0, 1, 2, 3, 4, 5, 6, 7};
    }
    // Runs a command given as hex text and returns its answer as hex text.
    std::string run(const std::string& apdu) {
        Bytes a = hex(apdu);
        return hexText(cos.process(a.data(), a.size()));
    }
    void makeMfAndFile() {
        ASSERT_EQ(run("B0 E0 08 00 11 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00"),
                  "90 00");
        ASSERT_EQ(run("B0 E0 05 01 04 00 00 00 00"), "90 00");
    }

    TokenState state;
    int saves = 0;
    bool failSave = false;
    TokenState saved;
    ChipOs cos;
};

TEST_F(ChipOsTest, IdentityCommands) {
    struct Case {
        const char* apdu;
        const char* answer;
    } cases[] = {
        // Serial number, zero-padded to Le (48 and 63 bytes are what the host asks).
        {"B0 61 00 00 08", "43 4F 53 31 32 33 00 00 90 00"},
        {"B0 61 00 00 04", "6C 06"},
        {"B0 61 01 00 08", "6A 86"},
        {"B0 62 00 00 04", "03 01 80 00 90 00"},
        {"B0 62 00 00 08", "6C 04"},
        {"B0 93 00 00 08", "D0 01 02 03 04 05 06 07 90 00"},
        {"B0 93 00 00 04", "6C 08"},
        // Unknown instruction and class; malformed commands.
        {"B0 98 00 00 00", "6D 00"},
        {"00 61 00 00 30", "6E 00"},
        {"B0 61 00", "67 00"},
        {"B0 E0 05 00 05 00 00", "67 00"},
        // Secure messaging without an established session key.
        {"B4 33 00 00 02 01 02", "69 82"},
    };
    for (const auto& c : cases) EXPECT_EQ(run(c.apdu), c.answer) << c.apdu;
    EXPECT_EQ(hexText(cos.process(hex("B0 61 00 00 30").data(), 5)).size(), (48u + 2) * 3 - 1);
    EXPECT_EQ(saves, 0);
}

TEST_F(ChipOsTest, FileSystemLifecycle) {
    EXPECT_EQ(run("B0 A4 08 00 00"), "6A 82");              // blank token: no MF
    EXPECT_EQ(run("B0 E0 05 01 04 00 00 00 00"), "6A 82");  // files need the MF
    makeMfAndFile();
    EXPECT_EQ(saves, 2);
    EXPECT_EQ(run("B0 E0 05 01 04 00 00 00 00"), "6A 89");
    EXPECT_EQ(run("B0 E0 08 00 01 00"), "6A 89");
    EXPECT_EQ(run("B0 A4 05 02 00"), "6A 82");
    ASSERT_EQ(run("B0 A4 05 01 00"), "90 00");
    EXPECT_EQ(run("B0 33 0F FE 03 AA BB CC"), "6A 84");  // past the 4096-byte end
    EXPECT_EQ(run("B0 33 0F FD 03 AA BB CC"), "90 00");
    EXPECT_EQ(run("B0 36 0F FD 28"), "AA BB CC 90 00");  // short read at the end
    EXPECT_EQ(run("B0 36 10 00 01"), "6A 86");
    EXPECT_EQ(saved.file(kTypeBinary, 1)->data[0x0FFD], 0xAA);
    // Data-object file: 64 KiB, read and written with B0 43 / B0 42.
    ASSERT_EQ(run("B0 E0 07 00 04 00 00 01 00"), "90 00");
    EXPECT_EQ(run("B0 42 78 00 02 01 02"), "90 00");
    EXPECT_EQ(run("B0 43 78 00 02"), "01 02 90 00");
    EXPECT_EQ(run("B0 43 FF FF 02"), "00 90 00");
    // Selecting the MF leaves no data file to read.
    ASSERT_EQ(run("B0 A4 08 00 00"), "90 00");
    EXPECT_EQ(run("B0 36 00 00 08"), "69 86");
    // Erasing returns the token to blank (no issuer key installed yet).
    EXPECT_EQ(run("B0 63 00 00 00"), "90 00");
    EXPECT_FALSE(saved.mfPresent);
    EXPECT_TRUE(saved.files.empty());
    EXPECT_EQ(run("B0 63 00 00 00"), "6A 82");
}

TEST_F(ChipOsTest, PinsAndKeysAreStored) {
    makeMfAndFile();
    // Key files keep parts, no binary data.
    ASSERT_EQ(run("B0 E0 12 00 04 00 FF 01 01"), "90 00");
    EXPECT_EQ(run("B0 36 00 00 08"), "69 86");
    EXPECT_EQ(run("B0 25 00 01 01"), "69 81");
    ASSERT_EQ(run("B0 E0 01 01 0D 00 FF 01 00 02 06 01 39 30 37 31 34 32"), "90 00");
    EXPECT_EQ(run("B0 E0 01 01 0D 00 FF 01 00 02 06 01 39 30 37 31 34 32"), "6A 89");
    EXPECT_EQ(run("B0 E0 01 02 08 00 FF 02 00 03 00 02 31"), "6A 80");  // no tries
    EXPECT_EQ(run("B0 25 00 01 01"), "06 90 00");
    EXPECT_EQ(run("B0 25 01 01 01"), "00 90 00");  // still the default PIN
    EXPECT_EQ(run("B0 25 02 01 01"), "6A 86");
    EXPECT_EQ(Bytes(saved.pins.at(1).value.begin(), saved.pins.at(1).value.end()),
              hex("39 30 37 31 34 32"));
    // Issuer key 2; from then on erasing needs its authentication.
    ASSERT_EQ(
        run("B0 E0 06 02 17 00 00 00 00 01 FF 00 00 11 22 33 44 55 66 77 88 99 AA BB CC DD EE FF"),
        "90 00");
    EXPECT_EQ(saved.keys.at(2).value.size(), 16u);
    EXPECT_EQ(run("B0 63 00 00 00"), "69 82");
    // From then on creating needs the issuer key's authentication too.
    EXPECT_EQ(run("B0 E0 12 00 04 00 FF 01 01"), "69 82");
}

TEST_F(ChipOsTest, MultiApplicationIndexFileCarriesTheIssueHeader) {
    state.mode = AppMode::Multi;
    makeMfAndFile();
    ASSERT_EQ(run("B0 E0 05 09 04 00 00 00 00"), "90 00");
    EXPECT_EQ(run("B0 36 09 80 1C"),
              "01 28 7A 08 08 08 47 20 00 04 00 00 00 00 00 00 00 00 08 00 00 00 00 00 00 00 00 08 "
              "90 00");
}

TEST_F(ChipOsTest, FailedSaveUndoesTheCommand) {
    makeMfAndFile();
    ASSERT_EQ(run("B0 A4 05 01 00"), "90 00");
    failSave = true;
    EXPECT_EQ(run("B0 33 00 00 02 01 02"), "65 81");
    failSave = false;
    EXPECT_EQ(run("B0 36 00 00 02"), "00 00 90 00");
    EXPECT_EQ(state.generation, 2u);
}

TEST_F(ChipOsTest, PowerCycleDropsTheSession) {
    makeMfAndFile();
    ASSERT_EQ(run("B0 A4 05 01 00"), "90 00");
    ASSERT_EQ(run("B0 84 00 00 08").size(), 8u * 3 + 5);
    EXPECT_TRUE(cos.session().challenge.has_value());
    cos.powerCycle();
    EXPECT_FALSE(cos.session().challenge.has_value());
    EXPECT_EQ(run("B0 36 00 00 02"), "69 86");
}

}  // namespace
