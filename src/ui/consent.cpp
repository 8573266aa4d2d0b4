#include "ui/consent.h"

#include <QCloseEvent>
#include <QFontMetrics>
#include <QGridLayout>
#include <QVBoxLayout>

#include "ui/constants.h"
#include "ui/format.h"
#include "ui/widgets.h"

namespace tovi::ui {

ConsentDialog::ConsentDialog(const std::string& fromName, Respond respond, base::Clock& clock)
    : respond_(std::move(respond)), clock_(clock) {
  setAttribute(Qt::WA_DeleteOnClose);
  // A request from outside must not hide behind other windows.
  setWindowFlags(windowFlags() | Qt::WindowStaysOnTopHint);
  setWindowTitle("Tovi — входящее подключение");

  auto* col = new QVBoxLayout(this);
  col->setContentsMargins(18, 16, 18, 16);
  col->setSpacing(8);

  auto* name = plainLabel();
  name->setAlignment(Qt::AlignCenter);
  name->setWordWrap(true);
  QFont bold = name->font();
  bold.setBold(true);
  bold.setPointSize(bold.pointSize() + 1);
  name->setFont(bold);
  // The name is the viewer's own choice: cut to the dialog's width, so it wraps at most onto
  // a line of its own and never widens the dialog.
  const int room = kConsentW - 2 * 18 - 8 - QFontMetrics(bold).horizontalAdvance("«»");
  name->setText(qs(consentText(elided(bold, fromName, room))));
  col->addWidget(name);
  col->addWidget(separator());

  const char* labels[] = {"Просмотр экрана", "Управление мышью и клавиатурой",
                          "Буфер обмена (текст/картинки)", "Передача файлов"};
  for (int i = 0; i < 4; ++i) {
    boxes_[i] = new QCheckBox(labels[i]);
    col->addWidget(boxes_[i]);
  }
  boxes_[0]->setChecked(true);
  boxes_[0]->setEnabled(false);

  countdown_ = plainLabel(qs(countdownText(kConsentSeconds)));
  countdown_->setAlignment(Qt::AlignCenter);
  countdown_->setProperty("role", "hint");
  col->addStretch(1);
  col->addWidget(countdown_);

  auto* row = new QGridLayout;
  row->setHorizontalSpacing(8);
  reject_ = new QPushButton("Отклонить");
  accept_ = new QPushButton("Разрешить");
  setImportance(reject_, "low");
  setImportance(accept_, "high");
  row->addWidget(reject_, 0, 0);
  row->addWidget(accept_, 0, 1);
  row->setColumnStretch(0, 1);
  row->setColumnStretch(1, 1);
  col->addLayout(row);

  // Enter rejects: a user typing elsewhere when the request pops up must not let someone in
  // by accident. Accepting takes a click, or Tab to the button.
  reject_->setDefault(true);
  reject_->setFocus();
  setTabOrder(boxes_[1], boxes_[2]);
  setTabOrder(boxes_[2], boxes_[3]);
  setTabOrder(boxes_[3], reject_);
  setTabOrder(reject_, accept_);

  connect(reject_, &QPushButton::clicked, this, [this] { decide(false); });
  connect(accept_, &QPushButton::clicked, this, [this] { decide(true); });

  deadline_ = clock_.Now() + std::chrono::seconds(kConsentSeconds);
  armTick();
}

ConsentDialog::~ConsentDialog() {
  tick_.reset();
  // A dialog destroyed without closing (the application tearing down) still answers once.
  if (!decided_.exchange(true) && respond_) respond_(false, {});
}

proto::Permissions ConsentDialog::ticked() const {
  return {.View = true,
          .Control = boxes_[1]->isChecked(),
          .Clipboard = boxes_[2]->isChecked(),
          .Files = boxes_[3]->isChecked()};
}

void ConsentDialog::decide(bool accept) {
  if (decided_.exchange(true)) return;
  tick_.reset();
  if (respond_) respond_(accept, ticked());
  close();
}

void ConsentDialog::reject() {
  // Escape and the window's closing: a rejection without rights.
  if (!decided_.exchange(true)) {
    tick_.reset();
    if (respond_) respond_(false, {});
  }
  QDialog::reject();
}

void ConsentDialog::closeEvent(QCloseEvent* e) {
  if (!decided_.exchange(true)) {
    tick_.reset();
    if (respond_) respond_(false, {});
  }
  QDialog::closeEvent(e);
}

void ConsentDialog::armTick() {
  QPointer<ConsentDialog> self(this);
  tick_ = clock_.AfterFunc(std::chrono::seconds(1),
                           [self] { postTo(self, [](ConsentDialog& d) { d.onTick(); }); });
}

void ConsentDialog::onTick() {
  if (decided_.load()) return;
  const auto left = deadline_ - clock_.Now();
  // Whole seconds left, rounded up: a late tick shows the true time, never a skipped zero.
  auto secs = std::chrono::ceil<std::chrono::seconds>(left).count();
  if (secs < 0) secs = 0;
  countdown_->setText(qs(countdownText(static_cast<int>(secs))));
  if (secs == 0) {
    decide(false);
    return;
  }
  armTick();
}

ConsentDialog* showConsent(const std::string& fromName, ConsentDialog::Respond respond,
                           base::Clock& clock) {
  auto* d = new ConsentDialog(fromName, std::move(respond), clock);
  d->resize(kConsentW, kConsentH);
  d->show();
  d->raise();
  d->activateWindow();
  d->rejectButton()->setFocus();
  return d;
}

}  // namespace tovi::ui
