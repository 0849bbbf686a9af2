#include "tool/ui/desktop_notifier.h"

#include <QDBusConnection>
#include <QDBusMessage>
#include <QDBusPendingCallWatcher>
#include <QDBusPendingReply>
#include <QStringList>
#include <QVariantMap>
#include <deque>
#include <utility>

#include "tool/core/client_log.h"

namespace kv::tool::ui {
namespace {

constexpr const char* kService = "org.freedesktop.Notifications";
constexpr const char* kPath = "/org/freedesktop/Notifications";
constexpr const char* kInterface = "org.freedesktop.Notifications";

class DesktopNotifier : public Notifier {
public:
    void Notify(const QString& title, const QString& text) override {
        QDBusConnection bus = QDBusConnection::sessionBus();
        if (!bus.isConnected()) {
            LogWrite(1, "no session bus: notice dropped");
            return;
        }
        pending_.emplace_back(title, text);
        if (asked_) {
            if (known_ && !sending_) SendNext(bus);
            return;
        }
        // Whether the body may hold markup (then it is escaped): asked once.
        asked_ = true;
        auto* w = new QDBusPendingCallWatcher(bus.asyncCall(QDBusMessage::createMethodCall(
                                                  kService, kPath, kInterface, "GetCapabilities")),
                                              &context_);
        QObject::connect(w, &QDBusPendingCallWatcher::finished, &context_, [this, w] {
            QDBusPendingReply<QStringList> reply = *w;
            if (reply.isError())
                LogWrite(1, "notification service: %s",
                         reply.error().message().toLocal8Bit().constData());
            else
                markup_ = reply.value().contains(QStringLiteral("body-markup"));
            known_ = true;
            w->deleteLater();
            SendNext(QDBusConnection::sessionBus());
        });
    }

private:
    // One notice at a time, so that each replaces the one shown before.
    void SendNext(QDBusConnection bus) {
        if (pending_.empty()) {
            sending_ = false;
            return;
        }
        sending_ = true;
        auto [title, text] = std::move(pending_.front());
        pending_.pop_front();
        QDBusMessage m = QDBusMessage::createMethodCall(kService, kPath, kInterface, "Notify");
        const QVariantMap hints{{QStringLiteral("urgency"), QVariant::fromValue<uchar>(1)}};
        m << title << static_cast<uint>(last_) << QString() << title
          << (markup_ ? text.toHtmlEscaped() : text) << QStringList() << hints
          << static_cast<int>(-1);
        auto* w = new QDBusPendingCallWatcher(bus.asyncCall(m), &context_);
        QObject::connect(w, &QDBusPendingCallWatcher::finished, &context_, [this, w] {
            QDBusPendingReply<uint> reply = *w;
            if (reply.isError())
                LogWrite(1, "notice not shown: %s",
                         reply.error().message().toLocal8Bit().constData());
            else
                last_ = reply.value();  // the next notice replaces this one
            w->deleteLater();
            SendNext(QDBusConnection::sessionBus());
        });
    }

    QObject context_;  // the answers' watchers go with the notifier
    std::deque<std::pair<QString, QString>> pending_;
    bool asked_ = false;
    bool known_ = false;
    bool sending_ = false;
    bool markup_ = false;
    uint last_ = 0;
};

}  // namespace

std::unique_ptr<Notifier> CreateDesktopNotifier() { return std::make_unique<DesktopNotifier>(); }

}  // namespace kv::tool::ui
