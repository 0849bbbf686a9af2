// The helper's request reader and answers, read back by the provider's own
// answer reader.
#include <gtest/gtest.h>

#include "BrenvoCSP/prompt/csp_dialogs.h"
#include "BrenvoCSP/dialog/confirm_state.h"
#include "BrenvoCSP/dialog/request.h"
#include "BrenvoCSP/dialog/terminal.h"

using namespace kv::cspdlg;

namespace {

// The common head: version 1, lang 2052 and a hex owner; each case appends a request and its end
// line.
const std::string kHead = "kvcsp-dialog 1\nlang 2052\nowner 0x1a2b\n";

// r may be null when only the verdict matters; a scratch request then takes the result.
bool Parses(const std::string& s, DialogRequest* r = nullptr) {
    DialogRequest tmp;
    return ParseRequest(s.data(), s.size(), r ? r : &tmp);
}

}  // namespace

TEST(Request, WellFormedRequests) {
    DialogRequest r;
    ASSERT_TRUE(Parses(
        kHead + "pin 31\ncaption " + CspHex("Cap") + "\nprompt " + CspHex("Pr") + "\nend\n", &r));
    EXPECT_EQ(r.kind, RequestKind::Pin);
    EXPECT_EQ(r.lang, 2052u);
    EXPECT_EQ(r.owner, 0x1a2bu);
    EXPECT_EQ(r.pinMax, 31u);
    EXPECT_EQ(r.caption, "Cap");
    EXPECT_EQ(r.text, "Pr");
    // The button texts follow lang, so the OK text here is the 2052 one.
    EXPECT_EQ(r.words.ok, "确 定");

    // A request without lang or owner lines is accepted and takes lang 1033.
    ASSERT_TRUE(
        Parses("kvcsp-dialog 1\nmessage " + CspHex("A") + " " + CspHex("B C") + "\nend\n", &r));
    EXPECT_EQ(r.kind, RequestKind::Message);
    EXPECT_EQ(r.lang, 1033u);
    EXPECT_EQ(r.text, "B C");

    // The first entry ends with a space and an empty certificate field, which reads as an empty
    // text; the second label's hex is written out directly and reads back as L2.
    ASSERT_TRUE(Parses(kHead + "device 2\nentry " + CspHex("L1") + " " + CspHex("S1") +
                           " \nentry 4c32 5332 " + CspHex("a\nb") + "\nend\n",
                       &r));
    ASSERT_EQ(r.devices.size(), 2u);
    EXPECT_EQ(r.devices[0].certText, "");
    EXPECT_EQ(r.devices[1].label, "L2");
    EXPECT_EQ(r.devices[1].certText, "a\nb");

    // An application choice with zero entries is well formed.
    ASSERT_TRUE(Parses(kHead + "app 0\nend\n", &r));
    EXPECT_EQ(r.kind, RequestKind::App);
    EXPECT_TRUE(r.apps.empty());
}

TEST(Request, MalformedRequestsAreRefused) {
    // 10000 hex digits, which make 5000 bytes of text, over the bound for one text.
    const std::string hex5000(2 * 5000, 'a');
    // Each case breaks one rule: the version, the termination, the order, a repetition, the hex
    // form, a NUL, a length, an entry count, the owner form, an overflowing number, a double space
    // or an unknown keyword.
    for (const std::string& bad : {
             std::string(""),
             std::string("kvcsp-dialog 2\npin 31\nend\n"),
             kHead + "pin 31\n",     // no end
             kHead + "pin 31\nend",  // unterminated
             kHead + "end\n",        // no request
             kHead + "pin 0\nend\n",
             kHead + "pin 31\npin 31\nend\n",
             kHead + "lang 1033\npin 31\nend\n",  // repeated line
             kHead + "pin 31\ncaption 4\nend\n",  // odd hex
             kHead + "pin 31\ncaption zz\nend\n",
             kHead + "pin 31\ncaption 6100\nend\n",             // NUL in a text
             kHead + "pin 31\ncaption " + hex5000 + "\nend\n",  // too long
             kHead + "caption 41\npin 31\nend\n",               // caption before its request
             kHead + "device 2\nentry 41 42 43\nend\n",         // fewer entries
             kHead + "device 1\nentry 41 42\nend\n",
             kHead + "device 1\nentry 41 42 43\nentry 41 42 43\nend\n",
             kHead + "app 1\nentry 41 42\nend\n",
             kHead + "app 999\nend\n",
             kHead + "message 41\nend\n",
             kHead + "owner 0x1\npin 31\nend\n",
             std::string("kvcsp-dialog 1\nowner 1a\npin 31\nend\n"),
             std::string("kvcsp-dialog 1\nlang 99999999999999999999999\npin 31\nend\n"),
             kHead + "pin  31\nend\n",
             kHead + "frobnicate\npin 31\nend\n",
         })
        EXPECT_FALSE(Parses(bad)) << bad;
}

