#include "BrenvoCSP/dialog/qt_frontend.h"

#include <QGuiApplication>
#include <QMessageBox>
#include <QPushButton>
#include <QWindow>

#include "BrenvoCSP/dialog/choice_dialogs.h"
#include "BrenvoCSP/dialog/pin_dialogs.h"
#include "common/ui/pinward_hook.h"
#include "platform/memory.h"

namespace kv::cspdlg {
namespace {

// The client window as owner, where the display lets a foreign window be
// one (X11); elsewhere the hint is left.
void ApplyOwner(QWidget* w, std::uint64_t owner) {
    if (owner == 0 || QGuiApplication::platformName() != "xcb") return;
    w->winId();   // make the native window
    if (QWindow* foreign = QWindow::fromWinId(WId(owner))) {
        foreign->setParent(w->windowHandle());   // freed with the dialog
        w->windowHandle()->setTransientParent(foreign);
    }
}

std::string Pin(const DialogRequest& r, const std::string& hookFolder) {
    kv::ui::PinwardHook hook(hookFolder);
    CClockFullScreen cover(r, hook);
    ApplyOwner(&cover, r.owner);
    if (cover.exec() != QDialog::Accepted) return AnswerCancel();
    char pin[32];
    const std::size_t n = cover.Pin(pin, sizeof pin);
    std::string a = n ? AnswerPin(pin, n) : AnswerCancel();
    kv::plat::SecureWipe(pin, sizeof pin);
    return a;
}

std::string Message(const DialogRequest& r) {
    QMessageBox box;
    box.setObjectName("messageBox");
    box.setWindowTitle(QString::fromUtf8(r.caption.c_str()));
    box.setTextFormat(Qt::PlainText);
    box.setText(QString::fromUtf8(r.text.c_str()));
    QPushButton* ok = box.addButton(QString::fromUtf8(Text(r, 0)), QMessageBox::AcceptRole);
    ok->setObjectName("ok");
    box.setDefaultButton(ok);
    ApplyOwner(&box, r.owner);
    box.exec();
    return AnswerOk();
}

}  // namespace

std::string RunWithQt(const DialogRequest& r, const std::string& hookFolder) {
    switch (r.kind) {
    case RequestKind::Pin:
        return Pin(r, hookFolder);
    case RequestKind::Message:
        return Message(r);
    case RequestKind::Device: {
        CSelectDevDlg dlg(nullptr, r);
        ApplyOwner(&dlg, r.owner);
        if (dlg.exec() != QDialog::Accepted || !dlg.Choice()) return AnswerCancel();
        return AnswerDevice(*dlg.Choice());
    }
    case RequestKind::App: {
        CSelectApp dlg(nullptr, r);
        ApplyOwner(&dlg, r.owner);
        if (dlg.exec() != QDialog::Accepted) return AnswerCancel();
        return dlg.Answer();
    }
    }
    return AnswerCancel();
}

}  // namespace kv::cspdlg
