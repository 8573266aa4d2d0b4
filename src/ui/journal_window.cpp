#include "ui/journal_window.h"

#include <QHBoxLayout>
#include <QVBoxLayout>

#include "ui/constants.h"
#include "ui/format.h"
#include "ui/widgets.h"

namespace tovi::ui {

JournalWindow::JournalWindow(std::shared_ptr<journal::Store> store) : store_(std::move(store)) {
  setAttribute(Qt::WA_DeleteOnClose);
  setWindowTitle("Tovi — журнал сессий");

  auto* col = new QVBoxLayout(this);
  col->setContentsMargins(14, 12, 14, 14);
  col->setSpacing(10);
  auto* top = new QHBoxLayout;
  count_ = plainLabel();
  count_->setProperty("role", "hint");
  count_->setWordWrap(true);
  top->addWidget(count_, 1);
  refresh_ = new QPushButton("Обновить");
  clear_ = new QPushButton("Очистить журнал");
  top->addWidget(refresh_);
  top->addWidget(clear_);
  col->addLayout(top);

  list_ = new QListWidget;
  list_->setSelectionMode(QAbstractItemView::SingleSelection);
  list_->setWordWrap(false);
  list_->setTextElideMode(Qt::ElideRight);
  list_->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
  list_->setUniformItemSizes(true);
  col->addWidget(list_, 1);

  connect(refresh_, &QPushButton::clicked, this, &JournalWindow::refresh);
  connect(clear_, &QPushButton::clicked, this, &JournalWindow::clear);
  refresh();
}

void JournalWindow::refresh() {
  auto got = store_->List(kJournalLimit);
  entries_ = got.ok() ? std::move(got).value() : std::vector<journal::Entry>{};
  count_->setText(qs(journalCountText(entries_.size())));
  list_->clear();
  for (const auto& e : entries_) {
    // Item texts are plain; the peer's name and the reason are cleaned to one line.
    auto* item = new QListWidgetItem(qs(oneLine(formatJournalEntry(e), kLineChars)));
    list_->addItem(item);
  }
}

void JournalWindow::clear() {
  QPointer<JournalWindow> self(this);
  askConfirm(this, "Журнал сессий", "Удалить все записи журнала?", [self] {
    if (!self) return;
    if (auto st = self->store_->Clear(); !st.ok()) {
      showError(self, st.error().text);
      return;
    }
    self->refresh();
  });
}

JournalWindow* showSessionJournal(std::shared_ptr<journal::Store> store) {
  if (!store) return nullptr;
  auto* w = new JournalWindow(std::move(store));
  w->resize(kJournalW, kJournalH);
  w->show();
  return w;
}

}  // namespace tovi::ui
