// The main window on a real X server: the connect and save rules, the target kinds, the
// settings panel, the account transitions against a cloud service on loopback, and the
// engine's callbacks arriving from other threads.
#include "ui/main_window.h"

#include <gtest/gtest.h>

#include <QTest>

#include <thread>

#include "autostart/autostart.h"
#include "config/testing/temp_home.h"
#include "login/testing/fake_cloud.h"
#include "login/testing/memory_keychain.h"
#include "ui/consent.h"
#include "ui/testing/gui.h"
#include "ui/theme.h"
#include "ui/widgets.h"

namespace tovi::ui {
namespace {

using namespace std::chrono_literals;
using config::testing::Slurp;
using config::testing::TempHome;
using testing::Drain;
using testing::WaitFor;
using testing::Windows;

// The text of the newest message box, closing it; empty when none is open.
std::string takeMessage() {
  // The loop closes each open box and keeps the text of the last one listed. It can run straight
  // after a click, on the same thread, because the window's message boxes do not block their
  // caller.
  std::string text;
  for (auto* b : Windows<QMessageBox>()) {
    text = ss(b->text());
    b->close();
  }
  Drain();
  return text;
}

// Each test gets its own temporary home, loopback cloud, keychain and viewer log. A test adjusts
// `keychain` and `restore` first and then calls Make, which copies them into the window's options;
// changing them afterwards has no effect on that window.
class MainWin : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string why;
    // Without a usable GUI application the tests are skipped, not failed.
    if (!testing::EnsureApp(&why)) GTEST_SKIP() << why;
  }
  // Closing the window here also deletes it, before the fixture's members go: its openViewer
  // callback holds a pointer to the fixture and must not outlive it.
  void TearDown() override { testing::CloseAll(); }

  // Fills in just the settings left empty, so a test can pass a full config of its own. The
  // returned pointer is the one kept in `w`.
  MainWindow* Make(config::Config settings = {}, std::string notice = {}) {
    if (settings.SignalURL.empty()) settings.SignalURL = "ws://127.0.0.1:1/ws";
    if (settings.Name.empty()) settings.Name = "мой-ноутбук";
    state = std::make_shared<AppState>();
    // The window and the fixture share this one AppState, so a test sees account changes by
    // reading `state`, and uploads land in the fake cloud, where they can be counted.
    state->apiBase = cloud.Base();
    state->store = std::make_shared<journal::Store>(home.toviDir() / "sessions.jsonl");
    std::filesystem::create_directories(home.toviDir());
    MainOptions o;
    // Connecting opens no real viewer: the request is recorded, so tests can check exactly what
    // the window would have asked for.
    o.openViewer = [this](QWidget*, const ViewerRequest& r) { opened.push_back(r); };
    o.login.keychain = keychain;
    // Interactive login fails at this step with a known text, which the failed-login test looks
    // for in the message box.
    o.login.openBrowser = [](const std::string&) {
      return base::Status(base::Err("нет браузера"));
    };
    o.restore = restore;
    o.notice = std::move(notice);
    w = new MainWindow(settings, std::nullopt, state, std::move(o));
    w->setAttribute(Qt::WA_DeleteOnClose);
    w->show();
    // Later checks of visibility and size need the window to be really on the screen, and showing
    // it is asynchronous under X.
    EXPECT_TRUE(QTest::qWaitForWindowExposed(w.data()));
    return w;
  }

  // Declared first and therefore destroyed last, so the directory outlives the journal store that
  // points into it.
  TempHome home;
  login::testing::FakeCloud cloud;
  std::shared_ptr<login::testing::MemoryKeychain> keychain =
      std::make_shared<login::testing::MemoryKeychain>();
  // The reverse of the default in MainOptions: a test starts signed out unless it asks for the
  // stored token to be used.
  bool restore = false;
  std::shared_ptr<AppState> state;
  // Becomes null by itself when the window is deleted, whether by closing or by an explicit
  // delete.
  QPointer<MainWindow> w;
  std::vector<ViewerRequest> opened;
};

