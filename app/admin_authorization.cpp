/*
 * Asks polkit over D-Bus whether this process may control administrator windows, and turns the
 * reply into one AdminAnswer. Ask sends the question and returns a handle that owns the shared
 * State; the timer and watcher lambdas hold weak pointers, so an answer that comes after the
 * handle is gone finds nothing to call. Answers pass through State::Finish, which lets only the
 * first one out. Destroying the handle earlier marks the state answered and cancels the question
 * at polkit.
 */
#include "app/admin_authorization.h"

#include <unistd.h>

#include <QDBusArgument>
#include <QDBusConnection>
#include <QDBusMessage>
#include <QDBusMetaType>
#include <QDBusPendingCallWatcher>
#include <QMap>
#include <QTimer>
#include <QVariantMap>
#include <atomic>

namespace polkit_wire {

// polkit's Subject: (sa{sv}), the kind and its details.
struct Subject {
  QString kind;
  QVariantMap details;
};
using Details = QMap<QString, QString>;

QDBusArgument& operator<<(QDBusArgument& arg, const Subject& s) {
  arg.beginStructure();
  arg << s.kind << s.details;
  arg.endStructure();
  return arg;
}

const QDBusArgument& operator>>(const QDBusArgument& arg, Subject& s) {
  arg.beginStructure();
  arg >> s.kind >> s.details;
  arg.endStructure();
  return arg;
}

}  // namespace polkit_wire

Q_DECLARE_METATYPE(polkit_wire::Subject)

namespace {

constexpr char kService[] = "org.freedesktop.PolicyKit1";
constexpr char kPath[] = "/org/freedesktop/PolicyKit1/Authority";
constexpr char kInterface[] = "org.freedesktop.PolicyKit1.Authority";
constexpr uint32_t kAllowUserInteraction = 1;
// Someone may have to fetch the administrator to type the password.
constexpr int kAnswerTimeoutMs = 10 * 60 * 1000;

void RegisterTypes() {
  // The types must be registered before Ask wraps them in a QVariant for the message. The static
  // initializer does it on the first call only.
  static const bool once = [] {
    qDBusRegisterMetaType<polkit_wire::Subject>();
    qDBusRegisterMetaType<polkit_wire::Details>();
    return true;
  }();
  (void)once;
}

// The pid keeps ids of different processes apart and the counter those of one process: pid 1234
// gives ravo-1234-1, then ravo-1234-2.
QString NextCancellationId() {
  static std::atomic<unsigned> counter{0};
  return QStringLiteral("ravo-%1-%2").arg(::getpid()).arg(++counter);
}

AdminAnswer Failed(std::string detail) { return AdminAnswer{false, 4, std::move(detail)}; }

AdminAnswer FromReply(const QDBusMessage& reply) {
  if (reply.type() == QDBusMessage::ErrorMessage)
    return Failed((reply.errorName() + QStringLiteral(": ") + reply.errorMessage()).toStdString());
  const QList<QVariant> args = reply.arguments();
  if (args.size() != 1 || !args[0].canConvert<QDBusArgument>()) return Failed("unexpected reply");
  const QDBusArgument result = args[0].value<QDBusArgument>();
  bool authorized = false, challenge = false;
  polkit_wire::Details details;
  result.beginStructure();
  result >> authorized >> challenge >> details;
  result.endStructure();
  // The order decides: a granted answer wins, then a dismissed dialog gives 3, and the rest is 1.
  // The challenge flag changes only the text.
  if (authorized) return AdminAnswer{true, 0, {}};
  if (details.value(QStringLiteral("polkit.dismissed")) == QStringLiteral("true")) return AdminAnswer{false, 3, "dismissed"};
  return AdminAnswer{false, 1, challenge ? "authentication needed, none given" : "not authorized"};
}

}  // namespace

