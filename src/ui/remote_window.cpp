/*
 * Runs a remote session's window from the connection attempt to teardown. openViewer builds the
 * window hidden, hands its events() to viewer::Connect on a background task, then comes back to
 * the UI thread to attach() the connection or discard() the window. From then on viewer callbacks
 * are queued to the UI thread and change the widgets there, while toolbar actions become calls on
 * conn_. Closing goes through release(), which detaches the screen before the connection is closed
 * on a task. conn_ is null before attach() and after release(), so handlers test it first.
 */
#include "ui/remote_window.h"

#include <QCloseEvent>

#include <QDialog>
#include <QHBoxLayout>
#include <QScreen>
#include <QVBoxLayout>
#include <algorithm>

#include "base/log.h"
#include "ui/constants.h"
#include "ui/format.h"
#include "ui/notify.h"
#include "ui/tasks.h"
#include "ui/widgets.h"

namespace tovi::ui {
namespace {

// Closes the connection and drops this reference off the UI thread: both may wait for the
// connection's tasks.
void closeOffUI(std::shared_ptr<RemoteConn> conn) {
  if (!conn) return;
  Tasks::App().Go([c = std::move(conn)](std::stop_token) mutable {
    c->Close();
    // Dropped inside the task: left in the closure, the reference would go whenever and wherever
    // the closure is destroyed.
    c.reset();
  });
}

// Toolbar controls never take the keyboard: every key belongs to the remote screen.
template <class W>
W* unfocused(W* w) {
  w->setFocusPolicy(Qt::NoFocus);
  return w;
}

}  // namespace

const std::vector<SpecialKey>& specialKeys() {
  static const std::vector<SpecialKey> keys = {
      {"Ctrl + Alt + Del", {}},
      {"Alt + Tab", {"LeftAlt", "Tab"}},
      {"Win (Пуск)", {"LeftSuper"}},
      {"Win + D (свернуть всё)", {"LeftSuper", "D"}},
      {"Win + E (Проводник)", {"LeftSuper", "E"}},
      {"PrintScreen", {"Print"}},
      {"Esc", {"Escape"}},
  };
  return keys;
}

std::vector<std::string> displayLabels(const std::vector<proto::DisplayInfo>& displays) {
  std::vector<std::string> out;
  out.reserve(displays.size());
  // The number comes from the display's own Index, not its place in the list: Index 0 reads as
  // monitor 1.
  for (const auto& d : displays)
    out.push_back(base::Sprintf("Монитор %d (%d×%d)", d.Index + 1, d.W, d.H) +
                  (d.Primary ? " — осн." : ""));
  return out;
}

std::string statsText(bool relayed, std::int64_t rttMs) {
  return base::Sprintf("%s · %lld мс", relayed ? "Relay" : "P2P", static_cast<long long>(rttMs));
}

std::string permsText(ViewerTarget target, const proto::Permissions& p) {
  if (target == ViewerTarget::Browser)
    return p.Control ? "Браузер: управление" : "Браузер: просмотр";
  return p.Control ? "Режим: управление" : "Режим: только просмотр";
}

// Only shrinks, never enlarges: 2560×1440 gets scale 0.5, so 1280 by 720 plus the 44-pixel bar,
// 764; 1024×768 keeps scale 1 and becomes 1024×812. The bar is added before the bounds apply, so
// the total height stays within QWIDGETSIZE_MAX.
QSize firstWindowSize(int width, int height) {
  const double scale = width > kRemoteMaxW ? double(kRemoteMaxW) / width : 1.0;
  // In doubles and bounded: the size comes from the other side.
  auto fit = [](double v) { return static_cast<int>(std::clamp(v, 1.0, double(QWIDGETSIZE_MAX))); };
  return {fit(scale * width), fit(scale * height + kRemoteBarH)};
}

RemoteWindow::RemoteWindow(const std::string& shownID, ViewerTarget target) : target_(target) {
  setAttribute(Qt::WA_DeleteOnClose);
  setWindowTitle(qs((target == ViewerTarget::Browser ? "Tovi Browser — " : "Tovi — ") + shownID));

  screen_ = new RemoteScreen;
  perms_ = plainLabel("подключение…");
  link_ = plainLabel();
  link_->setAlignment(Qt::AlignCenter);
  link_->setProperty("role", "hint");

  send_ = unfocused(new QPushButton("Отправить файл…"));
  clipFiles_ = unfocused(new QPushButton("Файлы из буфера…"));
  special_ = unfocused(new QPushButton("Спецклавиши ▾"));
  // They stay disabled until setPerms() brings the rights that allow them.
  for (auto* b : {send_, clipFiles_, special_})
    b->setEnabled(false);
  disp_ = unfocused(new QComboBox);
  disp_->setSizeAdjustPolicy(QComboBox::AdjustToContents);
  disp_->hide();
  qual_ = unfocused(new QComboBox);
  for (const auto& p : kQualityPresets)
    qual_->addItem(qs(p.label));
  qual_->setCurrentIndex(0);
  disconnect_ = unfocused(new QPushButton("Отключиться"));
  setImportance(disconnect_, "danger");
  if (target == ViewerTarget::Browser) {
    special_->hide();
    clipFiles_->hide();
    send_->hide();
  }

  // The toolbar row: rights and selectors on the left, the link in the middle, the actions
  // on the right; the screen fills the rest.
  auto* bar = new QWidget;
  bar->setFixedHeight(kRemoteBarH);
  auto* row = new QHBoxLayout(bar);
  row->setContentsMargins(8, 4, 8, 4);
  row->setSpacing(6);
  row->addWidget(perms_);
  row->addWidget(disp_);
  row->addWidget(qual_);
  row->addWidget(link_, 1);
  row->addWidget(special_);
  row->addWidget(clipFiles_);
  row->addWidget(send_);
  row->addWidget(disconnect_);

  auto* col = new QVBoxLayout(this);
  col->setContentsMargins(0, 0, 0, 0);
  col->setSpacing(0);
  col->addWidget(bar);
  col->addWidget(screen_, 1);
  setFocusProxy(screen_);

  connect(send_, &QPushButton::clicked, this, [this] {
    // sender() is the window's own method, which hides QObject::sender(). It copies conn_
    // unchecked, hence the test before it.
    if (conn_) sendFileDialog(this, sender());
  });
  connect(clipFiles_, &QPushButton::clicked, this, [this] {
    if (conn_) sendClipboardFiles(this, sender());
  });
  connect(special_, &QPushButton::clicked, this, &RemoteWindow::showSpecialKeys);
  connect(disconnect_, &QPushButton::clicked, this, &RemoteWindow::disconnectNow);
  // The selectors are connected after the quality list is filled, so filling it calls no handler.
  // The display list is refilled later and relies on settingDisp_ instead.
  connect(disp_, &QComboBox::currentIndexChanged, this, &RemoteWindow::onDisplayChosen);
  connect(qual_, &QComboBox::currentIndexChanged, this, &RemoteWindow::onQualityChosen);

  resize(kRemoteW, kRemoteH);
}

RemoteWindow::~RemoteWindow() {
  release();
}

viewer::Events RemoteWindow::events() {
  // The connection is closed on a task, so a callback can still arrive after the window is
  // deleted; a QPointer turns null then, where a plain this would dangle.
  QPointer<RemoteWindow> self(this);
  viewer::Events ev;
  ev.OnScreen = [self](int w, int h) {
    postTo(self, [w, h](RemoteWindow& r) { r.onScreenSize(w, h); });
  };
  ev.OnFrame = [self, slot = frames_](const std::shared_ptr<viewer::Picture>& pic) {
    // Stored before the flag is tested: when a repaint is already queued, it clears the flag and
    // loads the picture only later, so it sees this one. If A, B and C arrive before the UI thread
    // runs, A queues the repaint, B and C just replace the picture, and C is drawn.
    slot->picture.store(pic);
    if (slot->queued.exchange(true)) return;
    postTo(self, [slot](RemoteWindow& r) {
      slot->queued.store(false);  // before the read: a newer frame queues its own repaint
      r.screen_->updateFrame(slot->picture.load());
    });
  };
  ev.OnPerms = [self](const proto::Permissions& p) {
    postTo(self, [p](RemoteWindow& r) { r.setPerms(p); });
  };
  ev.OnCursor = [self](int x, int y) {
    postTo(self, [x, y](RemoteWindow& r) { r.screen_->setRemoteCursor(x, y); });
  };
  ev.OnClosed = [self](const std::string& reason) {
    postTo(self, [reason](RemoteWindow& r) { r.onClosed(reason); });
  };
  ev.OnReconnecting = [self](bool on) {
    postTo(self, [on](RemoteWindow& r) { r.setReconnecting(on); });
  };
  ev.OnStats = [self](bool relayed, std::int64_t rtt) {
    postTo(self, [relayed, rtt](RemoteWindow& r) { r.setStats(relayed, rtt); });
  };
  // Captures no window, so a finished file is reported even when the session's window is gone.
  ev.OnFileReceived = [](const std::string& name, const std::string& path,
                         const std::string& error) { notifyFileReceived(name, path, error); };
  ev.OnDisplays = [self](const std::vector<proto::DisplayInfo>& list, int active) {
    postTo(self, [list, active](RemoteWindow& r) { r.setDisplays(list, active); });
  };
  return ev;
}

void RemoteWindow::attach(std::shared_ptr<RemoteConn> conn) {
  conn_ = std::move(conn);
  attached_ = true;
  // A queued OnClosed may have run while conn_ was still null, so that close had nothing to
  // release; the connection that arrives now must be closed here.
  if (closing_) {
    release();  // closed by the connection before Connect returned
    return;
  }
  screen_->setConn(conn_);
  applyQuality();
  show();
  raise();
  activateWindow();
  screen_->setFocus(Qt::ActiveWindowFocusReason);
}

void RemoteWindow::discard() {
  // Set before close(), so an OnClosed still in the queue is ignored by onClosed().
  closing_ = true;
  close();
}

void RemoteWindow::applyQuality() {
  if (!conn_) return;
  // The preset is found by its label, so labels in kQualityPresets must be unique. A new window
  // has the first one selected and sends quality -1, scale 0.
  const std::string chosen = ss(qual_->currentText());
  for (const auto& p : kQualityPresets) {
    if (chosen == p.label) {
      conn_->SetQuality(p.quality, p.scale);
      return;
    }
  }
}

void RemoteWindow::onQualityChosen(int) {
  applyQuality();
}

void RemoteWindow::onDisplayChosen(int index) {
  if (settingDisp_ || !conn_) return;
  // An emptied combo box reports index -1.
  if (index < 0 || index >= static_cast<int>(displays_.size())) return;
  sized_ = false;  // the next picture size fits the window again
  conn_->SetDisplay(displays_[static_cast<std::size_t>(index)].Index);
}

void RemoteWindow::setDisplays(const std::vector<proto::DisplayInfo>& displays, int active) {
  // With fewer than two displays there is nothing to choose.
  if (target_ == ViewerTarget::Browser || displays.size() < 2) {
    disp_->hide();
    return;
  }
  displays_.assign(displays.begin(), displays.begin() + static_cast<std::ptrdiff_t>(std::min(
                                                            displays.size(), kMaxDisplays)));
  // clear() and the first addItem() both change the current index. Without the flag,
  // onDisplayChosen() would send the host a switch nobody asked for and reset sized_.
  settingDisp_ = true;
  disp_->clear();
  for (const auto& label : displayLabels(displays_))
    disp_->addItem(qs(label));
  // active is taken as a position in the list. One outside it, for instance beyond the
  // kMaxDisplays cut, leaves the first label, which the combo box selects by itself.
  if (active >= 0 && active < static_cast<int>(displays_.size())) disp_->setCurrentIndex(active);
  settingDisp_ = false;
  disp_->show();
}

void RemoteWindow::setStats(bool relayed, std::int64_t rttMs) {
  // Statistics arriving during a reconnect must not overwrite its notice. When the reconnect ends,
  // the notice stays until the next statistics replace it.
  if (reconnecting_) return;
  link_->setText(qs(statsText(relayed, rttMs)));
}

void RemoteWindow::setReconnecting(bool on) {
  reconnecting_ = on;
  if (on) link_->setText("переподключение…");
}

void RemoteWindow::onScreenSize(int width, int height) {
  screen_->setRemoteSize(width, height);
  // An empty size leaves sized_ false, so the first real picture still sizes the window. Later
  // sizes only reach the screen widget, and a size the user has set is kept.
  if (sized_ || width <= 0) return;
  sized_ = true;
  QSize want = firstWindowSize(width, height);
  // Never past the screen the window is on: the picture is letterboxed instead.
  if (QScreen* on = QWidget::screen()) want = want.boundedTo(on->availableGeometry().size());
  resize(want);
}

void RemoteWindow::setPerms(const proto::Permissions& p) {
  perms_->setText(qs(permsText(target_, p)));
  if (target_ == ViewerTarget::Browser) return;
  send_->setEnabled(p.Files);
  clipFiles_->setEnabled(p.Files);
  special_->setEnabled(p.Control);
}

void RemoteWindow::onClosed(const std::string& reason) {
  // Closing the connection can itself report OnClosed; the flag keeps that late report from
  // closing the window again.
  if (closing_) return;
  closing_ = true;
  perms_->setText(qs(oneLine(reason, kLineChars)));
  close();
}

void RemoteWindow::showSpecialKeys() {
  if (!attached_ || !conn_) return;
  if (menu_) menu_->close();
  auto* menu = new QMenu(this);
  menu->setAttribute(Qt::WA_DeleteOnClose);
  for (const auto& k : specialKeys()) {
    menu->addAction(qs(k.label), this, [this, keys = k.keys] {
      // Tested again at the click, because the session may end while the menu is open.
      if (!conn_) return;
      if (keys.empty())
        conn_->SendCAD();
      else
        conn_->SendCombo(keys);
    });
  }
  menu_ = menu;
  menu->popup(special_->mapToGlobal(QPoint(0, special_->height())));
}

void RemoteWindow::disconnectNow() {
  // The connection reports OnClosed, which closes the window.
  if (!conn_) return;
  // Copied, not moved: conn_ stays set until the window closes, and release() then calls Close() a
  // second time, so Close() must tolerate repeats.
  Tasks::App().Go([c = conn_](std::stop_token) { c->Close(); });
}

SendFunc RemoteWindow::sender() {
  // The function owns a reference to the connection, so it stays usable after release() has
  // emptied conn_.
  return [c = conn_](const std::string& path, filexfer::SendProgress progress,
                     filexfer::SendDone done) {
    c->SendFile(path, std::move(progress), std::move(done));
  };
}

void RemoteWindow::closeEvent(QCloseEvent* e) {
  closing_ = true;
  release();
  QWidget::closeEvent(e);
}

// May run repeatedly: the move empties conn_, and closeOffUI() ignores null. The destructor relies
// on this after closeEvent(). The screen must let go first, while the connection can still carry
// the key releases.
void RemoteWindow::release() {
  if (screen_) screen_->setConn(nullptr);  // releases what the user still holds pressed
  closeOffUI(std::move(conn_));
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

  // Built before connecting because Connect needs its callbacks. It has no parent, so attach() or
  // discard() must follow, or it stays hidden and is never freed.
  auto* win = new RemoteWindow(shown, req.browser ? ViewerTarget::Browser : ViewerTarget::Computer);

  // Closing the waiting dialog gives up: the attempt is cancelled and nothing is shown.
  auto cancel = std::make_shared<std::stop_source>();
  QObject::connect(wait, &QDialog::finished, wait, [cancel] { cancel->request_stop(); });
  wait->open();

  // A browser page offers viewing and control only: nothing of this desktop's clipboard or
  // downloads folder is opened to it, whatever rights it announces.
  viewer::Options vo = opts;
  if (req.browser) {
    vo.NewClipSyncer = nullptr;
    vo.NewFileReceiver = nullptr;
  }

  QPointer<QDialog> pw(wait);
  QPointer<RemoteWindow> pr(win);
  QPointer<QWidget> pp(parent);
  // events() is called here on the UI thread; the task works on copies and QPointers, as the
  // caller's references and the widgets may be gone before Connect returns.
  Tasks::App().Go([=, ev = win->events(), url = settings.SignalURL, name = settings.Name,
                   id = req.id,
                   password = req.browser ? std::string() : req.password](std::stop_token app) {
    // Application shutdown cancels the attempt through the same stop source as the dialog.
    std::stop_callback onAppStop(app, [cancel] { cancel->request_stop(); });
    auto got = viewer::Connect(cancel->get_token(), url, id, name, password, ev, vo);
    // Tells giving up from failing: after giving up no error is shown, and a connection that
    // succeeded anyway is closed instead of attached.
    const bool gaveUp = cancel->stop_requested();
    std::shared_ptr<RemoteConn> conn = got.ok() ? adapt(*got) : nullptr;
    std::string err = got.ok() ? std::string() : std::string(got.err());
    QCoreApplication* qapp = QCoreApplication::instance();
    if (!qapp) return;
    // Posted to the application object because the dialog, window and parent may each be gone by
    // now; their QPointers are tested on the UI thread.
    QMetaObject::invokeMethod(
        qapp,
        [=]() mutable {
          if (pw) {
            // Disconnected first, or this close would emit finished and request a stop on the
            // token Connect was given.
            pw->disconnect();
            pw->close();
          }
          if (conn && pr && !gaveUp) {
            pr->attach(std::move(conn));
            return;
          }
          // Reached on failure, on giving up, or when the window has already closed itself; conn
          // may be null here.
          closeOffUI(std::move(conn));
          if (pr) pr->discard();
          if (!err.empty() && !gaveUp) showError(pp, err);
        },
        Qt::QueuedConnection);
  });
}

}  // namespace tovi::ui