TEST_F(MainWin, StartsAsDescribed) {
  Make();
  EXPECT_EQ(w->windowTitle(), "Tovi — удалённый рабочий стол");
  EXPECT_EQ(w->idLabel()->text(), "получение ID…");
  EXPECT_EQ(w->statusLabel()->text(), "запуск…");
  EXPECT_EQ(w->kindBox()->count(), 2);
  EXPECT_EQ(w->kindBox()->itemText(0), "Компьютер");
  EXPECT_EQ(w->kindBox()->itemText(1), "Браузер");
  EXPECT_EQ(w->idEdit()->placeholderText(), "ID удалённой машины, напр. 123 456 789");
  EXPECT_EQ(w->passwordEdit()->placeholderText(), "пароль доступа (если задан на той стороне)");
  EXPECT_EQ(w->connectButton()->text(), "Подключиться");
  EXPECT_EQ(w->accountLabel()->text(), "вход не выполнен");
  EXPECT_TRUE(w->loginButton()->isVisible());
  EXPECT_FALSE(w->logoutButton()->isVisible());
  EXPECT_FALSE(w->bookButton()->isVisible());
  EXPECT_EQ(w->settingsButton()->text(), "Настройки  ▼");
  EXPECT_FALSE(w->settingsPanel()->isVisible());
  EXPECT_FALSE(w->serverEdit()->isEnabled());
  EXPECT_EQ(w->serverEdit()->text(), "ws://127.0.0.1:1/ws");
  EXPECT_EQ(w->nameEdit()->text(), "мой-ноутбук");
  // With an empty notice the label is not created at all, so callers of noticeLabel() must expect
  // null.
  EXPECT_EQ(w->noticeLabel(), nullptr);
  EXPECT_GE(w->width(), 520);
  EXPECT_EQ(w->minimumSize(), w->maximumSize()) << "fixed size";
  w->setID("123456789");
  EXPECT_EQ(w->idLabel()->text(), "123 456 789");
  EXPECT_EQ(w->idLabel()->font().family(), monoFont(24, true).family());
  EXPECT_TRUE(w->idLabel()->font().bold());
  testing::Shot(w, "main");
}

TEST_F(MainWin, ConnectNormalisesTheID) {
  Make();
  struct Case {
    const char* typed;
    const char* want;
  } cases[] = {
      {"123 456 789", "123456789"},
      {"  123 456 789  ", "123456789"},
      {" 12 3456 78 9", "123456789"},
      {"12345678", "12345678"},
  };
  for (const auto& c : cases) {
    // Emptied for each case, so a size of one proves that this click made exactly one request.
    // Spaces go wherever they stand (" 12 3456 78 9" gives "123456789"), and the eight-digit ID
    // passes unchanged: its length is not rejected here.
    opened.clear();
    w->idEdit()->setText(c.typed);
    QTest::mouseClick(w->connectButton(), Qt::LeftButton);
    ASSERT_EQ(opened.size(), 1u) << c.typed;
    EXPECT_EQ(opened[0].id, c.want);
    EXPECT_FALSE(opened[0].browser);
  }
  // Enter in the ID field connects too, with the password as typed.
  opened.clear();
  // Unlike the ID, the password keeps its spaces, since they may be part of it. The ID field still
  // holds the last case, "12345678", so Enter has something to connect to.
  w->passwordEdit()->setText(" pass word ");
  w->idEdit()->setFocus();
  QTest::keyClick(w->idEdit(), Qt::Key_Return);
  ASSERT_EQ(opened.size(), 1u);
  EXPECT_EQ(opened[0].password, " pass word ");

  // Nothing typed: a hint, no connection.
  opened.clear();
  // Spaces alone normalise to an empty ID and count as nothing typed.
  w->idEdit()->setText("   ");
  QTest::mouseClick(w->connectButton(), Qt::LeftButton);
  EXPECT_TRUE(opened.empty());
  EXPECT_EQ(takeMessage(), "Введите ID для подключения.");
}

