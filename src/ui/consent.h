// ConsentDialog: asks the local user whether a viewer may connect and with which rights.
// Exactly one decision reaches `respond`: a button, the end of the 60-second countdown, or
// the window's closing (which rejects with no rights), whichever comes first.
#pragma once

#include <QCheckBox>
#include <QDialog>
#include <QLabel>
#include <QPushButton>

#include <array>
#include <atomic>
#include <functional>
#include <memory>
#include <string>

#include "base/clock.h"
#include "proto/signal.h"

namespace tovi::ui {

class ConsentDialog : public QDialog {
  Q_OBJECT
 public:
  using Respond = std::function<void(bool accept, proto::Permissions perms)>;
  // `clock` times the countdown and must outlive the dialog.
  ConsentDialog(const std::string& fromName, Respond respond, base::Clock& clock);
  ~ConsentDialog() override;

  bool decided() const { return decided_.load(); }
  QLabel* countdown() const { return countdown_; }
  // View, Control, Clipboard, Files, top to bottom.
  QCheckBox* box(int i) const { return boxes_[i]; }
  QPushButton* acceptButton() const { return accept_; }
  QPushButton* rejectButton() const { return reject_; }

  void reject() override;

 protected:
  void closeEvent(QCloseEvent* e) override;

 private:
  void decide(bool accept);
  void armTick();
  void onTick();
  proto::Permissions ticked() const;

  Respond respond_;
  base::Clock& clock_;
  base::TimePoint deadline_;
  std::unique_ptr<base::Timer> tick_;
  std::atomic<bool> decided_{false};
  QLabel* countdown_ = nullptr;
  std::array<QCheckBox*, 4> boxes_{};
  QPushButton* accept_ = nullptr;
  QPushButton* reject_ = nullptr;
};

// Opens the dialog (it deletes itself when closed) and returns at once.
ConsentDialog* showConsent(const std::string& fromName, ConsentDialog::Respond respond,
                           base::Clock& clock = base::SystemClock());

}  // namespace tovi::ui
