// The helper's request reader and answers, read back by the provider's own
// answer reader.
#include <gtest/gtest.h>

#include "BrenvoCSP/csp_dialogs.h"
#include "BrenvoCSP/dialog/request.h"
#include "BrenvoCSP/dialog/terminal.h"

using namespace kv::cspdlg;

namespace {

const std::string kHead = "kvcsp-dialog 1\nlang 2052\nowner 0x1a2b\n";

bool Parses(const std::string& s, DialogRequest* r = nullptr) {
    DialogRequest tmp;
    return ParseRequest(s.data(), s.size(), r ? r : &tmp);
}

}  // namespace

TEST(Request, WellFormedRequests) {
    DialogRequest r;
    ASSERT_TRUE(Parses(kHead + "pin 31\ncaption " + CspHex("Cap") + "\nprompt " + CspHex("Pr") + "\nend\n", &r));
    EXPECT_EQ(r.kind, RequestKind::Pin);
    EXPECT_EQ(r.lang, 2052u);
    EXPECT_EQ(r.owner, 0x1a2bu);
    EXPECT_EQ(r.pinMax, 31u);
    EXPECT_EQ(r.caption, "Cap");
    EXPECT_EQ(r.text, "Pr");
    EXPECT_STREQ(Text(r, 0), "确 定");

    ASSERT_TRUE(Parses("kvcsp-dialog 1\nmessage " + CspHex("A") + " " + CspHex("B C") + "\nend\n", &r));
    EXPECT_EQ(r.kind, RequestKind::Message);
    EXPECT_EQ(r.lang, 1033u);
    EXPECT_EQ(r.text, "B C");

    ASSERT_TRUE(Parses(kHead + "device 2\nentry " + CspHex("L1") + " " + CspHex("S1") + " \nentry 4c32 5332 " +
                           CspHex("a\nb") + "\nend\n",
                       &r));
    ASSERT_EQ(r.devices.size(), 2u);
    EXPECT_EQ(r.devices[0].certText, "");
    EXPECT_EQ(r.devices[1].label, "L2");
    EXPECT_EQ(r.devices[1].certText, "a\nb");

    ASSERT_TRUE(Parses(kHead + "app 0\nend\n", &r));
    EXPECT_EQ(r.kind, RequestKind::App);
    EXPECT_TRUE(r.apps.empty());
}

TEST(Request, MalformedRequestsAreRefused) {
    const std::string hex5000(2 * 5000, 'a');
    for (const std::string& bad : {
             std::string(""),
             std::string("kvcsp-dialog 2\npin 31\nend\n"),
             kHead + "pin 31\n",                                  // no end
             kHead + "pin 31\nend",                               // unterminated
             kHead + "end\n",                                     // no request
             kHead + "pin 0\nend\n",
             kHead + "pin 31\npin 31\nend\n",
             kHead + "lang 1033\npin 31\nend\n",                  // repeated line
             kHead + "pin 31\ncaption 4\nend\n",                  // odd hex
             kHead + "pin 31\ncaption zz\nend\n",
             kHead + "pin 31\ncaption 6100\nend\n",               // NUL in a text
             kHead + "pin 31\ncaption " + hex5000 + "\nend\n",    // too long
             kHead + "caption 41\npin 31\nend\n",                 // caption before its request
             kHead + "device 2\nentry 41 42 43\nend\n",           // fewer entries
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

TEST(Terminal, TextsFromOutsideCannotSteerTheTerminal) {
    EXPECT_EQ(TerminalSafe("ok\x1b[2Jx\r\n\x7f\xc2\x9b" "1m \xe4\xb8\xad"), "ok?[2Jx?\n??1m \xe4\xb8\xad");
}
