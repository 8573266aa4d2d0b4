// The session journal window: the incoming sessions recorded on this computer, newest first,
// one line each, with refresh and clear. Reads run on the UI thread: the file is small and
// a read takes at most 500 entries.
#pragma once

#include <QLabel>
#include <QListWidget>
#include <QPushButton>
#include <QWidget>

#include <memory>
#include <vector>

#include "journal/journal.h"

namespace tovi::ui {

class JournalWindow : public QWidget {
  Q_OBJECT
 public:
  explicit JournalWindow(std::shared_ptr<journal::Store> store);

  void refresh();
  // Asks first; clears and refreshes on confirmation.
  void clear();

  QLabel* count() const { return count_; }
  QListWidget* list() const { return list_; }
  QPushButton* refreshButton() const { return refresh_; }
  QPushButton* clearButton() const { return clear_; }

 private:
  std::shared_ptr<journal::Store> store_;
  std::vector<journal::Entry> entries_;
  QLabel* count_ = nullptr;
  QListWidget* list_ = nullptr;
  QPushButton* refresh_ = nullptr;
  QPushButton* clear_ = nullptr;
};

// Opens a new journal window (it deletes itself when closed); null without a store.
JournalWindow* showSessionJournal(std::shared_ptr<journal::Store> store);

}  // namespace tovi::ui