TEST(Request, AnswersReadBackByTheProvider) {
    CspDialogReply r;
    // Each answer function takes a text and its length: the PIN 12"45 6 is 7 bytes, and its quote
    // and space survive the round trip.
    std::string a = AnswerPin("12\"45 6", 7);
    ASSERT_TRUE(CspDialog_ParseReply(CspDialogKind::Pin, a.data(), a.size(), 0, 31, &r));
    EXPECT_EQ(r.pin.text, "12\"45 6");

    a = AnswerNewApp("Neue App", "123456", 6, "0123456789abcdef", 16);
    CspDialogReply app;
    ASSERT_TRUE(CspDialog_ParseReply(CspDialogKind::App, a.data(), a.size(), 0, 0, &app));
    EXPECT_TRUE(app.isNew);
    EXPECT_EQ(app.name, "Neue App");
    EXPECT_EQ(app.key.text, "0123456789abcdef");

    a = AnswerExistingApp(3, "654321", 6);
    CspDialogReply listed;
    ASSERT_TRUE(CspDialog_ParseReply(CspDialogKind::App, a.data(), a.size(), 4, 0, &listed));
    EXPECT_EQ(listed.index, 3u);

    a = AnswerDevice(1);
    CspDialogReply dev;
    ASSERT_TRUE(CspDialog_ParseReply(CspDialogKind::Device, a.data(), a.size(), 2, 0, &dev));
    EXPECT_EQ(dev.index, 1u);
    a = AnswerCancel();
    ASSERT_TRUE(CspDialog_ParseReply(CspDialogKind::Device, a.data(), a.size(), 2, 0, &dev));
    EXPECT_FALSE(dev.ok);
}

// Trace: the escape byte, the CR, the DEL and the two-byte C1 control each become one ?, while the
// LF and the three-byte UTF-8 character pass unchanged.
TEST(Terminal, TextsFromOutsideCannotSteerTheTerminal) {
    EXPECT_EQ(TerminalSafe("ok\x1b[2Jx\r\n\x7f\xc2\x9b"
                           "1m \xe4\xb8\xad"),
              "ok?[2Jx?\n??1m \xe4\xb8\xad");
}

// ---- the signing confirmation ----

namespace {

// Five confirmation texts; the instruction has two %d, so the tests show that only the first is
// filled.
const kv::dlgproto::ConfirmTexts kTexts{"Cap", "Group", "Press within %d s (%d stays)", "Cancelled",
                                        "Timed out"};

// A confirmation request as the device library writes it, in lang 2052.
std::string ConfirmLines(const std::string& display) {
    return kv::dlgproto::ConfirmRequest(2052, kTexts, display);
}

}  // namespace

