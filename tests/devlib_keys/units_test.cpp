// Units of the key objects compiled into the test: the padding objects, the
// display-text reader and the confirmation runner.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "KV_HD_Ulvar7/keyobj/keyobj_internal.h"
#include "platform/waits.h"
#include "step_ticks.h"

using namespace ukkeys;
using Bytes = std::vector<uint8_t>;

namespace {

// ---- padding ----

TEST(PadObj, Pkcs5EncryptKeepsTheTailAndPadsAtFinal) {
    // With a 16-byte block, 20 input bytes give one whole block from Update and 4 held bytes;
    // Final then appends 16 - 4 = 12 padding bytes, each 0x0C, after the 4 held bytes.
    CPKCS5PadObj p;
    p.Reset(kDirEncrypt, 16);
    Bytes in(20, 0xAB), out(64);
    uint32_t n = static_cast<uint32_t>(out.size());
    // When encrypting, GetOutLen counts only whole blocks: 20 bytes give 16, and the 4 left over
    // wait for Final.
    EXPECT_EQ(p.GetOutLen(20), 16u);
    ASSERT_EQ(p.Update(in.data(), 20, out.data(), &n), 0u);
    EXPECT_EQ(n, 16u);
    EXPECT_EQ(p.Held(), 4u);
    EXPECT_EQ(p.FinalLen(), 16u);
    ASSERT_EQ(p.Final(out.data(), &n), 0u);
    ASSERT_EQ(n, 16u);
    EXPECT_EQ(Bytes(out.begin(), out.begin() + 4), Bytes(4, 0xAB));
    EXPECT_EQ(Bytes(out.begin() + 4, out.begin() + 16), Bytes(12, 0x0C));

    // Input that is an exact multiple of the block is all emitted by Update, so Final emits one
    // full block of padding, 16 bytes of 0x10.
    p.Reset(kDirEncrypt, 16);
    Bytes in32(32, 1);
    n = 64;
    ASSERT_EQ(p.Update(in32.data(), 32, out.data(), &n), 0u);
    EXPECT_EQ(n, 32u);
    ASSERT_EQ(p.Final(out.data(), &n), 0u);
    EXPECT_EQ(Bytes(out.begin(), out.begin() + n), Bytes(16, 0x10));
}

// When decrypting, the last whole block is held back, because only Final's caller knows it carries
// the padding: GetOutLen(16) is 0, and 32 bytes emit only the first 16.
TEST(PadObj, Pkcs5DecryptKeepsTheLastBlockForUnpad) {
    CPKCS5PadObj p;
    p.Reset(kDirDecrypt, 16);
    EXPECT_EQ(p.GetOutLen(16), 0u);
    EXPECT_EQ(p.GetOutLen(0), 0u);
    Bytes in(32), out(64);
    for (size_t i = 0; i < in.size(); ++i) in[i] = static_cast<uint8_t>(i);
    uint32_t n = 64;
    ASSERT_EQ(p.Update(in.data(), 32, out.data(), &n), 0u);
    EXPECT_EQ(n, 16u);
    EXPECT_EQ(Bytes(out.begin(), out.begin() + 16), Bytes(in.begin(), in.begin() + 16));
    // Final returns the held block unchanged; removing the padding is left to a separate Unpad
    // call.
    ASSERT_EQ(p.Final(out.data(), &n), 0u);
    EXPECT_EQ(Bytes(out.begin(), out.begin() + n), Bytes(in.begin() + 16, in.end()));

    Bytes block(16, 0x11);
    n = 16;
    // A padding length of 0x11 (17) is larger than the 16-byte block, so it is refused.
    EXPECT_EQ(p.Unpad(block.data(), 16, out.data(), &n), kPadError);
    block.assign(16, 0x04);
    n = 16;
    // A last byte of 0x04 strips 4 bytes: 16 - 4 = 12 remain.
    ASSERT_EQ(p.Unpad(block.data(), 16, out.data(), &n), 0u);
    EXPECT_EQ(n, 12u);
    // Padding bytes that do not all carry the length, and a zero length, are
    // refused rather than giving a wrong plain text.
    block[13] = 0x05;
    n = 16;
    EXPECT_EQ(p.Unpad(block.data(), 16, out.data(), &n), kPadError);
    block.assign(16, 0x00);
    n = 16;
    EXPECT_EQ(p.Unpad(block.data(), 16, out.data(), &n), kPadError);

    // Pieces of a block length that add up to one block are all kept.
    p.Reset(kDirDecrypt, 16);
    n = 64;
    // Two 8-byte pieces are held, not emitted, until more input shows which block is the last.
    ASSERT_EQ(p.Update(in.data(), 8, out.data(), &n), 0u);
    EXPECT_EQ(n, 0u);
    n = 64;
    ASSERT_EQ(p.Update(in.data() + 8, 8, out.data(), &n), 0u);
    EXPECT_EQ(n, 0u);
    EXPECT_EQ(p.Held(), 16u);
}

TEST(PadObj, NoPaddingEmitsWholeBlocksAndTheRestAtFinal) {
    CNoPadObj p;
    p.Reset(kDirEncrypt, 8);
    Bytes in(12, 7), out(64);
    uint32_t n = 64;
    // Without padding, 12 bytes with an 8-byte block give 8 from Update; Final passes the other 4
    // bytes through unchanged.
    EXPECT_EQ(p.GetOutLen(12), 8u);
    ASSERT_EQ(p.Update(in.data(), 12, out.data(), &n), 0u);
    EXPECT_EQ(n, 8u);
    EXPECT_EQ(p.FinalLen(), 4u);
    ASSERT_EQ(p.Final(out.data(), &n), 0u);
    EXPECT_EQ(n, 4u);
}

TEST(PadObj, ShortOutputBufferIsRefusedAndNothingChanges) {
    // The same check runs for the objects from MakePadObj(1) and MakePadObj(2); MakePadObj(3)
    // gives no object.
    for (int pkcs = 0; pkcs < 2; ++pkcs) {
        std::unique_ptr<CPadObj> p = MakePadObj(pkcs ? 2 : 1);
        p->Reset(kDirEncrypt, 16);
        Bytes in(20, 1), out(64);
        // A capacity of 35 bytes is refused even though Update would emit only 16. The check wants
        // room for the input plus one block (20 + 16 = 36), and nothing may be held after the
        // refusal.
        uint32_t n = 20 + 16 - 1;
        EXPECT_EQ(p->Update(in.data(), 20, out.data(), &n), kPadError);
        EXPECT_EQ(p->Held(), 0u);
    }
    EXPECT_EQ(MakePadObj(3), nullptr);
}

// ---- display text ----

std::u16string Shown(const std::string& xml, uint32_t* rc, uint32_t room = 0) {
    // Unless room is given, the buffer gets one char16_t per input byte plus one.
    std::vector<char16_t> out(room ? room : xml.size() + 1);
    uint32_t len = 0;
    *rc = uk_GetDisStr(reinterpret_cast<const uint8_t*>(xml.data()),
                       static_cast<uint32_t>(xml.size()), out.data(),
                       static_cast<uint32_t>(out.size()), &len);
    // The result is built from the length reported back, whatever rc is, so a call that writes no
    // length returns an empty string.
    return std::u16string(out.data(), len);
}

// Each child element of the first D becomes one line ending in CRLF. Text directly inside D is a
// line too, including whitespace between children. The text of nested elements is joined, elements
// outside D and any second D are skipped, and an empty D gives nothing.
TEST(DisplayText, ChildrenOfDOneLineEach) {
    struct Case {
        const char* xml;
        const char16_t* shown;
    } cases[] = {
        {"<T><D><a>Payee: X</a><b>Amount: 10</b></D></T>", u"Payee: X\r\nAmount: 10\r\n"},
        {"<t><d><x>1</x></d></t>", u"1\r\n"},
        {"<T><D>hello</D></T>", u"hello\r\n"},
        {"<T><D>\n <a>1</a>\n</D></T>", u"\n \r\n1\r\n\n\r\n"},
        {"<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<!-- m --><p:T xmlns:p=\"urn:x\"><p:D><a "
         "k='v'>x&amp;y&#x4E2D;&#65;</a>"
         "<b><![CDATA[<raw>]]></b><!-- not shown --></p:D></p:T>\n",
         u"x&y\u4E2DA\r\n<raw>\r\n"},
        {"<T><Other>skip</Other><D><a>in <i>nested</i> text</a></D><D><a>second D</a></D></T>",
         u"in nested text\r\n"},
        {"<T><D>\xE4\xB8\xAD\xE6\x96\x87</D></T>", u"\u4E2D\u6587\r\n"},
        {"<T><D/></T>", u""},
    };
    for (const Case& c : cases) {
        // rc starts at 9, so a call that never writes its status fails the check.
        uint32_t rc = 9;
        EXPECT_EQ(Shown(c.xml, &rc), std::u16string(c.shown)) << c.xml;
        EXPECT_EQ(rc, 0u) << c.xml;
    }
    uint32_t rc = 9;
    // 22 = "Payee: X" (8) + CRLF (2) + "Amount: 10" (10) + CRLF (2).
    EXPECT_EQ(Shown("<T><D><a>Payee: X</a><b>Amount: 10</b></D></T>", &rc).size(), 22u);
}

TEST(DisplayText, RefusesWhatIsNotTheMessageForm) {
    const char* refused[] = {
        "<T><X>1</X></T>",                                    // no D
        "<R><D>1</D></R>",                                    // no T
        "plain text",                                         // not XML
        "<T><D>1</D>",                                        // unclosed
        "<T><D>1</d></T>",                                    // end tag differs
        "<T><D>1</D></T><T/>",                                // two roots
        "<T><D>1</D></T>trailing",                            // text after the root
        "<!DOCTYPE T [<!ENTITY e \"x\">]><T><D>&e;</D></T>",  // a DTD
        "<T><D>&e;</D></T>",                                  // an unknown entity
        "<T><D>&#0;</D></T>",                                 // a NUL character
        "<T><D>&#xD800;</D></T>",                             // a surrogate
        "<T><D a=\"1\"b=\"2\">1</D></T>",                     // attributes not separated
        "<T><D a=\"<\">1</D></T>",                            // '<' in an attribute
        "<T><D>\xC3\x28</D></T>",                             // malformed UTF-8
        "<T><D>\xC0\xAF</D></T>",                             // overlong UTF-8
        "",
    };
    for (const char* x : refused) {
        // rc starts at 0, so each input must actively report 1.
        uint32_t rc = 0;
        Shown(x, &rc);
        EXPECT_EQ(rc, 1u) << x;
    }
}

TEST(DisplayText, BoundsDepthSizeAndOutput) {
    std::string deep = "<T><D>";
    // Counting T and D, the x sits kMaxXmlDepth + 2 elements deep, which must be refused.
    for (uint32_t i = 0; i < kMaxXmlDepth; ++i) deep += "<e>";
    deep += "x";
    for (uint32_t i = 0; i < kMaxXmlDepth; ++i) deep += "</e>";
    deep += "</D></T>";
    uint32_t rc = 0;
    Shown(deep, &rc);
    EXPECT_EQ(rc, 1u);

    // The text body alone is kMaxDisplayMessage bytes, and the tags push the message past that
    // bound.
    std::string big = "<T><D>" + std::string(kMaxDisplayMessage, 'a') + "</D></T>";
    Shown(big, &rc);
    EXPECT_EQ(rc, 1u);

    // The text stops at the buffer's end and stays terminated.
    EXPECT_EQ(Shown("<T><D><a>abcdef</a></D></T>", &rc, 4), u"abc");
    EXPECT_EQ(rc, 0u);
}

// ---- confirmation runner ----

TEST(ConfirmTexts, LanguageFollowsTheUserLanguage) {
    // The ids 3076 and 1028 select language 2, 2052 and 4100 select 1, and any other id selects 0,
    // the English texts.
    EXPECT_EQ(ConfirmLanguage(3076), 2);
    EXPECT_EQ(ConfirmLanguage(1028), 2);
    EXPECT_EQ(ConfirmLanguage(2052), 1);
    EXPECT_EQ(ConfirmLanguage(4100), 1);
    EXPECT_EQ(ConfirmLanguage(1033), 0);
    EXPECT_EQ(ConfirmLanguage(1041), 0);
    EXPECT_STREQ(ConfirmTextsFor(2).caption, "UKey 按鍵確認");
    EXPECT_STREQ(ConfirmTextsFor(0).caption, "UKEY Push Button");
    // The user's locale: traditional for zh_TW and zh_HK, simplified for
    // zh_CN and zh_SG, English for everything else.
    struct Case {
        const char* lcAll;
        const char* lang;
        uint32_t id;
        int language;
    } cases[] = {
        {"zh_HK.UTF-8", nullptr, 3076, 2},       {"zh_TW", nullptr, 1028, 2},
        {"zh_CN.GB18030", nullptr, 2052, 1},     {"zh_SG.UTF-8", nullptr, 2052, 1},
        {"zh_MO.UTF-8", nullptr, 1033, 0},       {"zh", nullptr, 1033, 0},
        {"ja_JP.UTF-8", nullptr, 1033, 0},       {"C", nullptr, 1033, 0},
        {nullptr, "zh_TW.UTF-8", 1028, 2},       {"", "zh_CN.UTF-8", 2052, 1},
        {"en_US.UTF-8", "zh_TW.UTF-8", 1033, 0},
    };
    // LC_MESSAGES is cleared so only LC_ALL and LANG decide. A set, non-empty LC_ALL wins over
    // LANG; an unset or empty one falls back to LANG.
    unsetenv("LC_MESSAGES");
    for (const Case& c : cases) {
        if (c.lcAll)
            setenv("LC_ALL", c.lcAll, 1);
        else
            unsetenv("LC_ALL");
        if (c.lang)
            setenv("LANG", c.lang, 1);
        else
            unsetenv("LANG");
        EXPECT_EQ(UserDefaultLangId(), c.id)
            << (c.lcAll ? c.lcAll : "-") << " " << (c.lang ? c.lang : "-");
        EXPECT_EQ(ConfirmLanguage(UserDefaultLangId()), c.language);
    }
    // Both variables are cleared so the locale does not leak into later tests.
    unsetenv("LC_ALL");
    unsetenv("LANG");
}

// A key object whose token dialogue is played by the test.
struct FakeKey : CASymKeyObject {
    // aborts counts AbortConfirm calls; aborted makes the next poll in ConfirmSign answer
    // cancelled.
    std::atomic<int> aborts{0};
    std::atomic<bool> aborted{false};
    uint32_t outcome = 0;  // 0, FF06 or FF07 (the countdown runs out)
    uint32_t GetOutLen(uint32_t) const override { return 0; }
    uint32_t GetAlgID() const override { return 14; }
    uint32_t SetKey(UkTokenContext*, uint32_t, uint32_t, uint32_t, const void*) override {
        return 0;
    }
    uint32_t PubEncrypt(const uint8_t*, uint32_t, uint8_t*, uint32_t*) override { return 0; }
    uint32_t PriDecrypt(const uint8_t*, uint32_t, uint8_t*, uint32_t*) override { return 0; }
    uint32_t Sign(uint32_t, const uint8_t*, uint32_t, uint8_t*, uint32_t*) override { return 0; }
    uint32_t Verify(const uint8_t*, uint32_t, uint8_t*, uint32_t*) override { return 0; }
    const char16_t* GetDisplayText() const override { return u"Payee: X\r\n"; }
    uint32_t AbortConfirm() override {
        ++aborts;
        aborted = true;
        return 0;
    }
    // Outcome 0 or cancelled answers on the first poll. The time-out outcome keeps sleeping 1 ms
    // per poll until the countdown reads 0 or an abort arrives.
    uint32_t ConfirmSign() override {
        // Polls as the token dialogue does until an answer decides.
        while (ConfirmCountdownGet() != 0) {
            if (aborted) return SW_CONFIRM_CANCELLED;
            if (outcome == 0) return 0;
            if (outcome == SW_CONFIRM_CANCELLED) return outcome;
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        return SW_CONFIRM_TIMEOUT;
    }
};

// Keeps the prompt calls in the order they came, and every seconds value passed to Tick.
struct RecordingPrompt : ConfirmPrompt {
    std::vector<std::string> events;
    std::u16string display;
    std::vector<uint32_t> ticks;
    bool cancel = false;
    uint32_t Show(const ConfirmTexts& texts, const char16_t* text) override {
        events.push_back(std::string("show ") + texts.caption);
        display = text;
        return 0;
    }
    void Tick(uint32_t s) override { ticks.push_back(s); }
    void Cancelled() override { events.push_back("cancelled"); }
    void TimedOut() override { events.push_back("timeout"); }
    void Close() override { events.push_back("close"); }
    // When cancel is set, the runner is asked to stop; test CancelInThePrompt expects exactly one
    // AbortConfirm from it.
    bool WantsCancel() override { return cancel; }
};

class ConfirmRunner : public ::testing::Test {
protected:
    void SetUp() override {
        // The countdown's seconds come from the test; the token's answer is
        // shown for 2 ms.
        kv::plat::SetWaitScale(0.001);
        // The C locale fixes the English texts, so the events can expect the "UKEY Push Button"
        // caption.
        setenv("LC_ALL", "C", 1);
        SetConfirmPrompt(&prompt);
    }
    void TearDown() override {
        // The prompt is unregistered before the fixture and its recorder are destroyed.
        SetConfirmPrompt(nullptr);
        kv::plat::ResetWaitScale();
        unsetenv("LC_ALL");
    }
    RecordingPrompt prompt;
    // Only CountdownRunsOutThroughEverySecond calls Step; the other tests never step, so no second
    // passes in them.
    devlib_keys_test::StepTicks ticks;
};

TEST_F(ConfirmRunner, ConfirmedClosesAtOnce) {
    // No second passes: the countdown, waiting for its next one, ends with
    // the token's answer.
    FakeKey key;
    // The key answers 0 on its first poll, so the prompt is shown and closed with no second
    // passing. Every Tick is the starting 60, and the countdown is left at 0.
    EXPECT_EQ(RunConfirmDialog(&key), 0u);
    EXPECT_EQ(prompt.events, (std::vector<std::string>{"show UKEY Push Button", "close"}));
    EXPECT_EQ(prompt.display, u"Payee: X\r\n");
    ASSERT_FALSE(prompt.ticks.empty());
    EXPECT_EQ(prompt.ticks.front(), 60u);
    EXPECT_EQ(prompt.ticks.back(), 60u);
    EXPECT_EQ(ConfirmCountdownGet(), 0u);
}

TEST_F(ConfirmRunner, RefusedOnTheTokenShowsTheCancelledText) {
    FakeKey key;
    key.outcome = SW_CONFIRM_CANCELLED;
    // A refusal on the token still returns 0 from the runner; only the prompt's events show the
    // cancel.
    EXPECT_EQ(RunConfirmDialog(&key), 0u);
    EXPECT_EQ(prompt.events,
              (std::vector<std::string>{"show UKEY Push Button", "cancelled", "close"}));
}

TEST_F(ConfirmRunner, CountdownRunsOutThroughEverySecond) {
    FakeKey key;
    key.outcome = SW_CONFIRM_TIMEOUT;
    uint32_t rc = ~0u;
    // The runner blocks inside ConfirmSign until the countdown reads 0, and only this thread's
    // Step calls move it, so it must run elsewhere.
    std::thread signing([&] { rc = RunConfirmDialog(&key); });
    // Second by second, each one counted before the next passes: 60 is
    // shown at once, 1 after 59 seconds, then the value is 0.
    for (uint32_t second = 1; second < kConfirmSeconds; ++second) {
        ticks.Step();
        EXPECT_EQ(ConfirmCountdownGet(), kConfirmSeconds - 1 - second);
    }
    signing.join();
    EXPECT_EQ(rc, 0u);
    EXPECT_EQ(prompt.events,
              (std::vector<std::string>{"show UKEY Push Button", "timeout", "close"}));
    // 60 when the prompt is shown, then 60, 59, ... 1 from the countdown:
    // every second, the last one before the time-out.
    std::vector<uint32_t> shown = {kConfirmSeconds};
    // Gives {60, 60, 59, ..., 1}, 61 values in all. The loop stops once s drops to 0, because the
    // test is made before each push.
    for (uint32_t s = kConfirmSeconds; s >= 1; --s) shown.push_back(s);
    EXPECT_EQ(prompt.ticks, shown);
}

TEST_F(ConfirmRunner, CancelInThePromptAbortsOnceAndTheTokenAnswerDecides) {
    FakeKey key;
    // No Step is ever called, so the key would poll forever. Only the prompt's cancel, through
    // AbortConfirm, ends it with the cancelled answer, even though the prompt keeps asking to
    // cancel.
    key.outcome = SW_CONFIRM_TIMEOUT;  // no second passes: only the cancel ends it
    prompt.cancel = true;
    EXPECT_EQ(RunConfirmDialog(&key), 0u);
    EXPECT_EQ(key.aborts.load(), 1);
    EXPECT_EQ(prompt.events,
              (std::vector<std::string>{"show UKEY Push Button", "cancelled", "close"}));
}

}  // namespace
