// The address book window: the computers of the signed-in account's team from the cloud
// directory, grouped, with their online state. An online computer connects with a click;
// "Добавить этот компьютер" adds this one. Directory calls run on background tasks.
#pragma once

#include <QLabel>
#include <QPushButton>
#include <QVBoxLayout>
#include <QWidget>

#include <memory>
#include <optional>
#include <string>

#include "device/device.h"
#include "login/login.h"
#include "ui/remote_window.h"

namespace tovi::ui {

class AddressBook : public QWidget {
  Q_OBJECT
 public:
  // `machineName` fills the add form. `open` connects to a chosen computer.
  AddressBook(std::shared_ptr<login::Session> account, std::optional<device::Identity> identity,
              std::string machineName, OpenViewer open);

  void refresh();
  // The add form; confirming it adds this computer and refreshes.
  void addThisComputer();

  QLabel* status() const { return status_; }
  QWidget* column() const { return column_; }
  QPushButton* addButton() const { return add_; }
  QPushButton* refreshButton() const { return refresh_; }

 private:
  void fill(const std::vector<login::Computer>& computers);
  void clearRows();

  std::shared_ptr<login::Session> account_;
  std::optional<device::Identity> identity_;
  std::string machineName_;
  OpenViewer open_;
  int generation_ = 0;  // only the newest refresh fills the list
  QLabel* status_ = nullptr;
  QWidget* column_ = nullptr;
  QVBoxLayout* rows_ = nullptr;
  QPushButton* add_ = nullptr;
  QPushButton* refresh_ = nullptr;
};

// Opens a new address book window (it deletes itself when closed) and refreshes it once.
AddressBook* showAddressBook(std::shared_ptr<login::Session> account,
                             std::optional<device::Identity> identity, std::string machineName,
                             OpenViewer open);

}  // namespace tovi::ui
