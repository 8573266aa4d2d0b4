#include "ui/viewer_window.h"

#include <QCloseEvent>
#include <QDialog>
#include <QHBoxLayout>
#include <QVBoxLayout>

#include "base/log.h"
#include "ui/constants.h"
#include "ui/format.h"
#include "ui/notify.h"
#include "ui/tasks.h"
#include "ui/widgets.h"

namespace tovi::ui {

RemoteWindow::RemoteWindow(const std::string& shownID, bool browser) : browser_(browser) {
  setAttribute(Qt::WA_DeleteOnClose);
  setWindowTitle(qs((browser ? "Tovi Browser — " : "Tovi — ") + shownID));

  auto* col = new QVBoxLayout(this);
  col->setContentsMargins(12, 8, 12, 12);
  col->setSpacing(8);
  auto* bar = new QHBoxLayout;
  perms_ = plainLabel("подключение…");
  link_ = plainLabel();
  link_->setAlignment(Qt::AlignCenter);
  link_->setProperty("role", "hint");
  disconnect_ = new QPushButton("Отключиться");
  setImportance(disconnect_, "danger");
  bar->addWidget(perms_, 1);
  bar->addWidget(link_, 1);
  bar->addStretch(1);
  bar->addWidget(disconnect_);
  col->addLayout(bar);
  col->addWidget(separator());

  screen_ = plainLabel("ожидание изображения…");
  screen_->setAlignment(Qt::AlignCenter);
  screen_->setProperty("role", "hint");
  col->addWidget(screen_, 1);

  connect(disconnect_, &QPushButton::clicked, this, [this] {
    // The connection reports OnClosed, which closes the window.
    if (conn_) conn_->Close();
  });
}

RemoteWindow::~RemoteWindow() {
  release();
}

viewer::Events RemoteWindow::events() {
  QPointer<RemoteWindow> self(this);
  viewer::Events ev;
  ev.OnScreen = [self](int w, int h) {
    postTo(self, [w, h](RemoteWindow& r) { r.onScreenSize(w, h); });
  };
  ev.OnFrame = [self, frames = frames_](const std::shared_ptr<viewer::Picture>&) {
    frames->count.fetch_add(1);
    if (frames->queued.exchange(true)) return;
    postTo(self, [](RemoteWindow& r) { r.onFrames(); });
  };
  ev.OnPerms = [self](const proto::Permissions& p) {
    postTo(self, [p](RemoteWindow& r) { r.setPerms(p); });
  };
  ev.OnClosed = [self](const std::string& reason) {
    postTo(self, [reason](RemoteWindow& r) { r.onClosed(reason); });
  };
  ev.OnReconnecting = [self](bool on) {
    postTo(self, [on](RemoteWindow& r) { r.setReconnecting(on); });
  };
  ev.OnFileReceived = [](const std::string& name, const std::string& path,
                         const std::string& error) { notifyFileReceived(name, path, error); };
  ev.OnStats = [self](bool relayed, std::int64_t rtt) {
    postTo(self, [relayed, rtt](RemoteWindow& r) { r.setStats(relayed, rtt); });
  };
  return ev;
}

void RemoteWindow::attach(std::shared_ptr<viewer::Conn> conn) {
  conn_ = std::move(conn);
  if (closing_) {
    release();  // closed by the connection before Connect returned
    return;
  }
  show();
}

void RemoteWindow::discard() {
  closing_ = true;
  close();
}

void RemoteWindow::setPerms(const proto::Permissions& p) {
  if (browser_)
    perms_->setText(p.Control ? "Браузер: управление" : "Браузер: просмотр");
  else
    perms_->setText(p.Control ? "Режим: управление" : "Режим: только просмотр");
}

void RemoteWindow::setStats(bool relayed, std::int64_t rttMs) {
  if (reconnecting_) return;
  link_->setText(QString("%1 · %2 мс").arg(relayed ? "Relay" : "P2P").arg(rttMs));
}

void RemoteWindow::setReconnecting(bool on) {
  reconnecting_ = on;
  if (on) link_->setText("переподключение…");
}

void RemoteWindow::onScreenSize(int w, int h) {
  width_ = w;
  height_ = h;
  onFrames();
}

void RemoteWindow::onFrames() {
  frames_->queued.store(false);
  if (width_ <= 0) return;
  screen_->setText(
      QString("экран %1×%2 · кадров: %3").arg(width_).arg(height_).arg(frames_->count.load()));
}

void RemoteWindow::onClosed(const std::string& reason) {
  if (closing_) return;
  closing_ = true;
  perms_->setText(qs(oneLine(reason, kLineChars)));
  close();
}

void RemoteWindow::closeEvent(QCloseEvent* e) {
  closing_ = true;
  release();
  QWidget::closeEvent(e);
}

void RemoteWindow::release() {
  if (!conn_) return;
  // Close and the destructor wait for the connection's tasks: never on the UI thread.
  Tasks::App().Go([c = std::move(conn_)](std::stop_token) mutable {
    c->Close();
    c.reset();
  });
}

void openViewer(QWidget* parent, const config::Config& settings, const ViewerRequest& req,
                const viewer::Options& opts) {
  const std::string shown = formatID(req.id);
  auto* wait = new QDialog(parent);
  wait->setAttribute(Qt::WA_DeleteOnClose);
  wait->setWindowTitle(qs("Подключение к " + shown));
  auto* col = new QVBoxLayout(wait);
  col->setContentsMargins(20, 18, 20, 18);
  auto* text = plainLabel(qs(std::string("Запрос к ") + (req.browser ? "браузеру" : "компьютеру") +
                             " отправлен. Ожидание подтверждения (до 60 с)…"));
  text->setWordWrap(true);
  text->setMinimumWidth(300);
  col->addWidget(text);

  auto* win = new RemoteWindow(shown, req.browser);
  win->resize(720, 440);

  // Closing the waiting dialog gives up: the attempt is cancelled and nothing is shown.
  auto cancel = std::make_shared<std::stop_source>();
  QObject::connect(wait, &QDialog::finished, wait, [cancel] { cancel->request_stop(); });
  wait->open();

  QPointer<QDialog> pw(wait);
  QPointer<RemoteWindow> pr(win);
  QPointer<QWidget> pp(parent);
  Tasks::App().Go([=, ev = win->events(), url = settings.SignalURL, name = settings.Name,
                   id = req.id,
                   password = req.browser ? std::string() : req.password](std::stop_token app) {
    std::stop_callback onAppStop(app, [cancel] { cancel->request_stop(); });
    auto got = viewer::Connect(cancel->get_token(), url, id, name, password, ev, opts);
    const bool gaveUp = cancel->stop_requested();
    std::shared_ptr<viewer::Conn> conn = got.ok() ? *got : nullptr;
    std::string err = got.ok() ? std::string() : std::string(got.err());
    QCoreApplication* qapp = QCoreApplication::instance();
    if (!qapp) return;
    QMetaObject::invokeMethod(
        qapp,
        [=]() mutable {
          if (pw) {
            pw->disconnect();
            pw->close();
          }
          if (conn && pr && !gaveUp) {
            pr->attach(std::move(conn));
            return;
          }
          if (conn) {
            Tasks::App().Go([c = std::move(conn)](std::stop_token) mutable {
              c->Close();
              c.reset();
            });
          }
          if (pr) pr->discard();
          if (!err.empty() && !gaveUp) showError(pp, err);
        },
        Qt::QueuedConnection);
  });
}

}  // namespace tovi::ui