struct AdminAuthorization::State {
  // QDBusConnection has no default constructor, so an unconnected one stands here until Ask
  // assigns the real bus.
  QDBusConnection bus{QString()};
  QString cancellationId;
  std::function<void(AdminAnswer)> done;
  std::unique_ptr<QDBusPendingCallWatcher> watcher;
  bool answered = false;

  void Finish(AdminAnswer answer) {
    if (answered) return;
    // Set before the callback runs: the callback may destroy the handle, whose destructor then
    // returns early instead of cancelling an answered question.
    answered = true;
    auto callback = std::move(done);
    if (callback) callback(std::move(answer));
  }
};

std::unique_ptr<AdminAuthorization> AdminAuthorization::Ask(const std::string& busAddress,
                                                            std::function<void(AdminAnswer)> done) {
  RegisterTypes();
  auto state = std::make_shared<State>();
  state->done = std::move(done);
  state->bus = busAddress.empty()
                   ? QDBusConnection::systemBus()
                   : QDBusConnection::connectToBus(QString::fromStdString(busAddress), QStringLiteral("ravo-admin"));
  std::unique_ptr<AdminAuthorization> handle(new AdminAuthorization(state));
  // A strong pointer in the watcher's lambda would form a cycle, since State owns the watcher, and
  // would keep the State alive past its handle.
  std::weak_ptr<State> weak = state;
  if (!state->bus.isConnected()) {
    // Answered from the event loop, as a real answer would be.
    std::string why = "no system bus: " + state->bus.lastError().message().toStdString();
    // A named connection that failed would be handed out again as it is.
    if (!busAddress.empty()) QDBusConnection::disconnectFromBus(state->bus.name());
    QTimer::singleShot(0, [weak, why] {
      if (auto s = weak.lock()) s->Finish(Failed(why));
    });
    return handle;
  }

  // The subject is this process as the bus knows it: polkit asks the bus
  // for its pid and user, so neither can be claimed falsely or reused.
  polkit_wire::Subject subject{QStringLiteral("system-bus-name"),
                               QVariantMap{{QStringLiteral("name"), state->bus.baseService()}}};
  state->cancellationId = NextCancellationId();
  QDBusMessage call = QDBusMessage::createMethodCall(kService, kPath, kInterface, QStringLiteral("CheckAuthorization"));
  // The argument order and types must match CheckAuthorization's signature; the flags go out as an
  // unsigned 32-bit value because kAllowUserInteraction is uint32_t.
  call << QVariant::fromValue(subject) << QString::fromLatin1(kAdminWindowsAction)
       << QVariant::fromValue(polkit_wire::Details{}) << kAllowUserInteraction << state->cancellationId;
  call.setInteractiveAuthorizationAllowed(true);
  state->watcher = std::make_unique<QDBusPendingCallWatcher>(state->bus.asyncCall(call, kAnswerTimeoutMs));
  QObject::connect(state->watcher.get(), &QDBusPendingCallWatcher::finished, [weak](QDBusPendingCallWatcher* w) {
    auto s = weak.lock();
    if (!s) return;
    // Never deleted from inside its own signal.
    w->deleteLater();
    (void)s->watcher.release();
    // The local s keeps the State alive through the callback, even when that destroys the handle;
    // w is still valid because deleteLater waits for the event loop.
    s->Finish(FromReply(w->reply()));
  });
  return handle;
}

AdminAuthorization::~AdminAuthorization() {
  if (!state_ || state_->answered) return;
  state_->answered = true;
  // No watcher means that Ask found no bus and sent nothing, so there is nothing to cancel.
  if (state_->watcher && state_->bus.isConnected()) {
    // The dialog would otherwise stay up for a question nobody waits for.
    QDBusMessage cancel =
        QDBusMessage::createMethodCall(kService, kPath, kInterface, QStringLiteral("CancelCheckAuthorization"));
    cancel << state_->cancellationId;
    // NoBlock sends without waiting for a reply, so the destructor does not hold up the UI thread.
    state_->bus.call(cancel, QDBus::NoBlock);
  }
  state_->watcher.reset();
}
