// Inspector: writes what the application shows (visible windows, their widgets with text,
// state and place on the screen) to a JSON file a few times a second, so an end-to-end test
// can find a real button and click it through the X server. Only the test build turns it on.
#pragma once

#include <QObject>
#include <QString>
#include <QTimer>

namespace tovi::ui {

class Inspector : public QObject {
 public:
  Inspector(QString path, QObject* parent);
  // The description, as written.
  static QByteArray Describe();

 private:
  void write();
  QString path_;
  QByteArray last_;
  QTimer timer_;
};

}  // namespace tovi::ui