TEST_F(MainWin, BrowserTargetTakesNoPassword) {
  Make();
  w->passwordEdit()->setText("секрет");
  w->kindBox()->setCurrentIndex(1);
  EXPECT_EQ(w->passwordEdit()->text(), "");
  EXPECT_FALSE(w->passwordEdit()->isEnabled());
  EXPECT_EQ(w->idEdit()->placeholderText(), "ID страницы браузера, напр. 123 456 789");
  w->idEdit()->setText("987 654 321");
  w->connectButton()->click();
  ASSERT_EQ(opened.size(), 1u);
  EXPECT_TRUE(opened[0].browser);
  EXPECT_EQ(opened[0].id, "987654321");
  EXPECT_EQ(opened[0].password, "");

  // Switching back enables the field again but does not bring back the password that the switch to
  // the browser kind erased.
  w->kindBox()->setCurrentIndex(0);
  EXPECT_TRUE(w->passwordEdit()->isEnabled());
  EXPECT_EQ(w->passwordEdit()->text(), "");
  EXPECT_EQ(w->idEdit()->placeholderText(), "ID удалённой машины, напр. 123 456 789");
}

TEST_F(MainWin, SettingsPanelGrowsAndShrinksTheWindow) {
  Make();
  const QSize closed = w->size();
  w->settingsButton()->click();
  Drain();
  EXPECT_TRUE(w->settingsPanel()->isVisible());
  EXPECT_EQ(w->settingsButton()->text(), "Настройки  ▲");
  // The resize goes through the window system and may arrive late, so the height is polled. The
  // size is fixed in both states: minimum and maximum have to move together when the panel opens
  // or closes.
  EXPECT_TRUE(WaitFor([&] { return w->height() > closed.height() + 100; })) << w->height();
  EXPECT_EQ(w->minimumSize(), w->maximumSize());
  testing::Shot(w, "main-settings");
  w->settingsButton()->click();
  Drain();
  EXPECT_EQ(w->settingsButton()->text(), "Настройки  ▼");
  EXPECT_TRUE(WaitFor([&] { return w->size() == closed; })) << w->height();
}

TEST_F(MainWin, SaveRules) {
  const auto file = home.toviDir() / "config.json";
  // Ticked, no password, nothing stored: a hint and nothing written.
  Make();
  w->settingsButton()->click();
  w->unattendedBox()->setChecked(true);
  w->saveButton()->click();
  EXPECT_EQ(takeMessage(), "Задайте пароль для unattended-доступа.");
  EXPECT_FALSE(std::filesystem::exists(file));

  // With a password: written with a policy of it (derived off the UI thread).
  w->nameEdit()->setText("  офис-1  ");
  w->controlBox()->setChecked(true);
  w->unattendedPassword()->setText("пароль-1");
  w->saveButton()->click();
  // Checked before the event loop runs again, so the end of the key derivation cannot yet have
  // been handled on the UI thread. The WaitFor below lets it through.
  EXPECT_FALSE(w->saveButton()->isEnabled()) << "busy while the key is derived";
  ASSERT_TRUE(WaitFor([] { return !Windows<QMessageBox>().isEmpty(); }));
  EXPECT_EQ(takeMessage(), "Сохранено. Имя и unattended применятся после перезапуска.");
  EXPECT_TRUE(w->saveButton()->isEnabled());
  auto saved = config::Unmarshal(Slurp(file));
  // The name is trimmed on saving: "  офис-1  " is stored as "офис-1".
  EXPECT_EQ(saved.Name, "офис-1");
  ASSERT_TRUE(saved.Unattended);
  EXPECT_TRUE(saved.Unattended->Enabled);
  EXPECT_TRUE(saved.Unattended->Policy.Control);
  EXPECT_FALSE(saved.Unattended->Policy.Clipboard);

  // Unticked: the section goes; the running window still holds the settings it was given.
  w->unattendedBox()->setChecked(false);
  w->saveButton()->click();
  ASSERT_TRUE(WaitFor([] { return !Windows<QMessageBox>().isEmpty(); }));
  takeMessage();
  // Searches the raw text, so a section left behind in a disabled or empty form would fail too.
  EXPECT_EQ(Slurp(file).find("unattended"), std::string::npos) << Slurp(file);
}