TEST(ConfirmRequest, WrittenByTheDeviceLibraryReadByTheHelper) {
    const std::string display = "Payee: X\r\nAmount: 10\r\n";
    const std::string bytes = ConfirmLines(display) + "tick 60\n";
    // The events that follow are not part of the request.
    ASSERT_EQ(RequestLength(bytes.data(), bytes.size()), bytes.size() - 8);
    DialogRequest r;
    ASSERT_TRUE(ParseRequest(bytes.data(), bytes.size(), &r));
    EXPECT_EQ(r.kind, RequestKind::Confirm);
    EXPECT_EQ(r.lang, 2052u);
    EXPECT_EQ(r.confirm.caption, "Cap");
    EXPECT_EQ(r.confirm.instruction, "Press within %d s (%d stays)");
    EXPECT_EQ(r.confirm.timedOut, "Timed out");
    EXPECT_EQ(r.display, ShownText(display));  // read as it is shown
    // Twenty bytes cannot hold the whole request, and an incomplete request has length 0.
    EXPECT_EQ(RequestLength(bytes.data(), 20), 0u);

    // The whole display text of a long message fits; one byte more does not.
    const std::string longest(kv::dlgproto::kMaxDisplayBytes, 'a');
    EXPECT_TRUE(Parses(ConfirmLines(longest)));
    EXPECT_FALSE(Parses(ConfirmLines(longest + "a")));

    // A confirm line with its five texts; each bad case adds a wrong display or other line, or
    // leaves one out.
    const std::string c = "confirm 41 42 43 44 45\n";
    for (const std::string& bad : {
             kHead + c + "end\n",                   // no display text
             kHead + "display 41\n" + c + "end\n",  // display before its request
             kHead + c + "display 41\ndisplay 41\nend\n",
             kHead + c + "display 4100\nend\n",                 // NUL
             kHead + "confirm 41 42 43 44\ndisplay 41\nend\n",  // a text missing
             kHead + "pin 31\ndisplay 41\nend\n",
             kHead + c + "display 41\ncaption 41\nend\n",
         })
        EXPECT_FALSE(Parses(bad)) << bad;
}

TEST(ConfirmRequest, EventAndAnswerLines) {
    using kv::dlgproto::ConfirmAnswer;
    using kv::dlgproto::ConfirmEvent;
    struct Case {
        std::string line;
        bool good;
        ConfirmEvent event;
        std::uint32_t seconds;
    } cases[] = {
        {"tick 60", true, ConfirmEvent::Tick, 60},
        {"tick 0", true, ConfirmEvent::Tick, 0},
        {"tick 9999", true, ConfirmEvent::Tick, 9999},
        {"tick 10000", false, ConfirmEvent::Tick, 0},
        {"tick ", false, ConfirmEvent::Tick, 0},
        {"tick -1", false, ConfirmEvent::Tick, 0},
        {"tick 6 0", false, ConfirmEvent::Tick, 0},
        {"cancelled", true, ConfirmEvent::Cancelled, 0},
        {"timeout", true, ConfirmEvent::TimedOut, 0},
        {"close", true, ConfirmEvent::Close, 0},
        {"close ", false, ConfirmEvent::Close, 0},
        {"", false, ConfirmEvent::Close, 0},
    };
    for (const Case& c : cases) {
        ConfirmEvent e = ConfirmEvent::Close;
        // s starts at 7, which no case expects, so each good parse must write the seconds: 0 for
        // events without a number.
        std::uint32_t s = 7;
        ASSERT_EQ(kv::dlgproto::ParseConfirmEvent(c.line, &e, &s), c.good) << c.line;
        if (!c.good) continue;
        EXPECT_EQ(e, c.event) << c.line;
        EXPECT_EQ(s, c.seconds) << c.line;
        // Each good line is also exactly what ConfirmEventLine writes, with the newline added.
        EXPECT_EQ(kv::dlgproto::ConfirmEventLine(e, s), c.line + "\n");
    }
    for (ConfirmAnswer a : {ConfirmAnswer::Shown, ConfirmAnswer::Nothing, ConfirmAnswer::Cancel}) {
        std::string line = kv::dlgproto::ConfirmAnswerLine(a);
        ASSERT_EQ(line.back(), '\n');
        line.pop_back();
        ConfirmAnswer back;
        ASSERT_TRUE(kv::dlgproto::ParseConfirmAnswer(line, &back));
        EXPECT_EQ(back, a);
    }
    ConfirmAnswer a;
    EXPECT_FALSE(kv::dlgproto::ParseConfirmAnswer("ok", &a));
    // Only the first %d is filled, and %% is left as it is.
    EXPECT_EQ(kv::dlgproto::InstructionWithSeconds("%d and %d%%", 42), "42 and %d%%");

    // Lines over the bound are dropped whole, the next one is read.
    kv::dlgproto::LineReader lines(8);
    const std::string stream = "shown\n" + std::string(20, 'x') + "\ncancel\nnone";
    lines.Feed(stream.data(), 10);
    lines.Feed(stream.data() + 10, stream.size() - 10);
    std::string line;
    std::vector<std::string> got;
    while (lines.Next(&line)) got.push_back(line);
    EXPECT_EQ(got, (std::vector<std::string>{"shown", "cancel"}));
    lines.Feed("\n", 1);
    ASSERT_TRUE(lines.Next(&line));
    EXPECT_EQ(line, "none");
}

