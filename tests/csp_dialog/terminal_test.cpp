// The helper without a display: the real program on a pseudo-terminal, its
// request on standard input, its answer read back by the provider's reader.
#include <gtest/gtest.h>
#include <termios.h>

#include "BrenvoCSP/prompt/csp_dialogs.h"
#include "BrenvoCSP/prompt/csp_language.h"
#include "hung_wait.h"
#include "pty_child.h"

using cspdlg_test::PtyChild;

namespace {

// The display variables given to every PtyChild here as its third argument, for runs of the helper
// without a display.
const std::vector<std::string> kNoDisplay = {"DISPLAY", "WAYLAND_DISPLAY", "QT_QPA_PLATFORM"};

// Starts the real helper on a pseudo-terminal, writes the whole request and closes its input, so
// the request is complete before any prompt. The caller then talks to the helper through the
// terminal.
std::unique_ptr<PtyChild> Helper(const std::string& request) {
    auto c = std::make_unique<PtyChild>(std::vector<std::string>{KV_DIALOG_HELPER},
                                        std::vector<std::string>{}, kNoDisplay);
    EXPECT_TRUE(c->Started());
    c->WriteInput(request);
    c->CloseInput();
    return c;
}

// Defaults to language 1033, whose English prompts the tests below match word for word.
std::string Head(std::uint32_t lang = 1033) {
    return "kvcsp-dialog 1\nlang " + std::to_string(lang) + "\nowner 0x0\n";
}

// The prompt given here is what the helper prints before ": " on the terminal.
std::string PinRequest() {
    return Head() + "pin 31\ncaption " + CspHex("Verify UKey PIN") + "\nprompt " +
           CspHex("Please Input PIN") + "\nend\n";
}

}  // namespace

TEST(TerminalHelper, PinWithEchoOffAndShortOnesAskedAgain) {
    auto c = Helper(PinRequest());
    ASSERT_TRUE(c->WaitFor("Please Input PIN: "));
    c->Type("12345\n");  // too short: asked again
    ASSERT_TRUE(c->WaitFor("Please Input PIN: "));
    // Nine characters are accepted where five were asked again.
    c->Type("Secret#42\n");
    std::string answer;
    EXPECT_EQ(c->Finish(&answer), 0);
    CspDialogReply r;
    ASSERT_TRUE(CspDialog_ParseReply(CspDialogKind::Pin, answer.data(), answer.size(), 0, 31, &r))
        << answer;
    EXPECT_EQ(r.pin.text, "Secret#42");
    EXPECT_EQ(c->Screen().find("Secret"), std::string::npos) << c->Screen();  // never echoed
    // The rejected attempt is not echoed either.
    EXPECT_EQ(c->Screen().find("12345"), std::string::npos);
}

// The program that asked ends while the prompt is up (its end of the answer
// pipe closes): the helper ends too, the terminal's echo back on.
TEST(TerminalHelper, PromptEndsWithItsAsker) {
    auto c = Helper(PinRequest());
    ASSERT_TRUE(c->WaitFor("Please Input PIN: "));
    // The echo is off while the prompt waits; once the asker's end closes, it must be on again.
    termios t{};
    ASSERT_EQ(::tcgetattr(c->Master(), &t), 0);
    EXPECT_EQ(t.c_lflag & ECHO, 0u);
    c->CloseOutput();
    std::string answer;
    // Waits only up to the hung-program cap; by then the helper must have exited on its own.
    c->Finish(&answer, kv_test::HungMs(20000));
    EXPECT_FALSE(c->Started()) << "the helper outlived its asker";
    ASSERT_EQ(::tcgetattr(c->Master(), &t), 0);
    EXPECT_NE(t.c_lflag & ECHO, 0u);
}

TEST(TerminalHelper, EmptyLineEndOfInputOrTooLongCancel) {
    {
        auto c = Helper(PinRequest());
        ASSERT_TRUE(c->WaitFor(": "));
        // An empty line cancels at once instead of asking again.
        c->Type("\n");
        std::string answer;
        EXPECT_EQ(c->Finish(&answer), 0);
        EXPECT_EQ(answer, "cancel\n");
    }
    {
        auto c = Helper(PinRequest());
        // Input that is too long is asked again; after the third such line the helper answers
        // cancel.
        for (int i = 0; i < 3; ++i) {
            ASSERT_TRUE(c->WaitFor(": "));
            c->Type("12345678901234567\n");  // 17 characters, three times
        }
        std::string answer;
        EXPECT_EQ(c->Finish(&answer), 0);
        EXPECT_EQ(answer, "cancel\n");
    }
    {
        auto c = Helper("kvcsp-dialog 1\npin 31\n");  // no end: malformed
        std::string answer;
        // A malformed request still gets an answer, cancel, with exit status 0.
        EXPECT_EQ(c->Finish(&answer), 0);
        EXPECT_EQ(answer, "cancel\n");
    }
}

