// What `kvtoken-sim create --personalised` hands out, read from the image.
#include <cstring>

#include "common/suite_settings.h"
#include "skf_fixture.h"
#include "token_sim/state.h"

namespace skftest {
namespace {

class PersonalisedImage : public TokenFixture {};

// Copies the stored secret bytes into a string so they can be compared with the suite's PIN texts.
std::string Text(const kv::sim::SecretBytes& b) { return std::string(b.begin(), b.end()); }

TEST_F(PersonalisedImage, BothModesCarryTheSuiteValues) {
    ASSERT_NO_FATAL_FAILURE(Start({{"IMGONE", Mode::One}, {"IMGMULTI", Mode::Multi}}));
    const SuiteSettings& s = SuiteSettings_Get();
    struct Case {
        const char* serial;
        kv::sim::AppMode mode;
        std::string userPin;
    } cases[] = {{"IMGONE", kv::sim::AppMode::One, s.factoryUserPin},
                 {"IMGMULTI", kv::sim::AppMode::Multi, s.multiAppTokenPin}};
    for (const auto& c : cases) {
        kv::sim::TokenState t;
        // An empty message from loadImage means the image file was read into t.
        ASSERT_EQ(kv::sim::loadImage(sim().imagePath(c.serial), t), "") << c.serial;
        EXPECT_EQ(t.serial, c.serial);
        EXPECT_EQ(t.mode, c.mode);
        // PIN 1 holds the user PIN and PIN 2 the administrator PIN. A multi-application token is
        // issued with the suite's multi-application PIN as its user PIN.
        ASSERT_TRUE(t.pins.count(1) && t.pins.count(2)) << c.serial;
        EXPECT_EQ(Text(t.pins[1].value), c.userPin) << c.serial;
        EXPECT_EQ(Text(t.pins[2].value), s.factorySoPin) << c.serial;
        EXPECT_EQ(t.pins[1].triesLeft, 6);
        EXPECT_EQ(t.label(), "Key Device");
        const kv::sim::TokenFile* index = t.file(0x05, 0x09);
        ASSERT_NE(index, nullptr);
        // Offsets into the index file's data: the application block starts at 0x0980, and the 16
        // bytes checked in multi mode start at 0x08F0.
        const uint8_t* block = index->data.data() + 0x0980;
        const uint8_t* sealed = index->data.data() + 0x08F0;
        if (c.mode == kv::sim::AppMode::Multi) {
            const uint8_t header[] = {0x01, 0x28, 0x7A, 0x08, 0x08, 0x08, 'G', ' ', 0x00};
            EXPECT_EQ(std::memcmp(block, header, sizeof header), 0);
            EXPECT_EQ(block[9], 4);
            EXPECT_EQ(block[18], 8);
            EXPECT_EQ(block[27], 8);
            for (int i = 0; i < 16; ++i) EXPECT_EQ(sealed[i], 0x53);
            for (int i = 10; i < 18; ++i) EXPECT_EQ(block[i], 0);  // no application yet
        } else {
            // A one-application image leaves the block blank. Only the first 32 bytes being all
            // equal is checked, whatever their value.
            for (int i = 0; i < 32; ++i) EXPECT_EQ(block[i], block[0]);  // blank: one application
        }
    }
}

}  // namespace
}  // namespace skftest