TEST(ConfirmRequest, TextsAreShownPlainWithoutControlCharacters) {
    struct Case {
        std::string in, shown;
    } cases[] = {
        {"Payee: X\r\nAmount: 10\r\n", "Payee: X\nAmount: 10\n"},
        {"a\rb\nc\r\n\r\nd", "a\nb\nc\n\nd"},
        {"tab\there", "tab here"},
        {"\x1b[2J\x07\x7f", "?[2J??"},
        {"C1 \xc2\x85 \xc2\x9b"
         "1m",
         "C1 ? ?1m"},
        {"<b>bold</b> &amp;", "<b>bold</b> &amp;"},
        {"\xe4\xb8\xad\xe6\x96\x87 \xf0\x9f\x94\x91", "\xe4\xb8\xad\xe6\x96\x87 \xf0\x9f\x94\x91"},
        {"bad \xff\xc3 \xed\xa0\x80 end", "bad ?? ??? end"},  // not UTF-8, a surrogate
        {std::string("nul\0here", 8), "nul?here"},
    };
    for (const Case& c : cases) EXPECT_EQ(ShownText(c.in), c.shown) << c.in;
}

TEST(ConfirmRequest, StateFollowsTheEventsAndCancelsOnce) {
    DialogRequest r;
    ASSERT_TRUE(Parses(ConfirmLines("Pay\x1b[31m\r\n"), &r));
    std::vector<std::string> answers;
    ConfirmState s(r, [&](const std::string& a) { answers.push_back(a); });
    // The display is read as shown: the escape byte becomes ? and CRLF a newline.
    EXPECT_EQ(s.Display(), "Pay?[31m\n");
    // The status starts at 60 seconds, with only the first %d filled.
    EXPECT_EQ(s.Status(), "Press within 60 s (%d stays)");
    EXPECT_TRUE(s.Cancel());
    EXPECT_EQ(answers, (std::vector<std::string>{"cancel\n"}));
    EXPECT_FALSE(s.Cancel());  // once only
    const auto feed = [&s](const std::string& bytes) { return s.Feed(bytes.data(), bytes.size()); };
    // Feed returns true while the window stays open. A partial line waits for its newline, so
    // "tick 5" and then "9\n" read as tick 59.
    EXPECT_TRUE(feed("tick 5"));  // half a line: nothing yet
    EXPECT_FALSE(s.TakeStatusChanged());
    // The nonsense line is skipped, and the last tick, 58, sets the status.
    EXPECT_TRUE(feed("9\nnonsense\ntick 58\n"));
    EXPECT_TRUE(s.TakeStatusChanged());
    EXPECT_EQ(s.Seconds(), 58u);
    EXPECT_EQ(s.Status(), "Press within 58 s (%d stays)");
    EXPECT_TRUE(feed("tick 60\n"));  // the token restarted the countdown
    EXPECT_EQ(s.Status(), "Press within 60 s (%d stays)");
    // After timeout, a tick neither changes the status nor restarts the counting.
    EXPECT_TRUE(feed("timeout\ntick 3\n"));
    EXPECT_FALSE(s.Counting());
    EXPECT_EQ(s.Status(), "Timed out");  // the result stays
    // Feed returns false once close is read, and the tick after it changes nothing.
    EXPECT_FALSE(feed("close\ntick 1\n"));
    EXPECT_TRUE(s.Closed());
    EXPECT_EQ(s.Status(), "Timed out");
    s.Shown();
    EXPECT_EQ(answers.back(), "shown\n");
}
