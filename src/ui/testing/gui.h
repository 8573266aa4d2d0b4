// The QApplication of widget tests: a private Xvfb (the xcb platform, as users run it), the
// brand theme installed, started once per test binary from the main thread. Helpers wait for
// conditions while the event loop runs, find top-level windows, and save screenshots when
// TOVI_UI_SHOTS names a folder.
#pragma once

#include <QApplication>
#include <QWidget>

#include <chrono>
#include <functional>
#include <string>

namespace tovi::ui::testing {

// Starts Xvfb and the application on first use; false (with the reason in `why`) when the
// display cannot be had.
bool EnsureApp(std::string* why = nullptr);

// Runs the event loop until `pred` holds or `timeout` passes; returns `pred`.
bool WaitFor(const std::function<bool()>& pred,
             std::chrono::milliseconds timeout = std::chrono::seconds(10));
// Runs the event loop until everything queued so far has run.
void Drain();

// The visible top-level windows of type T (and with this title, when not empty).
template <class T>
QList<T*> Windows(const QString& title = {}) {
  QList<T*> out;
  for (QWidget* w : QApplication::topLevelWidgets()) {
    auto* t = qobject_cast<T*>(w);
    if (t && t->isVisible() && (title.isEmpty() || t->windowTitle() == title)) out.append(t);
  }
  return out;
}
// Closes and deletes every top-level window (between tests).
void CloseAll();

// Saves `w` as <TOVI_UI_SHOTS>/<name>.png when the variable is set.
void Shot(QWidget* w, const std::string& name);

}  // namespace tovi::ui::testing
