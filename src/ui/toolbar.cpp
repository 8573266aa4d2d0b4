/*
 * Gives the local user a window for the running session and passes each choice on: check boxes to
 * Set, the file buttons to SendFile, the end button to Close. It works through ToolbarSession,
 * which adapt puts around a host::Session. Closing goes the other way: closeEvent refuses until
 * closeToolbar has set closed_, and after that Qt deletes the window.
 */
#include "ui/toolbar.h"

#include <QCloseEvent>
#include <QFontMetrics>
#include <QGridLayout>
#include <QVBoxLayout>

#include "host/session.h"
#include "ui/constants.h"
#include "ui/widgets.h"

namespace tovi::ui {
namespace {

// Forwards each call unchanged. It shares ownership of the session, which therefore lives at least
// as long as this adapter.
class HostSession final : public ToolbarSession {
 public:
  explicit HostSession(std::shared_ptr<host::Session> s) : s_(std::move(s)) {}
  std::string PeerName() const override { return s_->PeerName(); }
  proto::Permissions Perms() const override { return s_->Perms(); }
  // There is no default case: a new Right does nothing here until it gets its own.
  void Set(Right r, bool on) override {
    switch (r) {
      case Right::Control:
        s_->SetControl(on);
        break;
      case Right::Clipboard:
        s_->SetClipboard(on);
        break;
      case Right::Files:
        s_->SetFiles(on);
        break;
    }
  }
  void SendFile(const std::string& path, filexfer::SendProgress progress,
                filexfer::SendDone done) override {
    s_->SendFile(path, std::move(progress), std::move(done));
  }
  void Close() override { s_->Close(); }

 private:
  const std::shared_ptr<host::Session> s_;
};

}  // namespace

std::shared_ptr<ToolbarSession> adapt(std::shared_ptr<host::Session> s) {
  return std::make_shared<HostSession>(std::move(s));
}

SessionToolbar::SessionToolbar(std::shared_ptr<ToolbarSession> session)
    : session_(std::move(session)) {
  // Requires the toolbar to be created with new, as showToolbar does.
  setAttribute(Qt::WA_DeleteOnClose);
  // CustomizeWindowHint drops the default title bar buttons, leaving the title and the minimise
  // button asked for here. Other ways to close the window still reach closeEvent.
  setWindowFlags(Qt::Window | Qt::WindowStaysOnTopHint | Qt::WindowTitleHint |
                 Qt::CustomizeWindowHint | Qt::WindowMinimizeButtonHint);
  setWindowTitle("Tovi — активная сессия");

  auto* col = new QVBoxLayout(this);
  col->setContentsMargins(12, 12, 12, 12);
  col->setSpacing(6);

  auto* name = plainLabel();
  name->setAlignment(Qt::AlignCenter);
  name->setWordWrap(true);
  QFont bold = name->font();
  bold.setBold(true);
  name->setFont(bold);
  // Width left for the name alone: the window less both 12-pixel margins, 8 spare pixels and the
  // quotation marks. At a width of 320 that is 288 less the marks. It is measured in bold because
  // the label is drawn in bold.
  const int room = kToolbarW - 2 * 12 - 8 - QFontMetrics(bold).horizontalAdvance("«»");
  name->setText(qs(connectedText(elided(bold, session_->PeerName(), room))));
  col->addWidget(name);

  link_ = plainLabel("соединение…");
  link_->setAlignment(Qt::AlignCenter);
  link_->setProperty("role", "hint");
  col->addWidget(link_);
  col->addWidget(separator());

  const proto::Permissions now = session_->Perms();
  for (const auto& t : kToolbarRights) {
    auto* b = new QCheckBox(t.label);
    // Set before the signal is connected, so showing the current rights does not send them back to
    // the session.
    b->setChecked(granted(now, t.right));
    const Right r = t.right;
    // The session tells the viewer and takes effect at once (revoking control also
    // releases what the viewer holds pressed).
    connect(b, &QCheckBox::toggled, this, [this, r](bool on) { session_->Set(r, on); });
    // The enum value is the index, here and in box(), so rights must stay within 0 to 2.
    boxes_[static_cast<int>(t.right)] = b;
    col->addWidget(b);
  }

  auto* row = new QGridLayout;
  row->setHorizontalSpacing(8);
  send_ = new QPushButton("Отправить файл…");
  clip_ = new QPushButton("Файлы из буфера…");
  send_->setProperty("compact", true);
  clip_->setProperty("compact", true);
  row->addWidget(send_, 0, 0);
  row->addWidget(clip_, 0, 1);
  row->setColumnStretch(0, 1);
  row->setColumnStretch(1, 1);
  col->addSpacing(4);
  col->addLayout(row);

  end_ = new QPushButton("Завершить сессию");
  setImportance(end_, "danger");
  col->addWidget(end_);

  // Captures the session rather than the toolbar, so a copy held by a transfer keeps the session
  // alive.
  auto sendFunc = [s = session_](const std::string& path, filexfer::SendProgress p,
                                 filexfer::SendDone d) {
    s->SendFile(path, std::move(p), std::move(d));
  };
  connect(send_, &QPushButton::clicked, this, [this, sendFunc] { sendFileDialog(this, sendFunc); });
  connect(clip_, &QPushButton::clicked, this,
          [this, sendFunc] { sendClipboardFiles(this, sendFunc); });
  // The engine's end of session then closes the toolbar.
  connect(end_, &QPushButton::clicked, this, [this] { session_->Close(); });
}

void SessionToolbar::setLink(bool relayed, bool reconnecting) {
  if (link_) link_->setText(qs(linkText(relayed, reconnecting)));
}

void SessionToolbar::closeToolbar() {
  if (closed_) return;
  // Must precede close(), which calls closeEvent at once and would be refused. Deletion follows
  // later through the event loop, so callers should not keep a plain pointer.
  closed_ = true;
  close();
}

void SessionToolbar::closeEvent(QCloseEvent* e) {
  // The user cannot dismiss the toolbar while the session runs.
  if (!closed_) {
    e->ignore();
    return;
  }
  QWidget::closeEvent(e);
}

SessionToolbar* showToolbar(std::shared_ptr<ToolbarSession> session) {
  auto* t = new SessionToolbar(std::move(session));
  t->resize(kToolbarW, kToolbarH);
  t->show();
  return t;
}

}  // namespace tovi::ui
