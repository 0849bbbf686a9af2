// Shows each dialog of the provider's dialog helper in the three languages
// on a real X display (scripts/csp-dialog-screenshots.sh runs it under
// Xvfb) and writes the screen as PNG files: the PIN dialog on its cover with
// the soft keyboard open, the device choice, the application choice with a
// new application typed, and a PIN message. Ends with 1 when an image is
// blank or a dialog did not come up.
//
//   kvcsp-dialog-screenshots OUTDIR
#include <QApplication>
#include <QComboBox>
#include <QElapsedTimer>
#include <QImage>
#include <QKeyEvent>
#include <QLineEdit>
#include <QPushButton>
#include <QScreen>
#include <QTimer>
#include <cstdio>
#include <functional>
#include <set>

#include "BrenvoCSP/prompt/csp_dialogs.h"
#include "BrenvoCSP/prompt/csp_language.h"
#include "BrenvoCSP/dialog/choice_dialogs.h"
#include "BrenvoCSP/dialog/pin_dialogs.h"
#include "BrenvoCSP/dialog/qt_frontend.h"
#include "common/ui/qt/secure_edit_widget.h"
#include "common/ui/qt/soft_keyboard_widget.h"

using namespace kv::cspdlg;

namespace {

// The output folder from the command line; each PNG path is built as g_out + "/" + name + ".png".
std::string g_out;
// Counts unparsed requests, dialogs that never came up, and images that are blank or unwritten;
// any nonzero count makes main return 1.
int g_failures = 0;

// Spins processEvents in slices of at most 10 ms until ms milliseconds have passed, so the dialogs
// lay out and paint before a grab while the event loop keeps running.
void Pump(int ms) {
    QElapsedTimer t;
    t.start();
    while (t.elapsed() < ms) QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
}

// Grabs the whole primary screen rather than one window, so the picture shows the dialog as the
// desktop draws it.
void Shot(const std::string& name) {
    QImage img = QGuiApplication::primaryScreen()->grabWindow(0).toImage();
    // Samples every third pixel in both directions and stops at 64 distinct colours; fewer than 8
    // counts as blank. For example, an all-black grab yields 1 colour and is a failure even when
    // the file was written.
    std::set<QRgb> colours;
    for (int y = 0; y < img.height() && colours.size() < 64; y += 3)
        for (int x = 0; x < img.width() && colours.size() < 64; x += 3)
            colours.insert(img.pixel(x, y));
    const std::string path = g_out + "/" + name + ".png";
    if (!img.save(QString::fromStdString(path)) || colours.size() < 8) {
        std::fprintf(stderr, "%s: blank or not written\n", path.c_str());
        ++g_failures;
    } else {
        std::printf("%s\n", path.c_str());
    }
}

// Runs the request; fn acts on the modal window named name once it is up.
void Run(const std::string& request, const QString& name, std::function<void(QWidget*)> fn) {
    // A request the parser rejects never reaches the toolkit and counts as one failure.
    DialogRequest r;
    if (!ParseRequest(request.data(), request.size(), &r)) {
        ++g_failures;
        return;
    }
    bool seen = false;
    // The poll fires inside RunWithQt's modal loop every 20 ms and acts only once, on a visible
    // modal window whose object name matches, so any other window is ignored.
    QTimer poll;
    QObject::connect(&poll, &QTimer::timeout, [&] {
        QWidget* w = QApplication::activeModalWidget();
        if (seen || !w || w->objectName() != name || !w->isVisible()) return;
        seen = true;
        poll.stop();
        // Lets the dialog finish showing before fn types into it or grabs the screen.
        Pump(400);
        fn(w);
        // Closing the modal window that is still up lets RunWithQt return, so the next request can
        // run.
        if (QWidget* still = QApplication::activeModalWidget()) still->close();
    });
    // A 15-second backstop closes every modal window, so a dialog that never matched name still
    // ends RunWithQt and is then reported as not seen.
    QTimer::singleShot(15000, [&] {
        while (QWidget* w = QApplication::activeModalWidget()) w->close();
    });
    // Started before RunWithQt, because RunWithQt blocks until the dialog closes.
    poll.start(20);
    RunWithQt(r, "");
    if (!seen) {
        std::fprintf(stderr, "%s did not come up\n", name.toStdString().c_str());
        ++g_failures;
    }
}

// Sends one KeyPress per character straight to w, with no release. Digits map to Qt::Key_0 to
// Key_9 and letters through their upper case to Qt::Key_A onward. For example, 'n' gives Qt::Key_A
// + ('N' - 'A'), which is Qt::Key_N, with the text "n". The callers pass only letters and digits.
void Type(QWidget* w, const QString& text) {
    for (QChar c : text) {
        const int key = c.isDigit() ? Qt::Key_0 + (c.unicode() - '0')
                                    : Qt::Key_A + (c.toUpper().unicode() - 'A');
        QKeyEvent press(QEvent::KeyPress, key, Qt::NoModifier, QString(c));
        QApplication::sendEvent(w, &press);
    }
}

// Every request starts with the protocol header, the language code and an owner of 0x0.
std::string Head(std::uint32_t lang) {
    return "kvcsp-dialog 1\nlang " + std::to_string(lang) + "\nowner 0x0\n";
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 2) {
        std::fprintf(stderr, "usage: kvcsp-dialog-screenshots OUTDIR\n");
        return 2;
    }
    g_out = argv[1];
    QApplication app(argc, argv);
    const struct {
        std::uint32_t lang;
        const char* tag;
    } langs[] = {{2052, "zh-CN"}, {1028, "zh-TW"}, {1033, "en"}};
    for (const auto& l : langs) {
        // The language's table supplies the PIN caption and prompt, the message's first field, and
        // a format for its text.
        const char* const* t = CspTableFor(l.lang);
        const std::string tag = l.tag;
        Run(Head(l.lang) + "pin 31\ncaption " + CspHex(t[8]) + "\nprompt " + CspHex(t[9]) +
                "\nend\n",
            "pinDialog", [&](QWidget* d) {
                // The cast relies on the window named pinDialog being a CPINInputDlg. A PIN is
                // typed before the soft keyboard opens, so the shot shows a filled field.
                auto* dlg = static_cast<CPINInputDlg*>(d);
                Type(dlg->Edit(), "1234");
                dlg->SoftKeyboardButton()->click();
                Pump(400);
                Shot("csp-pin-" + tag);
            });
        Run(Head(l.lang) + "device 2\nentry " + CspHex("Tovren UKey") + " " +
                CspHex("KV0000012345") + " " +
                CspHex("CN=Alice Example\nCN=Alice Example (signing)") + "\nentry " +
                CspHex("Backup UKey") + " " + CspHex("KV0000067890") + " " +
                CspHex("CN=Bob Example") + "\nend\n",
            "deviceDialog", [&](QWidget*) { Shot("csp-device-" + tag); });
        Run(Head(l.lang) + "app 2\nentry " + CspHex("REVA-Zuzivezudiz") + "\nentry " +
                CspHex("Signing") + "\nend\n",
            "appDialog", [&](QWidget* d) {
                auto* dlg = static_cast<CSelectApp*>(d);
                // Selecting the combo box's text first makes the typed name replace the listed
                // entry, so the shot shows a new application being entered.
                dlg->List()->lineEdit()->selectAll();
                Type(dlg->List()->lineEdit(), "NEWAPP");
                Type(dlg->PinEdit(), "123456");
                Type(dlg->KeyEdit(), "0123456789");
                Pump(300);
                Shot("csp-app-" + tag);
            });
        char text[512];
        // t[13] is used as a printf format and filled with the int 2; snprintf cuts the result to
        // 511 bytes plus the terminator.
        std::snprintf(text, sizeof text, t[13], 2);
        Run(Head(l.lang) + "message " + CspHex(t[3]) + " " + CspHex(text) + "\nend\n", "messageBox",
            [&](QWidget*) { Shot("csp-message-" + tag); });
    }
    return g_failures ? 1 : 0;
}
