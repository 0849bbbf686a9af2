// Notices of the desktop's notification service (freedesktop.org
// notifications on the session bus). A desktop without a tray (GNOME's
// default) shows the tool's balloons this way.
#pragma once

#include <QString>
#include <functional>
#include <memory>

namespace kv::tool::ui {

class Notifier {
public:
    virtual ~Notifier() = default;
    // Shows text as a notice of the program named title; a notice still
    // shown is replaced. Never blocks: without a session bus or a
    // notification service the notice is dropped (and logged).
    virtual void Notify(const QString& title, const QString& text) = 0;
    // What runs when the user activates one of these notices (clicks it):
    // the tool shows its window. Set before the first notice.
    virtual void SetOnActivated(std::function<void()> onActivated) = 0;
};

// The service "org.freedesktop.Notifications" on the session bus
// ($DBUS_SESSION_BUS_ADDRESS).
std::unique_ptr<Notifier> CreateDesktopNotifier();

}  // namespace kv::tool::ui