TEST(TerminalHelper, DeviceChoiceByNumber) {
    const std::string req = Head() + "device 2\nentry " + CspHex("Token A") + " " + CspHex("SN-A") +
                            " " + CspHex("CN=Alice") + "\nentry " + CspHex("Token \x1b[31mC") +
                            " " + CspHex("SN-C") + " " + CspHex("CN=Carol\nCN=Carol 2") + "\nend\n";
    auto c = Helper(req);
    // Entries are numbered from 1 on screen, but the answer carries the 0-based index: choosing 2
    // answers "ok 1".
    ASSERT_TRUE(c->WaitFor("Select UKey: [1-2] "));
    c->Type("2\n");
    std::string answer;
    EXPECT_EQ(c->Finish(&answer), 0);
    EXPECT_EQ(answer, "ok 1\n");
    EXPECT_NE(c->Screen().find("1) Token A"), std::string::npos) << c->Screen();
    // The escape byte in the device name is shown as '?', so a name cannot send control sequences
    // to the terminal.
    EXPECT_NE(c->Screen().find("2) Token ?[31mC"), std::string::npos) << c->Screen();
    EXPECT_NE(c->Screen().find("UKey SN: SN-C"), std::string::npos);

    auto d = Helper(req);
    ASSERT_TRUE(d->WaitFor("[1-2] "));
    d->Type("3\n");  // not offered
    EXPECT_EQ(d->Finish(&answer), 0);
    EXPECT_EQ(answer, "cancel\n");
}

TEST(TerminalHelper, ApplicationNewAndListedInTraditionalChinese) {
    const std::string req =
        Head(1028) + "app 2\nentry " + CspHex("ONE") + "\nentry " + CspHex("TWO") + "\nend\n";
    const char* const* t = CspTableFor(1028);
    auto c = Helper(req);
    // The prompts are taken from the traditional Chinese table, so the test matches whatever that
    // table holds.
    ASSERT_TRUE(c->WaitFor(std::string(t[17]) + " [1-2] "));
    // A name that is not in the list makes a new application, so both the PIN and the key are
    // asked for.
    c->Type("Fresh\n");
    ASSERT_TRUE(c->WaitFor(t[18]));
    c->Type("135790\n");
    ASSERT_TRUE(c->WaitFor(t[19]));
    c->Type("0123456789abcde\n");  // 15 characters: both asked again
    ASSERT_TRUE(c->WaitFor(t[18]));
    c->Type("135790\n");
    ASSERT_TRUE(c->WaitFor(t[19]));
    // Sixteen characters are accepted.
    c->Type("0123456789abcdef\n");
    std::string answer;
    EXPECT_EQ(c->Finish(&answer), 0);
    CspDialogReply r;
    ASSERT_TRUE(CspDialog_ParseReply(CspDialogKind::App, answer.data(), answer.size(), 2, 0, &r))
        << answer;
    EXPECT_TRUE(r.isNew);
    EXPECT_EQ(r.name, "Fresh");
    EXPECT_EQ(r.pin.text, "135790");
    EXPECT_EQ(r.key.text, "0123456789abcdef");
    // The key is never echoed.
    EXPECT_EQ(c->Screen().find("0123456789"), std::string::npos);

    auto d = Helper(req);
    ASSERT_TRUE(d->WaitFor(" [1-2] "));
    // Choosing a listed entry asks only for the PIN; the answer carries its 0-based index, 1.
    d->Type("2\n");
    ASSERT_TRUE(d->WaitFor(t[18]));
    d->Type("246801\n");
    EXPECT_EQ(d->Finish(&answer), 0);
    CspDialogReply listed;
    ASSERT_TRUE(
        CspDialog_ParseReply(CspDialogKind::App, answer.data(), answer.size(), 2, 0, &listed))
        << answer;
    EXPECT_FALSE(listed.isNew);
    EXPECT_EQ(listed.index, 1u);
    EXPECT_EQ(d->Screen().find(t[19]), std::string::npos);  // no key for a listed application
}

TEST(TerminalHelper, MessageAndNoTerminalAtAll) {
    auto c = Helper(Head() + "message " + CspHex("UKey Error") + " " + CspHex("PIN is locked") +
                    "\nend\n");
    ASSERT_TRUE(c->WaitFor("PIN is locked"));
    // The message waits for Enter at an "[OK] " prompt and then answers ok.
    ASSERT_TRUE(c->WaitFor("[OK] "));
    c->Type("\n");
    std::string answer;
    EXPECT_EQ(c->Finish(&answer), 0);
    EXPECT_EQ(answer, "ok\n");

    // Neither display nor terminal: cancel (setsid leaves no controlling terminal).
    PtyChild none({"/usr/bin/setsid", "-w", KV_DIALOG_HELPER}, {}, kNoDisplay);
    // With no controlling terminal and no display, the helper still answers cancel and exits with
    // 0.
    none.WriteInput(PinRequest());
    EXPECT_EQ(none.Finish(&answer), 0);
    EXPECT_EQ(answer, "cancel\n");
}
