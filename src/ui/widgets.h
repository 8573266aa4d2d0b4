// Small helpers every window of the application uses: the hop to the UI thread, labels that
// never interpret markup, separators and the non-blocking message dialogs.
#pragma once

#include <QCoreApplication>
#include <QFrame>
#include <QLabel>
#include <QMessageBox>
#include <QMetaObject>
#include <QPointer>
#include <QString>

#include <functional>
#include <string>
#include <string_view>
#include <utility>

namespace tovi::ui {

inline QString qs(std::string_view s) {
  return QString::fromUtf8(s.data(), static_cast<qsizetype>(s.size()));
}
inline std::string ss(const QString& s) {
  return s.toStdString();
}

// Queues `fn(*target)` to the UI thread and returns at once; dropped when `target` is gone by
// the time it runs. Safe from any thread, also while `target` is being destroyed on the UI
// thread: the pointer is only looked at there. Copy the QPointer on the UI thread first.
template <class T, class F>
void postTo(const QPointer<T>& target, F&& fn) {
  QCoreApplication* app = QCoreApplication::instance();
  if (!app) return;
  QMetaObject::invokeMethod(
      app,
      [target, fn = std::forward<F>(fn)]() mutable {
        if (T* t = target.data()) fn(*t);
      },
      Qt::QueuedConnection);
}

// A label whose text is always shown literally (peer names may contain markup).
QLabel* plainLabel(const QString& text = {}, QWidget* parent = nullptr);
// Foreign text on one line (see oneLine), elided to `width` pixels in `font`.
std::string elided(const QFont& font, std::string_view text, int width);
// A thin horizontal line in the separator colour.
QFrame* separator(QWidget* parent = nullptr);
// Marks a QPushButton "high" (the prominent blue), "low" or "danger" for the style sheet.
void setImportance(QWidget* button, const char* importance);

// Window-modal message boxes over `parent` that do not block the caller; they delete
// themselves when closed. Texts are plain and cut to a sane length.
QMessageBox* showInfo(QWidget* parent, std::string_view text, std::string_view title = "Tovi");
QMessageBox* showError(QWidget* parent, std::string_view text);
// Asks a yes/no question; `onYes` runs on the UI thread only when the user confirms.
QMessageBox* askConfirm(QWidget* parent, std::string_view title, std::string_view text,
                        std::function<void()> onYes);

}  // namespace tovi::ui
