// The on-token key objects' confirmation dialogue against a scripted token:
// the library's exchange, DeviceMutex and set-up routines are replaced here,
// so the order of the commands, who sends them and when, can be checked.
#include <gtest/gtest.h>

#include <deque>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

#include "KV_HD_Ulvar7/link/internal.h"
#include "KV_HD_Ulvar7/keyobj/keyobj_internal.h"
#include "KV_HD_Ulvar7/trace.h"
#include "platform/waits.h"
#include "step_ticks.h"

namespace ukkeys {
CASymKeyObject* MakeTokenKeyObject(uint32_t algId);
}

namespace {

using Bytes = std::vector<uint8_t>;

// The scripted token. Every command must come from the thread that holds
// the DeviceMutex.
struct ScriptedToken {
    std::recursive_mutex device;
    std::mutex lock;
    std::thread::id owner;
    int depth = 0;
    std::vector<Bytes> commands;
    std::deque<uint16_t> polls;            // answers to the confirmation polls; empty: FF 05
    std::function<uint16_t()> pollAnswer;  // when set, answers every poll instead
    bool challengeEndsWait = true;
    bool refusedPending = false;
    bool signedDone = false;  // pressed: polls fetch the signature
    int sentWithoutMutex = 0;
};
ScriptedToken* g_token = nullptr;
UkTokenContext g_ctx;

}  // namespace

// ---- the library routines the key objects use ----
bool IsLiveToken(const UkTokenContext* h) { return h == &g_ctx; }
bool UseToken(UkTokenContext* h) { return IsLiveToken(h); }
void UnuseToken(UkTokenContext*) {}
uint32_t UK_USB_WaitDevMutex(UkTokenContext*) {
    g_token->device.lock();
    std::lock_guard<std::mutex> g(g_token->lock);
    g_token->owner = std::this_thread::get_id();
    ++g_token->depth;
    return 0;
}
void UK_USB_ReleaseDevMutex(UkTransport*) {
    {
        std::lock_guard<std::mutex> g(g_token->lock);
        if (--g_token->depth == 0) g_token->owner = std::thread::id();
    }
    g_token->device.unlock();
}
uint32_t uk_SelectAPPDF(UkTokenContext*) { return 0; }
uint32_t uk_SelectFid(UkTokenContext*, uint8_t, uint8_t) { return 0; }
uint32_t uk_ExportPublicKey(UkTokenContext*, uint32_t, const UkFid*, UkPubKeyBlob*) {
    return 0x80006A82;
}
uint32_t uk_Transmit(UkTokenContext*, const uint8_t* apdu, uint32_t n, UkAnswer* ans) {
    ScriptedToken& t = *g_token;
    uint16_t sw = 0x9000;
    uint32_t dataLen = 0;
    {
        std::lock_guard<std::mutex> g(t.lock);
        if (t.owner != std::this_thread::get_id()) ++t.sentWithoutMutex;
        t.commands.emplace_back(apdu, apdu + n);
        const bool poll = n == 5 && (apdu[1] == 0x59 || apdu[1] == 0x40) && apdu[2] == 0x03;
        if (apdu[1] == 0x84) {
            dataLen = 8;
            if (t.challengeEndsWait) t.refusedPending = true;
        } else if (poll && t.signedDone) {
            // the signature's parts
        } else if (poll && t.refusedPending) {
            sw = 0xFF06;
        } else if (poll && t.pollAnswer) {
            sw = t.pollAnswer();
            t.signedDone = sw == 0x9000;
        } else if (poll && !t.polls.empty()) {
            sw = t.polls.front();
            t.polls.pop_front();
            t.signedDone = sw == 0x9000;
        } else if (poll && t.polls.empty() && !t.refusedPending) {
            sw = 0xFF05;
        }
        if (sw == 0x9000 && n == 5 && apdu[2] == 0x03) dataLen = apdu[4];
    }
    ans->len = dataLen + 4;
    ans->raw[0] = 0;
    ans->raw[1] = static_cast<uint8_t>(dataLen + 2);
    for (uint32_t i = 0; i < dataLen; ++i) ans->raw[2 + i] = static_cast<uint8_t>(0xA0 + i);
    ans->raw[2 + dataLen] = static_cast<uint8_t>(sw >> 8);
    ans->raw[3 + dataLen] = static_cast<uint8_t>(sw);
    return sw == 0x9000 ? 0 : 0x80000000u | sw;
}
namespace uktrace {
void Debug(const char*) {}
void Write(const char*) {}
void WriteCode(uint32_t) {}
}  // namespace uktrace

