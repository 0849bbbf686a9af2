#include "BrenvoCSP/dialog/qt_frontend.h"

#include <QGuiApplication>
#include <QMessageBox>
#include <QPushButton>
#include <QWindow>
#include <memory>

#include "BrenvoCSP/dialog/choice_dialogs.h"
#include "BrenvoCSP/dialog/pin_dialogs.h"
#include "common/agent_log.h"
#include "common/ui/qt/placement.h"
#include "common/ui/pinward_hook.h"
#include "platform/memory.h"

namespace kv::cspdlg {
namespace {

// The client window as owner, where the display lets a foreign window be
// one (X11); elsewhere the hint is left. The foreign window's stand-in is
// kept by the caller while the dialog runs (deleting it leaves the client's
// window alone).
std::unique_ptr<QWindow> ApplyOwner(QWidget* w, std::uint64_t owner) {
    if (owner == 0 || QGuiApplication::platformName() != "xcb") return nullptr;
    w->winId();  // make the native window
    std::unique_ptr<QWindow> foreign(QWindow::fromWinId(WId(owner)));
    if (foreign) w->windowHandle()->setTransientParent(foreign.get());
    return foreign;
}

// Where a window goes. With the client's window as owner the window
// manager puts it over that window (desktops centre a transient dialog on
// its owner; the place of another program's window cannot be read here);
// without one it is centred on the screen. Either way it is kept wholly
// inside the work area once it is framed.
void Place(QWidget* w, QWindow* owner) {
    if (owner != nullptr) {
        kv::ui::KeepInsideOnceFramed(w);
        return;
    }
    w->ensurePolished();
    if (w->layout() != nullptr) w->adjustSize();
    kv::ui::CentreOn(w, nullptr);
}

std::string Pin(const DialogRequest& r, const std::string& hookFolder) {
    log_InitAgentWith("c:\\kvsoft\\cspagent.log", "CSPAgent");  // the provider's agent log
    kv::ui::PinwardHook hook(hookFolder);
    std::unique_ptr<QWindow> ownerWindow;  // outlives the window it owns
    CClockFullScreen cover(r, hook);
    ownerWindow = ApplyOwner(&cover, r.owner);
    if (cover.exec() != QDialog::Accepted) return AnswerCancel();
    char pin[32];
    const std::size_t n = cover.Pin(pin, sizeof pin);
    std::string a = n ? AnswerPin(pin, n) : AnswerCancel();
    kv::plat::SecureWipe(pin, sizeof pin);
    return a;
}

std::string Message(const DialogRequest& r) {
    std::unique_ptr<QWindow> ownerWindow;
    QMessageBox box;
    box.setObjectName("messageBox");
    // The provider's messages report a refused or locked PIN or a failure.
    box.setIcon(QMessageBox::Warning);
    box.setWindowTitle(QString::fromUtf8(r.caption.c_str()));
    box.setTextFormat(Qt::PlainText);
    box.setText(QString::fromUtf8(r.text.c_str()));
    QPushButton* ok = box.addButton(QString::fromUtf8(r.words.ok.c_str()), QMessageBox::AcceptRole);
    ok->setObjectName("ok");
    box.setDefaultButton(ok);
    ownerWindow = ApplyOwner(&box, r.owner);
    Place(&box, ownerWindow.get());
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
            std::unique_ptr<QWindow> ownerWindow;
            CSelectDevDlg dlg(nullptr, r);
            ownerWindow = ApplyOwner(&dlg, r.owner);
            Place(&dlg, ownerWindow.get());
            if (dlg.exec() != QDialog::Accepted || !dlg.Choice()) return AnswerCancel();
            return AnswerDevice(*dlg.Choice());
        }
        case RequestKind::App: {
            std::unique_ptr<QWindow> ownerWindow;
            CSelectApp dlg(nullptr, r);
            ownerWindow = ApplyOwner(&dlg, r.owner);
            Place(&dlg, ownerWindow.get());
            if (dlg.exec() != QDialog::Accepted) return AnswerCancel();
            return dlg.Answer();
        }
        case RequestKind::Confirm:
            break;  // ConfirmWithQt
    }
    return AnswerCancel();
}

}  // namespace kv::cspdlg
