#include "ui/files.h"

#include <QFileDialog>
#include <QHBoxLayout>
#include <QPushButton>
#include <QUrl>
#include <QVBoxLayout>

#include <atomic>
#include <memory>

#include "ui/constants.h"
#include "ui/format.h"
#include "ui/widgets.h"

namespace tovi::ui {
namespace {

constexpr int kBarSteps = 1000;

// The newest progress of one transfer. The sender may report thousands of times a second;
// only one update is queued to the UI thread at a time, and it shows the newest value.
struct Progress {
  std::atomic<int> permille{-1};
  std::atomic<bool> queued{false};
};

}  // namespace

void sendFileDialog(QWidget* window, SendFunc send) {
  auto* fd = new QFileDialog(window, "Отправить файл");
  fd->setAttribute(Qt::WA_DeleteOnClose);
  fd->setFileMode(QFileDialog::ExistingFile);
  fd->setAcceptMode(QFileDialog::AcceptOpen);
  QPointer<QWidget> win(window);
  // fileSelected, not urlSelected: Qt's own dialog (no native one on this desktop) reports
  // only the former; a native dialog reports both for a local file.
  QObject::connect(fd, &QFileDialog::fileSelected, fd,
                   [win, send = std::move(send)](const QString& file) {
                     if (file.isEmpty() || !win) return;
                     sendChosenFile(win, send, uriPath(ss(file)));
                   });
  fd->open();
}

QDialog* sendChosenFile(QWidget* window, const SendFunc& send, const std::string& path) {
  auto* dlg = new QDialog(window);
  dlg->setAttribute(Qt::WA_DeleteOnClose);
  dlg->setWindowTitle("Отправка файла");
  auto* col = new QVBoxLayout(dlg);
  col->setContentsMargins(18, 16, 18, 16);
  col->setSpacing(10);
  const std::string base = path.substr(path.find_last_of('/') + 1);
  auto* name = plainLabel(qs(oneLine(base, kNameChars)));
  col->addWidget(name);
  auto* bar = new QProgressBar;
  bar->setRange(0, kBarSteps);
  bar->setValue(0);
  bar->setMinimumWidth(280);
  col->addWidget(bar);
  auto* row = new QHBoxLayout;
  row->addStretch(1);
  auto* hide = new QPushButton("Скрыть");
  row->addWidget(hide);
  col->addLayout(row);
  // "Скрыть" only hides: the transfer goes on.
  QObject::connect(hide, &QPushButton::clicked, dlg, &QWidget::hide);
  dlg->show();

  QPointer<QDialog> pd(dlg);
  QPointer<QWidget> win(window);
  auto prog = std::make_shared<Progress>();
  filexfer::SendProgress onProgress = [pd, prog](std::uint64_t sent, std::uint64_t total) {
    if (total == 0) return;
    const auto pm = static_cast<int>(std::min<std::uint64_t>(sent, total) * kBarSteps / total);
    prog->permille.store(pm);
    if (prog->queued.exchange(true)) return;
    postTo(pd, [prog](QDialog& d) {
      prog->queued.store(false);
      if (auto* b = d.findChild<QProgressBar*>()) b->setValue(prog->permille.load());
    });
  };
  filexfer::SendDone onDone = [pd, win](const std::string& error) {
    QCoreApplication* app = QCoreApplication::instance();
    if (!app) return;
    QMetaObject::invokeMethod(
        app,
        [pd, win, error] {
          if (pd) pd->close();
          if (!error.empty())
            showError(win, error);
          else
            showInfo(win, "Файл отправлен.");
        },
        Qt::QueuedConnection);
  };
  send(path, std::move(onProgress), std::move(onDone));
  return dlg;
}

void sendClipboardFiles(QWidget* window, const SendFunc&) {
  showInfo(window, "В буфере обмена нет файлов. Скопируйте их в Проводнике (Ctrl+C) и повторите.");
}

}  // namespace tovi::ui
