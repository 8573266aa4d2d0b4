// MainWindow: the desktop application's one fixed-size window. It shows this computer's ID,
// connects to other computers, keeps the account and the settings, and turns the host
// engine's callbacks (queued to the UI thread by wireEngine) into the consent dialog, the
// session toolbar and the status line.
#pragma once

#include <QCheckBox>
#include <QComboBox>
#include <QLabel>
#include <QLineEdit>
#include <QPointer>
#include <QPushButton>
#include <QWidget>

#include <atomic>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "base/clock.h"
#include "config/config.h"
#include "device/device.h"
#include "host/engine.h"
#include "journal/journal.h"
#include "login/login.h"
#include "ui/brand_button.h"
#include "ui/remote_window.h"
#include "ui/toolbar.h"

namespace tovi::ui {

// What the window shares with the engine's callbacks, which run on other threads.
struct AppState {
  std::shared_ptr<journal::Store> store;  // null: no journal
  std::string apiBase;                    // the cloud service, from the signalling URL
  // The signed-in account; written on the UI thread, read by the session-record callback.
  std::atomic<std::shared_ptr<login::Session>> account;
};

// Seams of the main window; the defaults are what the application runs.
struct MainOptions {
  OpenViewer openViewer;  // null: openViewer with `viewer`
  viewer::Options viewer;
  login::Options login;
  base::Clock* clock = nullptr;  // consent countdowns; null: the system clock
  bool restore = true;           // sign in with the stored token at start
  std::string notice;            // shown at the bottom when not empty (platformNotice())
};

class MainWindow : public QWidget {
  Q_OBJECT
 public:
  MainWindow(config::Config settings, std::optional<device::Identity> identity,
             std::shared_ptr<AppState> state, MainOptions opts = {});
  ~MainWindow() override;

  // Runs when the user closes the window (the application quits).
  std::function<void()> onClose;

  // The engine's callbacks, on the UI thread.
  void setID(const std::string& id);
  void setStatus(const std::string& text);
  void askConsent(host::ConsentRequest req);
  void sessionStarted(std::shared_ptr<ToolbarSession> session);
  void sessionEnded();
  void setLink(bool relayed, bool reconnecting);

  // Account transitions.
  void signedIn(std::shared_ptr<login::Session> account);
  void signedOut();

  // The actions behind the buttons.
  void connectNow();
  void save();
  void toggleSettings();

  // Widgets, for tests.
  QLabel* idLabel() const { return id_; }
  QLabel* statusLabel() const { return status_; }
  QComboBox* kindBox() const { return kind_; }
  QLineEdit* idEdit() const { return target_; }
  QLineEdit* passwordEdit() const { return password_; }
  BrandButton* connectButton() const { return connect_; }
  QLabel* accountLabel() const { return account_; }
  BrandButton* loginButton() const { return login_; }
  QPushButton* logoutButton() const { return logout_; }
  QPushButton* bookButton() const { return book_; }
  QPushButton* journalButton() const { return journal_; }
  QPushButton* settingsButton() const { return settingsToggle_; }
  QWidget* settingsPanel() const { return panel_; }
  QCheckBox* autostartBox() const { return autostart_; }
  QLineEdit* serverEdit() const { return server_; }
  QLineEdit* nameEdit() const { return name_; }
  QCheckBox* unattendedBox() const { return unattended_; }
  QCheckBox* controlBox() const { return control_; }
  QCheckBox* clipboardBox() const { return clipboard_; }
  QLineEdit* unattendedPassword() const { return newPassword_; }
  QPushButton* saveButton() const { return save_; }
  QLabel* noticeLabel() const { return notice_; }
  SessionToolbar* toolbar() const { return toolbar_; }

 protected:
  void closeEvent(QCloseEvent* e) override;

 private:
  void build();
  void onKind(int index);
  void startLogin();
  void logout();
  void openBook();
  void openJournal();

  const config::Config settings_;  // as loaded; Save never changes it
  const std::optional<device::Identity> identity_;
  const std::shared_ptr<AppState> state_;
  MainOptions opts_;
  std::shared_ptr<login::Session> signedIn_;  // UI thread only
  QPointer<SessionToolbar> toolbar_;

  QLabel* id_ = nullptr;
  QComboBox* kind_ = nullptr;
  QLineEdit* target_ = nullptr;
  QLineEdit* password_ = nullptr;
  BrandButton* connect_ = nullptr;
  QLabel* account_ = nullptr;
  BrandButton* login_ = nullptr;
  QPushButton* logout_ = nullptr;
  QPushButton* book_ = nullptr;
  QLabel* status_ = nullptr;
  QPushButton* journal_ = nullptr;
  QPushButton* settingsToggle_ = nullptr;
  QWidget* panel_ = nullptr;
  QCheckBox* autostart_ = nullptr;
  QLineEdit* server_ = nullptr;
  QLineEdit* name_ = nullptr;
  QCheckBox* unattended_ = nullptr;
  QCheckBox* control_ = nullptr;
  QCheckBox* clipboard_ = nullptr;
  QLineEdit* newPassword_ = nullptr;
  QPushButton* save_ = nullptr;
  QLabel* notice_ = nullptr;
};

// Routes the engine's callbacks: window work is queued to the UI thread (dropped once the
// window is gone; a consent request that never reaches a window is refused), received-file
// notifications go straight out, and session records go to the journal and, when signed in,
// to the cloud.
void wireEngine(host::Engine& e, QPointer<MainWindow> w, std::shared_ptr<AppState> state);

// The notice shown when this computer cannot take remote input; empty when it can.
std::string platformNotice();

}  // namespace tovi::ui
