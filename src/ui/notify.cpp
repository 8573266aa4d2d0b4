/*
 * Posts a desktop message in two asynchronous D-Bus steps: it asks the service for its
 * capabilities, then sends the text, escaped or plain to match. An error reply to either step
 * leads to the tray icon, or to a log line where there is no tray. The free functions build the
 * text and queue the work to the application object's thread, so callers on other threads never
 * touch the notifier or its tray icon.
 */
#include "ui/notify.h"

#include <QCoreApplication>
#include <QDBusConnection>
#include <QDBusMessage>
#include <QDBusPendingCallWatcher>
#include <QDBusPendingReply>
#include <QDBusVariant>
#include <QPointer>
#include <QSystemTrayIcon>
#include <QVariantMap>

#include <optional>

#include "base/log.h"
#include "ui/constants.h"
#include "ui/format.h"
#include "ui/theme.h"
#include "ui/widgets.h"

namespace tovi::ui {
namespace {

constexpr const char* kService = "org.freedesktop.Notifications";
constexpr const char* kPath = "/org/freedesktop/Notifications";
constexpr const char* kInterface = "org.freedesktop.Notifications";

// Lives on the UI thread as a child of the application.
class Notifier : public QObject {
 public:
  explicit Notifier(QObject* parent) : QObject(parent) {}

  static Notifier& get() {
    // QPointer turns null when the application deletes its child, so a later application object
    // gets a fresh notifier instead of a dangling pointer.
    static QPointer<Notifier> one;
    if (!one) one = new Notifier(QCoreApplication::instance());
    return *one;
  }

  void send(const QString& title, const QString& body) {
    // The service's capabilities decide whether the body must be escaped. Asked every time:
    // notifications are rare, and the service may have been replaced since the last one.
    auto call = QDBusConnection::sessionBus().asyncCall(
        QDBusMessage::createMethodCall(kService, kPath, kInterface, "GetCapabilities"));
    auto* w = new QDBusPendingCallWatcher(call, this);
    // The strings are captured by value because the reply arrives after send has returned; `this`
    // as context drops the callback if the notifier dies first.
    connect(w, &QDBusPendingCallWatcher::finished, this, [this, title, body](auto* w) {
      w->deleteLater();
      QDBusPendingReply<QStringList> r = *w;
      if (r.isError()) {
        fallback(title, body, r.error().message());
        return;
      }
      notifyNow(title, r.value().contains("body-markup") ? body.toHtmlEscaped() : body);
    });
  }

 private:
  void notifyNow(const QString& title, const QString& body) {
    QVariantMap hints;
    hints.insert("desktop-entry", QString("dev.halvorn.tovi"));
    QDBusMessage m = QDBusMessage::createMethodCall(kService, kPath, kInterface, "Notify");
    // D-Bus derives the call's signature from these C++ types, so the explicit quint32 and qint32
    // and the order of the arguments must stay as they are.
    m << QString("Tovi") << quint32(0) << QString() << title << body << QStringList() << hints
      << qint32(-1);
    auto* w = new QDBusPendingCallWatcher(QDBusConnection::sessionBus().asyncCall(m), this);
    connect(w, &QDBusPendingCallWatcher::finished, this, [this, title, body](auto* w) {
      w->deleteLater();
      QDBusPendingReply<quint32> r = *w;
      if (r.isError()) fallback(title, body, r.error().message());
    });
  }

  void fallback(const QString& title, const QString& body, const QString& why) {
    if (QSystemTrayIcon::isSystemTrayAvailable()) {
      // Created on the first fallback and reused after that, so repeated failures don't add more
      // icons.
      if (!tray_) {
        tray_ = new QSystemTrayIcon(logoIcon(), this);
        tray_->setToolTip("Tovi");
        tray_->show();
      }
      tray_->showMessage(title, body, QSystemTrayIcon::Information);
      return;
    }
    base::Logf("[ui] уведомление не показано (%s): %s — %s", why.toStdString().c_str(),
               title.toStdString().c_str(), oneLine(body.toStdString(), kLineChars).c_str());
  }

  QSystemTrayIcon* tray_ = nullptr;
};

}  // namespace

Note fileReceivedNote(const std::string& name, const std::string& path, const std::string& error) {
  const std::string shown = oneLine(name, kNameChars * 2);
  // The error only selects this text: neither its wording nor the path reaches the user.
  if (!error.empty()) return {"Tovi", "Не удалось принять файл: " + shown};
  return {"Tovi — файл получен", shown + "\n→ " + plainLines(path, kLineChars)};
}

void notifyFileReceived(const std::string& name, const std::string& path,
                        const std::string& error) {
  const Note n = fileReceivedNote(name, path, error);
  notify(n.title, n.body);
}

void notify(const std::string& title, const std::string& body) {
  QCoreApplication* app = QCoreApplication::instance();
  // With no application object there is no thread to queue to, so the message is dropped.
  if (!app) return;
  QMetaObject::invokeMethod(
      app, [t = qs(title), b = qs(body)] { Notifier::get().send(t, b); }, Qt::QueuedConnection);
}

}  // namespace tovi::ui
