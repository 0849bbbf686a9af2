// kvcsp-dialog-probe: the dialog helper kvcsp-dialog itself (the same
// body, DialogHelperMain) with a test hook on the confirmation window, named
// by KVSOFT_CONFIRM_DIALOG in the confirmation tests and screenshots:
//
//   KV_PROBE_RECORD=FILE   appends what the window shows: "pid <hex>" (the
//                          probe's process), "caption <hex>", "group <hex>",
//                          "display <hex>", then "status <hex>" for every
//                          text of its status line
//   KV_PROBE_ESC=1         presses Esc in the window once it is up
//   KV_PROBE_SHOTS=PATTERN grabs the window with its frame from the screen
//                          into PATTERN with its "%s" replaced by
//                          "countdown" (five seconds in), "cancelled" or
//                          "timeout"
#include <QApplication>
#include <QGroupBox>
#include <QKeyEvent>
#include <QLabel>
#include <QPixmap>
#include <QPlainTextEdit>
#include <QScreen>
#include <QTimer>
#include <cstdio>
#include <cstdlib>
#include <set>
#include <string>

#include "BrenvoCSP/dialog/confirm_dialog.h"
#include "BrenvoCSP/dialog/helper_main.h"
#include "common/dialog_protocol.h"

using kv::cspdlg::CConfirmDlg;

namespace {

std::string Env(const char* name) {
    const char* v = std::getenv(name);
    return v ? v : "";
}

void Record(const char* what, const QString& text) {
    const std::string file = Env("KV_PROBE_RECORD");
    if (file.empty()) return;
    if (FILE* f = std::fopen(file.c_str(), "a")) {
        std::fprintf(f, "%s %s\n", what, CspHex(text.toStdString()).c_str());
        std::fclose(f);
    }
}

void Shot(CConfirmDlg* dlg, const char* name) {
    static std::set<std::string> taken;
    std::string path = Env("KV_PROBE_SHOTS");
    const std::size_t at = path.find("%s");
    if (at == std::string::npos || !taken.insert(name).second) return;
    path.replace(at, 2, name);
    QApplication::processEvents();
    const QRect r = dlg->frameGeometry().adjusted(-8, -8, 8, 8);
    const QPixmap p = dlg->screen()->grabWindow(0, r.x(), r.y(), r.width(), r.height());
    if (!p.save(QString::fromStdString(path)))
        std::fprintf(stderr, "cannot write %s\n", path.c_str());
}

void Watch() {
    auto* timer = new QTimer(qApp);
    QObject::connect(timer, &QTimer::timeout, [] {
        static CConfirmDlg* seen = nullptr;
        for (QWidget* w : QApplication::topLevelWidgets()) {
            auto* dlg = qobject_cast<CConfirmDlg*>(w);
            if (dlg == nullptr || !dlg->isVisible()) continue;
            if (seen != dlg) {
                seen = dlg;
                Record("pid", QString::number(QCoreApplication::applicationPid()));
                Record("caption", dlg->windowTitle());
                Record("group", dlg->Group()->title());
                Record("display", dlg->DisplayText()->toPlainText());
                Record("status", dlg->Instruction()->text());
                QObject::connect(dlg, &CConfirmDlg::statusShown, [dlg](const QString& text) {
                    Record("status", text);
                    const kv::cspdlg::ConfirmState& s = dlg->State();
                    if (!s.Counting())
                        Shot(dlg, s.Status() == s.CancelledText() ? "cancelled" : "timeout");
                });
                if (Env("KV_PROBE_ESC") == "1") {
                    QWidget* target =
                        QApplication::focusWidget() ? QApplication::focusWidget() : dlg;
                    QKeyEvent esc(QEvent::KeyPress, Qt::Key_Escape, Qt::NoModifier);
                    QApplication::sendEvent(target, &esc);
                }
            }
            const kv::cspdlg::ConfirmState& s = dlg->State();
            if (s.Counting() && s.Seconds() <= 55) Shot(dlg, "countdown");
            if (!s.Counting()) Shot(dlg, s.Status() == s.CancelledText() ? "cancelled" : "timeout");
        }
    });
    timer->start(10);
}

}  // namespace

int main(int, char** argv) { return kv::cspdlg::DialogHelperMain(argv, Watch); }