TEST_F(MainWin, SaveKeepsTheStoredPasswordWhenEmpty) {
  config::Config c{.SignalURL = "ws://127.0.0.1:1/ws", .Name = "n"};
  // The two flags are control and clipboard, as the checks on the boxes below show. This config is
  // handed to the window and never written to disk, so the verifier found in the saved file must
  // come from the settings the window was given.
  ASSERT_TRUE(c.SetUnattended("прежний", false, true).ok());
  Make(c);
  EXPECT_TRUE(w->unattendedBox()->isChecked());
  EXPECT_FALSE(w->controlBox()->isChecked());
  EXPECT_TRUE(w->clipboardBox()->isChecked());
  w->controlBox()->setChecked(true);
  w->saveButton()->click();
  ASSERT_TRUE(WaitFor([] { return !Windows<QMessageBox>().isEmpty(); }));
  EXPECT_EQ(takeMessage(), "Сохранено. Имя и unattended применятся после перезапуска.");
  auto saved = config::Unmarshal(Slurp(home.toviDir() / "config.json"));
  ASSERT_TRUE(saved.Unattended);
  // The same verifier means that the old password still holds, while the changed control
  // permission was saved beside it.
  EXPECT_EQ(saved.Unattended->Policy.Verifier, c.Unattended->Policy.Verifier);
  EXPECT_TRUE(saved.Unattended->Policy.Control);
}

TEST_F(MainWin, AutostartFollowsTheBox) {
  Make();
  EXPECT_FALSE(w->autostartBox()->isChecked());
  // Takes effect on the tick itself, without the save button.
  w->autostartBox()->setChecked(true);
  EXPECT_TRUE(autostart::Enabled());
  w->autostartBox()->setChecked(false);
  EXPECT_FALSE(autostart::Enabled());
}

TEST_F(MainWin, NoticeAtTheBottomOnlyWhenGiven) {
  Make({}, "управление недоступно");
  ASSERT_NE(w->noticeLabel(), nullptr);
  EXPECT_EQ(w->noticeLabel()->text(), "управление недоступно");
  EXPECT_TRUE(w->noticeLabel()->wordWrap());
}

TEST_F(MainWin, AccountComesAndGoes) {
  // The cloud must know the same token that the keychain holds, or the sign-in at start would not
  // succeed.
  cloud.SeedRefresh("r-1");
  keychain = std::make_shared<login::testing::MemoryKeychain>("r-1");
  restore = true;
  Make();
  ASSERT_TRUE(WaitFor([&] { return w->logoutButton()->isVisible(); }));
  EXPECT_EQ(w->accountLabel()->text(), "Вход: anna@example.org · Acme (admin)");
  EXPECT_FALSE(w->loginButton()->isVisible());
  EXPECT_TRUE(w->bookButton()->isVisible());
  EXPECT_TRUE(state->account.load());

  // A session record while signed in goes to the journal and to the cloud.
  host::Engine engine;
  wireEngine(engine, w, state);
  journal::Entry e{.Peer = "зритель",
                   .Start = journal::Time::Local(std::chrono::system_clock::now() - 65s),
                   .End = journal::Time::Local(std::chrono::system_clock::now()),
                   .Control = true,
                   .Reason = "сессию завершила вторая сторона"};
  // The engine is never started; its callback is called directly from another thread, as in real
  // use. The upload may finish after the callback returns, hence the wait for the count.
  std::thread([&] { engine.OnSessionRecord(e); }).join();
  EXPECT_TRUE(cloud.WaitForCount("/api/sessions", 1));
  auto body = cloud.Requests("/api/sessions").front().body;
  EXPECT_NE(body.find("\"peer\":\"зритель\""), std::string::npos) << body;
  EXPECT_NE(body.find("\"control\":true"), std::string::npos) << body;

  w->logoutButton()->click();
  EXPECT_EQ(w->accountLabel()->text(), "вход не выполнен");
  EXPECT_TRUE(w->loginButton()->isVisible());
  EXPECT_FALSE(w->logoutButton()->isVisible());
  EXPECT_FALSE(state->account.load());
  // The window and `state` are signed out as soon as the click returns, whereas the keychain is
  // cleared in the background and has to be waited for.
  EXPECT_TRUE(WaitFor([&] { return !keychain->Stored(); })) << "the stored sign-in is removed";

  // Signed out: journal only.
  std::thread([&] { engine.OnSessionRecord(e); }).join();
  // That nothing is sent cannot be waited for, so a stray upload gets 200 ms to show up. The count
  // must stay at 1, while the journal holds both records.
  std::this_thread::sleep_for(200ms);
  EXPECT_EQ(cloud.Count("/api/sessions"), 1);
  auto entries = state->store->List(0);
  ASSERT_TRUE(entries.ok());
  EXPECT_EQ(entries->size(), 2u);
}

