// The request is decoded once: the words of its language and the PIN
// window's defaults are plain fields of the request, and a confirmation's
// texts come out of the reader as shown text.
#include <gtest/gtest.h>

#include "BrenvoCSP/dialog/request.h"
#include "common/dialog_protocol.h"

using namespace kv::cspdlg;

namespace {

DialogRequest Read(const std::string& s) {
    DialogRequest r;
    EXPECT_TRUE(ParseRequest(s.data(), s.size(), &r)) << s;
    return r;
}

}  // namespace

TEST(RequestWords, TheLanguagesWordsAndThePinDefaults) {
    // A PIN request without caption and prompt, in English and in
    // traditional Chinese.
    DialogRequest en = Read("kvcsp-dialog 1\npin 16\nend\n");
    EXPECT_EQ(en.caption, "Verify UKey PIN");
    EXPECT_EQ(en.text, "Please Input PIN");
    EXPECT_EQ(en.words.ok, "OK");
    EXPECT_EQ(en.words.cancel, "Cancel");
    EXPECT_EQ(en.words.softKeyboard, "Soft Keyboard");
    DialogRequest tw = Read("kvcsp-dialog 1\nlang 1028\npin 16\nend\n");
    EXPECT_EQ(tw.caption, "驗證UKey用戶口令");
    EXPECT_EQ(tw.words.cancel, "取 消");

    // The choices' words; a message keeps an empty caption.
    const DialogRequest dev = Read("kvcsp-dialog 1\ndevice 0\nend\n");
    EXPECT_EQ(dev.words.deviceTitle, "UKey Select Dialog");
    EXPECT_EQ(dev.words.deviceChoose, "Select UKey:");
    EXPECT_EQ(dev.words.deviceSerial, "UKey SN:");
    EXPECT_EQ(dev.words.deviceCerts, "Certificate:");
    const DialogRequest app = Read("kvcsp-dialog 1\nlang 2052\napp 0\nend\n");
    EXPECT_EQ(app.words.appTitle, "UKey应用选择");
    EXPECT_EQ(app.words.appChoose, "请选择应用:");
    EXPECT_EQ(app.words.appPin, "用户口令:");
    EXPECT_EQ(app.words.appKey, "设备认证密钥:");
    EXPECT_EQ(app.words.appTip, "温馨提示: 在请选择应用处可输入要创建的应用");
    const DialogRequest msg = Read("kvcsp-dialog 1\nmessage  " + CspHex("Text") + "\nend\n");
    EXPECT_EQ(msg.caption, "");
    EXPECT_EQ(msg.text, "Text");
}

TEST(RequestWords, ConfirmationTextsAreShownText) {
    const kv::dlgproto::ConfirmTexts texts{"Cap\x01", "Group\tTitle", "Press %d\r\nnow",
                                           "Cancel\x7f", "Late\xff"};
    const std::string req = kv::dlgproto::ConfirmRequest(1033, texts, "Pay\r\n\x1b[0m");
    const DialogRequest r = Read(req);
    EXPECT_EQ(r.confirm.caption, "Cap?");
    EXPECT_EQ(r.confirm.groupTitle, "Group Title");
    EXPECT_EQ(r.confirm.instruction, "Press %d\nnow");
    EXPECT_EQ(r.confirm.cancelled, "Cancel?");
    EXPECT_EQ(r.confirm.timedOut, "Late?");
    EXPECT_EQ(r.display, "Pay\n?[0m");
}
