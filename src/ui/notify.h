// Desktop notifications: the freedesktop notification service on the session bus
// (org.freedesktop.Notifications), or a tray balloon when no such service answers, or at
// least a log line. Callable from any thread; the work happens on the UI thread.
#pragma once

#include <string>

namespace tovi::ui {

// "Tovi — файл получен" / name + "\n→ " + path, or "Tovi" / "Не удалось принять файл: " + name.
void notifyFileReceived(const std::string& name, const std::string& path, const std::string& error);
// Any notification; `body` is plain text (escaped for services that read markup).
void notify(const std::string& title, const std::string& body);

// What notifyFileReceived shows, for tests.
struct Note {
  std::string title;
  std::string body;
};
Note fileReceivedNote(const std::string& name, const std::string& path, const std::string& error);

}  // namespace tovi::ui