namespace {

using namespace ukkeys;

struct CancellingPrompt : ConfirmPrompt {
    std::vector<uint32_t> ticks;  // the seconds shown, in order
    bool cancelAfterFirstTick = false;
    void Tick(uint32_t s) override { ticks.push_back(s); }
    bool WantsCancel() override { return cancelAfterFirstTick && ticks.size() > 1; }
};

class Dialogue : public ::testing::Test {
protected:
    void SetUp() override {
        g_token = &token;
        // Polls of about 1 ms; the countdown's seconds pass only when a test
        // lets them.
        kv::plat::SetWaitScale(0.005);
        SetConfirmPrompt(&prompt);
    }
    void TearDown() override {
        SetConfirmPrompt(nullptr);
        kv::plat::ResetWaitScale();
        g_token = nullptr;
    }
    CASymKeyObject* Key(uint32_t alg, uint32_t keyLen = 0) {
        CASymKeyObject* k = MakeTokenKeyObject(alg);
        UkFid fid{0x12, 3};
        EXPECT_EQ(k->SetKey(&g_ctx, keyLen, kUkUseSign, 2, &fid), 0u);
        const std::string msg = "<T><D><a>Pay</a></D></T>";
        EXPECT_EQ(k->SetSignMessage(reinterpret_cast<const uint8_t*>(msg.data()),
                                    static_cast<uint32_t>(msg.size())),
                  0u);
        return k;
    }
    uint32_t Run(CASymKeyObject* k, Bytes* sig) {
        EXPECT_EQ(RunConfirmDialog(k), 0u);
        sig->assign(256, 0);
        uint32_t n = 0;
        uint32_t rc = k->GetConfirmResult(sig->data(), &n);
        sig->resize(rc == 0 ? n : 0);
        return rc;
    }
    size_t Count(uint8_t ins, uint8_t p1) {
        size_t c = 0;
        for (const Bytes& b : token.commands)
            if (b[1] == ins && b[2] == p1) ++c;
        return c;
    }
    ScriptedToken token;
    CancellingPrompt prompt;
    devlib_keys_test::StepTicks ticks;
};

TEST_F(Dialogue, WaitingThenConfirmedFetchesTheSignature) {
    std::unique_ptr<CASymKeyObject> k(Key(kUkAlgSm2));
    token.polls = {0xFF05, 0xFF05, 0xFF05, 0x9000};
    Bytes sig;
    ASSERT_EQ(Run(k.get(), &sig), 0u);
    EXPECT_EQ(sig.size(), 64u);
    EXPECT_EQ(Count(0x59, 0x03), 4u + 2u);  // four polls, then r and s
    EXPECT_EQ(token.sentWithoutMutex, 0);
}

TEST_F(Dialogue, RestartSetsTheCountdownBack) {
    std::unique_ptr<CASymKeyObject> k(Key(kUkAlgRsa, 256));
    // A second passes at every poll. The token waits until two thirds of the
    // countdown have gone, restarts it, and waits as long again before it is
    // pressed: without the restart the countdown would have ended.
    int phase = 0;
    token.pollAnswer = [this, &phase]() -> uint16_t {
        ticks.Step();
        const uint32_t left = ConfirmCountdownGet();
        const uint32_t third = kConfirmSeconds / 3;
        if (phase == 0 && left <= third) {
            phase = 1;
            return 0xFF12;
        }
        if (phase == 1 && left > third) phase = 2;
        if (phase == 2 && left <= third) return 0x9000;
        return 0xFF05;
    };
    Bytes sig;
    ASSERT_EQ(Run(k.get(), &sig), 0u);
    EXPECT_EQ(sig.size(), 256u);
    EXPECT_EQ(Count(0x40, 0x04), 0u);
    // RSA 2048: bytes 0..127 and 128..255 fetched.
    EXPECT_EQ(token.commands.back(), (Bytes{0xB0, 0x40, 0x03, 0x80, 0x80}));
    // The holder saw the countdown down to 21, then from 60 again.
    std::vector<uint32_t> shown = {kConfirmSeconds};
    for (int round = 0; round < 2; ++round)
        for (uint32_t s = kConfirmSeconds; s > kConfirmSeconds / 3; --s) shown.push_back(s);
    EXPECT_EQ(prompt.ticks, shown);
}

TEST_F(Dialogue, CountdownEndsWithTheCancelCommand) {
    std::unique_ptr<CASymKeyObject> k(Key(kUkAlgSm2));
    // A second passes at every poll; the token keeps waiting.
    token.pollAnswer = [this]() -> uint16_t {
        ticks.Step();
        return 0xFF05;
    };
    Bytes sig;
    EXPECT_EQ(Run(k.get(), &sig), SW_CONFIRM_TIMEOUT);
    EXPECT_EQ(Count(0x59, 0x03), size_t(kConfirmSeconds - 1));
    EXPECT_EQ(token.commands.back(), (Bytes{0xB0, 0x59, 0x04, 0x00}));
    EXPECT_EQ(token.sentWithoutMutex, 0);
}

TEST_F(Dialogue, CancelInThePromptIsSentByTheWorkerBetweenPolls) {
    std::unique_ptr<CASymKeyObject> k(Key(kUkAlgSm2));
    prompt.cancelAfterFirstTick = true;
    Bytes sig;
    EXPECT_EQ(Run(k.get(), &sig), SW_CONFIRM_CANCELLED);
    EXPECT_EQ(Count(0x84, 0x00), 1u);
    // The GET CHALLENGE went out from the thread that held the token, and the
    // next poll found the confirmation ended.
    EXPECT_EQ(token.sentWithoutMutex, 0);
    ASSERT_GE(token.commands.size(), 2u);
    EXPECT_EQ(token.commands[token.commands.size() - 2][1], 0x84);
    EXPECT_EQ(Count(0x59, 0x04), 0u);
}

TEST_F(Dialogue, AbortOutsideAConfirmationTakesTheMutexItself) {
    std::unique_ptr<CASymKeyObject> k(Key(kUkAlgSm2));
    EXPECT_EQ(k->AbortConfirm(), 0u);
    ASSERT_EQ(token.commands.size(), 1u);
    EXPECT_EQ(token.commands[0], (Bytes{0xB0, 0x84, 0x00, 0x00, 0x08}));
    EXPECT_EQ(token.sentWithoutMutex, 0);
}

TEST_F(Dialogue, AbortBeforeTheWorkerStartsEndsTheConfirmationAtItsFirstPoll) {
    std::unique_ptr<CASymKeyObject> k(Key(kUkAlgSm2));
    EXPECT_EQ(k->AbortConfirm(), 0u);
    token.refusedPending = false;  // the token was not waiting yet
    token.commands.clear();
    Bytes sig;
    EXPECT_EQ(Run(k.get(), &sig), SW_CONFIRM_CANCELLED);
    // Start, message, finish, then the abort before the first poll.
    ASSERT_GE(token.commands.size(), 5u);
    EXPECT_EQ(token.commands[3][1], 0x84);
    EXPECT_EQ(token.sentWithoutMutex, 0);
}

}  // namespace
