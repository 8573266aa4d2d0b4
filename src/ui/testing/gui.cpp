#include "ui/testing/gui.h"

#include <QTest>

#include <cstdlib>
#include <memory>

#include "capture/testing/xvfb.h"
#include "ui/theme.h"

namespace tovi::ui::testing {

bool EnsureApp(std::string* why) {
  static std::string failure;
  static bool done = false;
  if (!done) {
    done = true;
    auto x = capture::testing::Xvfb::Shared({.width = 1280, .height = 900});
    if (!x.ok()) {
      failure = std::string(x.err());
    } else {
      setenv("DISPLAY", (*x)->name().c_str(), 1);
      setenv("QT_QPA_PLATFORM", "xcb", 1);
      unsetenv("WAYLAND_DISPLAY");
      unsetenv("QT_IM_MODULE");  // Qt's own compose input context, as on a plain X session
      static int argc = 1;
      static char name[] = "ui-test";
      static char* argv[] = {name, nullptr};
      auto* app = new QApplication(argc, argv);  // lives as long as the process
      installBrandTheme(*app);
    }
  }
  if (why) *why = failure;
  return failure.empty();
}

bool WaitFor(const std::function<bool()>& pred, std::chrono::milliseconds timeout) {
  return QTest::qWaitFor(pred, static_cast<int>(timeout.count()));
}

void Drain() {
  for (int i = 0; i < 3; ++i)
    QCoreApplication::processEvents(QEventLoop::AllEvents, 50);
  QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
}

void CloseAll() {
  for (QWidget* w : QApplication::topLevelWidgets()) {
    w->setAttribute(Qt::WA_DeleteOnClose);
    if (!w->close()) w->deleteLater();  // a window that refuses (the toolbar) goes anyway
  }
  Drain();
}

void Shot(QWidget* w, const std::string& name) {
  const char* dir = std::getenv("TOVI_UI_SHOTS");
  if (!dir || !*dir || !w) return;
  w->grab().save(QString::fromStdString(std::string(dir) + "/" + name + ".png"));
}

}  // namespace tovi::ui::testing
