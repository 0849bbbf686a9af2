// Device authentication, its key and the random challenge, on tokens of
// both modes.
#include "skf_fixture.h"

namespace skftest {
namespace {

class DevAuthTest : public TokenFixture {};

std::array<uint8_t, 16> Key(uint8_t fill) {
    std::array<uint8_t, 16> k{};
    k.fill(fill);
    return k;
}

TEST_F(DevAuthTest, KeysEachModeAccepts) {
    ASSERT_NO_FATAL_FAILURE(Start({{"DAONE", Mode::One}, {"DAMULTI", Mode::Multi}}));
    struct Case {
        const char* serial;
        std::array<uint8_t, 16> key;
        ULONG expect;
    } cases[] = {
        {"DAONE", FactoryKey(), SAR_OK},   {"DAONE", Key(0), SAR_OK},
        {"DAONE", IssueKey(), SAR_FAIL},   {"DAONE", Key(0x11), SAR_FAIL},
        {"DAMULTI", FactoryKey(), SAR_OK}, {"DAMULTI", IssueKey(), SAR_OK},
        {"DAMULTI", Key(0), SAR_FAIL},     {"DAMULTI", Key(0x11), SAR_FAIL},
    };
    for (const auto& c : cases) {
        DEVHANDLE dev = Connect(c.serial);
        EXPECT_EQ(Authenticate(dev, c.key), c.expect) << c.serial << " key byte " << int(c.key[0]);
    }
}

TEST_F(DevAuthTest, EachChallengeIsAnsweredOnce) {
    ASSERT_NO_FATAL_FAILURE(Start({{"DAREPLAY", Mode::Multi}}));
    DEVHANDLE dev = Connect("DAREPLAY");
    std::array<uint8_t, 16> zeroAnswer = Answer({}, FactoryKey());
    // No challenge drawn since the connect: even the answer to a zero challenge is refused.
    EXPECT_EQ(skf().SKF_DevAuth(dev, zeroAnswer.data(), 16), SAR_FAIL);

    std::array<uint8_t, 8> challenge{};
    ASSERT_EQ(skf().SKF_GenRandom(dev, challenge.data(), 8), SAR_OK);
    // Random draws of other lengths leave the challenge as it is.
    uint8_t other[1000];
    ASSERT_EQ(skf().SKF_GenRandom(dev, other, sizeof other), SAR_OK);
    auto answer = Answer(challenge, FactoryKey());
    EXPECT_EQ(skf().SKF_DevAuth(dev, answer.data(), 16), SAR_OK);
    // Replayed: refused, and the handle is no longer authenticated.
    EXPECT_EQ(skf().SKF_DevAuth(dev, answer.data(), 16), SAR_FAIL);
    BYTE key[16] = {1};
    EXPECT_EQ(skf().SKF_ChangeDevAuthKey(dev, key, 16), SAR_FAIL);
    // A malformed answer uses up the challenge too.
    ASSERT_EQ(skf().SKF_GenRandom(dev, challenge.data(), 8), SAR_OK);
    answer = Answer(challenge, FactoryKey());
    EXPECT_EQ(skf().SKF_DevAuth(dev, answer.data(), 15), SAR_INVALIDHANDLEERR);
    EXPECT_EQ(skf().SKF_DevAuth(dev, answer.data(), 16), SAR_FAIL);
    // A challenge drawn on another handle does not count for this one.
    DEVHANDLE second = Connect("DAREPLAY");
    ASSERT_EQ(skf().SKF_GenRandom(second, challenge.data(), 8), SAR_OK);
    answer = Answer(challenge, FactoryKey());
    EXPECT_EQ(skf().SKF_DevAuth(dev, answer.data(), 16), SAR_FAIL);
    EXPECT_EQ(skf().SKF_DevAuth(second, answer.data(), 16), SAR_OK);
}

TEST_F(DevAuthTest, ChangedKeyIsTheOnlyKey) {
    ASSERT_NO_FATAL_FAILURE(Start({{"DAKEY", Mode::Multi}, {"DAKEYONE", Mode::One}}));
    DEVHANDLE dev = Connect("DAKEY");
    BYTE newKey[16];
    for (int i = 0; i < 16; ++i) newKey[i] = static_cast<BYTE>(0xA0 + i);
    EXPECT_EQ(skf().SKF_ChangeDevAuthKey(dev, newKey, 16), SAR_FAIL);  // not authenticated
    ASSERT_EQ(Authenticate(dev, FactoryKey()), SAR_OK);
    EXPECT_EQ(skf().SKF_ChangeDevAuthKey(dev, newKey, 15), SAR_INDATAERR);
    ASSERT_EQ(skf().SKF_ChangeDevAuthKey(dev, newKey, 16), SAR_OK);

    DEVHANDLE again = Connect("DAKEY");
    std::array<uint8_t, 16> k{};
    std::copy(newKey, newKey + 16, k.begin());
    EXPECT_EQ(Authenticate(again, FactoryKey()), SAR_FAIL);
    EXPECT_EQ(Authenticate(again, IssueKey()), SAR_FAIL);
    EXPECT_EQ(Authenticate(again, k), SAR_OK);

    // A one-application token keeps no key of its own: the change is not offered.
    DEVHANDLE one = Connect("DAKEYONE");
    ASSERT_EQ(Authenticate(one, FactoryKey()), SAR_OK);
    EXPECT_EQ(skf().SKF_ChangeDevAuthKey(one, newKey, 16), SAR_NOTSUPPORTYETERR);
    EXPECT_EQ(Authenticate(one, FactoryKey()), SAR_OK);
}

TEST_F(DevAuthTest, RandomArguments) {
    ASSERT_NO_FATAL_FAILURE(Start({{"DARAND", Mode::One}}));
    DEVHANDLE dev = Connect("DARAND");
    uint8_t buf[1030] = {};
    EXPECT_EQ(skf().SKF_GenRandom(dev, nullptr, 8), SAR_INVALIDPARAMERR);
    EXPECT_EQ(skf().SKF_GenRandom(dev, buf, 0), SAR_INVALIDPARAMERR);
    EXPECT_EQ(skf().SKF_GenRandom(nullptr, buf, 8), SAR_INVALIDHANDLEERR);
    ASSERT_EQ(skf().SKF_GenRandom(dev, buf, sizeof buf), SAR_OK);
    // The pieces beyond the first 512 bytes are filled as well.
    int zeros = 0;
    for (size_t i = 1000; i < sizeof buf; ++i) zeros += buf[i] == 0;
    EXPECT_LT(zeros, 10);
}

}  // namespace
}  // namespace skftest