TEST_F(MainWin, FailedLoginShowsTheErrorAndEnablesTheButton) {
  Make();
  w->loginButton()->click();
  EXPECT_FALSE(w->loginButton()->isEnabled());
  ASSERT_TRUE(WaitFor([] { return !Windows<QMessageBox>().isEmpty(); }, 20s));
  EXPECT_NE(takeMessage().find("нет браузера"), std::string::npos);
  EXPECT_TRUE(w->loginButton()->isEnabled());
  EXPECT_EQ(w->accountLabel()->text(), "вход не выполнен");
}

TEST_F(MainWin, EngineCallbacksArriveFromOtherThreads) {
  Make();
  host::Engine engine;
  wireEngine(engine, w, state);
  std::thread([&] {
    engine.OnID("555666777");
    engine.OnStatus("готов к подключениям");
  }).join();
  EXPECT_TRUE(WaitFor([&] { return w->idLabel()->text() == "555 666 777"; }));
  // Needs no wait of its own: both calls were queued, in order, before the join returned.
  EXPECT_EQ(w->statusLabel()->text(), "готов к подключениям");

  // A status carrying a viewer's hostile name stays plain and bounded.
  std::thread([&] {
    engine.OnStatus("ожидание от «<b>x</b>\n" + std::string(10000, 'y') + "»");
  }).join();
  EXPECT_TRUE(WaitFor([&] { return w->statusLabel()->text().startsWith("ожидание"); }));
  EXPECT_LT(w->statusLabel()->text().size(), 500);
  EXPECT_EQ(w->statusLabel()->textFormat(), Qt::PlainText);
  EXPECT_LT(w->width(), 700);

  // A consent request opens the dialog; its answer reaches the engine's callback.
  std::atomic<int> answers{0};
  std::atomic<bool> accepted{false};
  // The join would hang if OnConsent waited for the answer, because the dialog needs this thread's
  // event loop to appear.
  std::thread([&] {
    engine.OnConsent({.FromName = "гость", .Respond = [&](bool a, proto::Permissions) {
                        accepted = a;
                        ++answers;
                      }});
  }).join();
  ASSERT_TRUE(WaitFor([] { return !Windows<ConsentDialog>().isEmpty(); }));
  Windows<ConsentDialog>().front()->acceptButton()->click();
  EXPECT_TRUE(WaitFor([&] { return answers.load() == 1; }));
  EXPECT_TRUE(accepted.load());

  // Once the window is gone, a request is refused rather than left waiting.
  delete w.data();
  std::thread([&] {
    engine.OnConsent({.FromName = "поздний", .Respond = [&](bool a, proto::Permissions) {
                        accepted = a;
                        ++answers;
                      }});
  }).join();
  // `accepted` is still true from the first request, so reading false after the second answer
  // proves an explicit refusal.
  EXPECT_TRUE(WaitFor([&] { return answers.load() == 2; }));
  EXPECT_FALSE(accepted.load());
}

}  // namespace
}  // namespace tovi::ui
