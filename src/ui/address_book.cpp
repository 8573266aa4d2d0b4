#include "ui/address_book.h"

#include <QDialog>
#include <QDialogButtonBox>
#include <QFontDatabase>
#include <QFormLayout>
#include <QHBoxLayout>
#include <QLineEdit>
#include <QPainter>
#include <QPixmap>
#include <QScrollArea>

#include "ui/constants.h"
#include "ui/format.h"
#include "ui/tasks.h"
#include "ui/theme.h"
#include "ui/widgets.h"

namespace tovi::ui {
namespace {

bool emojiFont() {
  static const bool has = [] {
    for (const QString& f : QFontDatabase::families())
      if (f.contains("emoji", Qt::CaseInsensitive)) return true;
    return false;
  }();
  return has;
}

QIcon onlineDot(bool online) {
  QPixmap px(24, 24);
  px.fill(Qt::transparent);
  QPainter p(&px);
  p.setRenderHint(QPainter::Antialiasing);
  p.setPen(Qt::NoPen);
  p.setBrush(online ? *brandColor("success") : *brandColor("scrollBar"));
  p.drawEllipse(QRectF(5, 5, 14, 14));
  return QIcon(px);
}

}  // namespace

AddressBook::AddressBook(std::shared_ptr<login::Session> account,
                         std::optional<device::Identity> identity, std::string machineName,
                         OpenViewer open)
    : account_(std::move(account)),
      identity_(std::move(identity)),
      machineName_(std::move(machineName)),
      open_(std::move(open)) {
  setAttribute(Qt::WA_DeleteOnClose);
  setWindowTitle("Tovi — адресная книга");

  auto* col = new QVBoxLayout(this);
  col->setContentsMargins(14, 12, 14, 12);
  col->setSpacing(10);
  auto* top = new QHBoxLayout;
  add_ = new QPushButton("Добавить этот компьютер");
  setImportance(add_, "high");
  refresh_ = new QPushButton("Обновить");
  top->addWidget(add_);
  top->addWidget(refresh_);
  top->addStretch(1);
  col->addLayout(top);

  auto* scroll = new QScrollArea;
  scroll->setWidgetResizable(true);
  scroll->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
  column_ = new QWidget;
  rows_ = new QVBoxLayout(column_);
  rows_->setContentsMargins(8, 8, 8, 8);
  rows_->setSpacing(4);
  rows_->addStretch(1);
  scroll->setWidget(column_);
  col->addWidget(scroll, 1);

  status_ = plainLabel("загрузка…");
  status_->setProperty("role", "hint");
  col->addWidget(status_);

  connect(refresh_, &QPushButton::clicked, this, &AddressBook::refresh);
  connect(add_, &QPushButton::clicked, this, &AddressBook::addThisComputer);
}

void AddressBook::clearRows() {
  // Everything but the closing stretch.
  while (rows_->count() > 1) {
    QLayoutItem* it = rows_->takeAt(0);
    if (QWidget* w = it->widget()) w->deleteLater();
    delete it;
  }
}

void AddressBook::refresh() {
  status_->setText("загрузка…");
  const int gen = ++generation_;
  QPointer<AddressBook> self(this);
  Tasks::App().Go([self, gen, account = account_](std::stop_token st) {
    auto got = account->ListComputers(st);
    postTo(self, [gen, got = std::move(got)](AddressBook& b) {
      if (gen != b.generation_) return;  // a newer refresh is on its way
      b.clearRows();
      if (!got.ok()) {
        b.status_->setText(qs("ошибка: " + oneLine(got.err(), kLineChars)));
        return;
      }
      b.fill(*got);
    });
  });
}

void AddressBook::fill(const std::vector<login::Computer>& computers) {
  status_->setText(qs(bookStatus(computers.size())));
  int at = 0;
  for (const auto& row : bookRows(computers)) {
    QWidget* w = nullptr;
    if (row.header) {
      auto* l = plainLabel(qs(row.text));
      QFont f = l->font();
      f.setBold(true);
      l->setFont(f);
      l->setAlignment(Qt::AlignLeft | Qt::AlignVCenter);
      l->setProperty("role", "header");
      w = l;
    } else {
      auto* b = new QPushButton;
      b->setAccessibleName(qs(row.text));
      if (emojiFont()) {
        b->setText(qs(row.text));
      } else {
        // Without a colour emoji font the dots would show as empty boxes: draw them.
        b->setIcon(onlineDot(row.enabled));
        b->setText(qs(row.text).section(' ', 2));
      }
      b->setProperty("role", "computer");
      b->setEnabled(row.enabled);
      connect(b, &QPushButton::clicked, this, [this, id = row.connID] {
        if (open_) open_(this, ViewerRequest{.id = id});
      });
      w = b;
    }
    rows_->insertWidget(at++, w);
  }
}

void AddressBook::addThisComputer() {
  if (!identity_) {
    showInfo(this, "Нет идентичности устройства.");
    return;
  }
  auto* dlg = new QDialog(this);
  dlg->setAttribute(Qt::WA_DeleteOnClose);
  dlg->setWindowTitle("Добавить компьютер");
  auto* form = new QFormLayout(dlg);
  form->setContentsMargins(18, 16, 18, 16);
  auto* name = new QLineEdit(qs(machineName_));
  auto* group = new QLineEdit;
  group->setPlaceholderText("например: офис");
  form->addRow("Имя", name);
  form->addRow("Группа", group);
  auto* buttons = new QDialogButtonBox;
  auto* ok = buttons->addButton("Добавить", QDialogButtonBox::AcceptRole);
  buttons->addButton("Отмена", QDialogButtonBox::RejectRole);
  ok->setDefault(true);
  setImportance(ok, "high");
  form->addRow(buttons);
  connect(buttons, &QDialogButtonBox::accepted, dlg, &QDialog::accept);
  connect(buttons, &QDialogButtonBox::rejected, dlg, &QDialog::reject);
  connect(dlg, &QDialog::accepted, this, [this, name, group] {
    const std::string key = identity_->Key();
    const std::string id = device::DeriveID(identity_->PublicKey());
    QPointer<AddressBook> self(this);
    Tasks::App().Go([self, account = account_, key, id, n = ss(name->text()),
                     g = ss(group->text())](std::stop_token st) {
      auto res = account->AddComputer(st, key, id, n, g);
      postTo(self, [res = std::move(res)](AddressBook& b) {
        if (!res.ok()) {
          showError(&b, res.error().text);
          return;
        }
        b.refresh();
      });
    });
  });
  dlg->resize(360, dlg->sizeHint().height());
  dlg->open();
}

AddressBook* showAddressBook(std::shared_ptr<login::Session> account,
                             std::optional<device::Identity> identity, std::string machineName,
                             OpenViewer open) {
  auto* b = new AddressBook(std::move(account), std::move(identity), std::move(machineName),
                            std::move(open));
  b->resize(kBookW, kBookH);
  b->show();
  b->refresh();
  return b;
}

}  // namespace tovi::ui
