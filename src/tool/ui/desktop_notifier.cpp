#include "tool/ui/desktop_notifier.h"

#include <QDBusConnection>
#include <QDBusMessage>
#include <QDBusPendingCallWatcher>
#include <QStringList>
#include <QVariantMap>
#include <deque>
#include <set>
#include <functional>
#include <utility>

#include "tool/core/client_log.h"

namespace kv::tool::ui {
namespace {

constexpr const char* kService = "org.freedesktop.Notifications";
constexpr const char* kPath = "/org/freedesktop/Notifications";
constexpr const char* kInterface = "org.freedesktop.Notifications";
// The action a notice's service runs when the notice itself is clicked.
constexpr const char* kDefaultAction = "default";

// Receives the service's ActionInvoked signal (a slot: the bus connects by name).
class ActionReceiver : public QObject {
    Q_OBJECT
public:
    std::function<void(uint, const QString&)> onAction;
public slots:
    void ActionInvoked(uint id, const QString& key) {
        if (onAction) onAction(id, key);
    }
};

class DesktopNotifier : public Notifier {
public:
    void Notify(const QString& title, const QString& text) override {
        QDBusConnection bus = QDBusConnection::sessionBus();
        if (!bus.isConnected()) {
            LogWrite(1, "no session bus: notice dropped");
            return;
        }
        Subscribe(bus);
        pending_.emplace_back(title, text);
        if (asked_) {
            if (known_ && !sending_) SendNext(bus);
            return;
        }
        // Whether the body may hold markup (then it is escaped): asked once.
        asked_ = true;
        Call(bus, QDBusMessage::createMethodCall(kService, kPath, kInterface, "GetCapabilities"),
             "notification service", [this](const QDBusMessage& answer) {
                 const QStringList caps = answer.arguments().value(0).toStringList();
                 markup_ = caps.contains(QStringLiteral("body-markup"));
             });
    }

    void SetOnActivated(std::function<void()> onActivated) override {
        onActivated_ = std::move(onActivated);
    }

private:
    // Listens for the activation of this tool's notices (once).
    void Subscribe(QDBusConnection bus) {
        if (subscribed_ || !onActivated_) return;
        receiver_.onAction = [this](uint id, const QString& key) {
            if (key != QLatin1String(kDefaultAction) || ours_.count(id) == 0) return;
            LogWrite(3, "notice %u activated", id);
            if (onActivated_) onActivated_();
        };
        subscribed_ = bus.connect(kService, kPath, kInterface, "ActionInvoked", &receiver_,
                                  SLOT(ActionInvoked(uint, QString)));
        if (!subscribed_) LogWrite(1, "notices: activation not followed");
    }

    // Sends m; onAnswer gets a good answer, a failure is logged with what.
    // Either way the next pending notice goes afterwards.
    void Call(QDBusConnection bus, const QDBusMessage& m, const char* what,
              std::function<void(const QDBusMessage&)> onAnswer) {
        auto* w = new QDBusPendingCallWatcher(bus.asyncCall(m), &context_);
        QObject::connect(
            w, &QDBusPendingCallWatcher::finished, &context_, [this, w, what, onAnswer] {
                const QDBusMessage answer = w->reply();
                if (answer.type() == QDBusMessage::ErrorMessage)
                    LogWrite(1, "%s: %s", what, answer.errorMessage().toLocal8Bit().constData());
                else
                    onAnswer(answer);
                known_ = true;
                w->deleteLater();
                SendNext(QDBusConnection::sessionBus());
            });
    }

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
        // Clicking the notice runs its default action: the window shows.
        QStringList actions;
        if (onActivated_) actions << QLatin1String(kDefaultAction) << title;
        m << title << static_cast<uint>(last_) << QString() << title
          << (markup_ ? text.toHtmlEscaped() : text) << actions << hints << static_cast<int>(-1);
        // The next notice replaces this one.
        Call(bus, m, "notice not shown", [this](const QDBusMessage& answer) {
            last_ = answer.arguments().value(0).toUInt();
            if (ours_.size() >= 64) ours_.erase(ours_.begin());
            ours_.insert(last_);
        });
    }

    QObject context_;  // the answers' watchers go with the notifier
    ActionReceiver receiver_;
    std::function<void()> onActivated_;
    bool subscribed_ = false;
    std::set<uint> ours_;  // the ids the service gave this tool's notices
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

#include "desktop_notifier.moc"
