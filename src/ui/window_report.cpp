#include "ui/window_report.h"

#include <QAbstractButton>
#include <QApplication>
#include <QComboBox>
#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QLabel>
#include <QLineEdit>
#include <QListWidget>
#include <QSaveFile>
#include <QWidget>

#include "ui/remote_screen.h"

namespace tovi::ui {
namespace {

QJsonObject rect(const QWidget* w) {
  const QPoint at = w->mapToGlobal(QPoint(0, 0));
  return {{"x", at.x()}, {"y", at.y()}, {"w", w->width()}, {"h", w->height()}};
}

QJsonObject widget(const QWidget* w) {
  QJsonObject o = rect(w);
  o.insert("class", QString::fromLatin1(w->metaObject()->className()));
  o.insert("enabled", w->isEnabled());
  if (auto* b = qobject_cast<const QAbstractButton*>(w)) {
    o.insert("text", b->text());
    if (b->isCheckable()) o.insert("checked", b->isChecked());
  } else if (auto* l = qobject_cast<const QLabel*>(w)) {
    o.insert("text", l->text());
  } else if (auto* e = qobject_cast<const QLineEdit*>(w)) {
    o.insert("text", e->text());
    if (!e->placeholderText().isEmpty()) o.insert("placeholder", e->placeholderText());
  } else if (auto* c = qobject_cast<const QComboBox*>(w)) {
    o.insert("text", c->currentText());
  } else if (auto* screen = qobject_cast<const RemoteScreen*>(w)) {
    // The picture's size in remote pixels, for tests that map points onto the host.
    o.insert("remoteW", screen->remoteWidth());
    o.insert("remoteH", screen->remoteHeight());
    o.insert("focused", screen->hasFocus());
  } else if (auto* list = qobject_cast<const QListWidget*>(w)) {
    QJsonArray items;
    for (int i = 0; i < list->count(); ++i)
      items.append(list->item(i)->text());
    o.insert("items", items);
  }
  return o;
}

}  // namespace

Inspector::Inspector(QString path, QObject* parent) : QObject(parent), path_(std::move(path)) {
  connect(&timer_, &QTimer::timeout, this, &Inspector::write);
  timer_.start(100);
}

QByteArray Inspector::Describe() {
  QJsonArray windows;
  for (QWidget* top : QApplication::topLevelWidgets()) {
    if (!top->isVisible()) continue;
    QJsonObject win = rect(top);
    win.insert("title", top->windowTitle());
    win.insert("active", top->isActiveWindow());
    QJsonArray items;
    for (QWidget* w : top->findChildren<QWidget*>()) {
      if (!w->isVisible()) continue;
      if (!qobject_cast<QAbstractButton*>(w) && !qobject_cast<QLabel*>(w) &&
          !qobject_cast<QLineEdit*>(w) && !qobject_cast<QComboBox*>(w) &&
          !qobject_cast<QListWidget*>(w) && !qobject_cast<RemoteScreen*>(w))
        continue;
      items.append(widget(w));
    }
    win.insert("widgets", items);
    windows.append(win);
  }
  return QJsonDocument(QJsonObject{{"windows", windows}}).toJson(QJsonDocument::Compact);
}

void Inspector::write() {
  QByteArray now = Describe();
  if (now == last_) return;
  QSaveFile f(path_);
  if (!f.open(QIODevice::WriteOnly)) return;
  f.write(now);
  if (f.commit()) last_ = std::move(now);
}

}  // namespace tovi::ui
