// The host toolbar: its rules against a recording session, then the whole host side in one
// process (a real engine on a loopback rendezvous server, the main window, a real viewer):
// consent, the toolbar, revoking control, the viewer's bye and the journal.
#include "ui/toolbar.h"

#include <gtest/gtest.h>

#include <QMessageBox>
#include <QProgressBar>
#include <QTest>

#include <thread>

#include "config/testing/temp_home.h"
#include "host/testing/fake_screen.h"
#include "host/testing/test_viewer.h"
#include "input/testing/fake_injector.h"
#include "signal/testing/test_server.h"
#include "ui/consent.h"
#include "ui/journal_window.h"
#include "ui/main_window.h"
#include "ui/testing/gui.h"

namespace tovi::ui {
namespace {

// A check box takes clicks on its indicator and text, as a person aims.
void clickBox(QAbstractButton* b) {
  // QTest clicks the centre by default, which can miss the indicator and text when the layout
  // stretches the box wider than its label.
  QTest::mouseClick(b, Qt::LeftButton, {}, QPoint(10, b->height() / 2));
}

using namespace std::chrono_literals;
using testing::Drain;
using testing::WaitFor;
using testing::Windows;

// Answers from its public fields and writes down what it is asked, so a test sets the fields first
// and compares the lists afterwards. It runs wholly on the caller's thread.
class RecordingSession : public ToolbarSession {
 public:
  std::string PeerName() const override { return name; }
  proto::Permissions Perms() const override { return perms; }
  // One string for each call, right first: Set(Right::Files, true) adds "files on". A single
  // vector comparison then checks the rights, their states and their order.
  void Set(Right r, bool on) override {
    calls.push_back(std::string(r == Right::Control     ? "control"
                                : r == Right::Clipboard ? "clipboard"
                                                        : "files") +
                    (on ? " on" : " off"));
  }
  // Completes before it returns: two progress reports, then done with sendError, where an empty
  // string means success. Code that starts a transfer thus gets its result while still inside the
  // send call. The path is only recorded and no file is opened.
  void SendFile(const std::string& path, filexfer::SendProgress progress,
                filexfer::SendDone done) override {
    sent.push_back(path);
    if (progress) progress(5, 0);  // no total: nothing to show
    if (progress) progress(50, 100);
    done(sendError);
  }
  void Close() override { calls.push_back("close"); }

  std::string name = "Ольга";
  proto::Permissions perms{.View = true};
  std::vector<std::string> calls;
  std::vector<std::string> sent;
  std::string sendError;
};

// Base for the window tests. They are skipped, not failed, when EnsureApp reports that it cannot
// provide an application.
class Toolbar : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string why;
    if (!testing::EnsureApp(&why)) GTEST_SKIP() << why;
  }
  // Tests look for message boxes among the open windows and even count them, so a window left
  // behind would upset the next test.
  void TearDown() override { testing::CloseAll(); }
};

TEST_F(Toolbar, RightsGoToTheSessionAtOnce) {
  auto s = std::make_shared<RecordingSession>();
  s->perms = {.View = true, .Clipboard = true};
  // QPointer becomes null when the widget is deleted, which is how these tests observe the toolbar
  // going away.
  QPointer<SessionToolbar> t = showToolbar(s);
  ASSERT_TRUE(QTest::qWaitForWindowExposed(t.data()));
  EXPECT_EQ(t->windowTitle(), "Tovi — активная сессия");
  EXPECT_EQ(t->size(), QSize(320, 260));
  EXPECT_EQ(t->link()->text(), "соединение…");
  EXPECT_FALSE(t->box(Right::Control)->isChecked());
  EXPECT_TRUE(t->box(Right::Clipboard)->isChecked());
  EXPECT_FALSE(t->box(Right::Files)->isChecked());
  testing::Shot(t, "toolbar");

  clickBox(t->box(Right::Files));
  clickBox(t->box(Right::Control));
  clickBox(t->box(Right::Control));
  // Clipboard was ticked from the start but is not in the list: the initial state must not be sent
  // to the session. The two clicks on control give "on" and then "off".
  EXPECT_EQ(s->calls, (std::vector<std::string>{"files on", "control on", "control off"}));

  // Reconnecting wins over the kind of link: with both flags set, the text does not mention the
  // relay.
  t->setLink(true, true);
  EXPECT_EQ(t->link()->text(), "переподключение…");
  t->setLink(true, false);
  EXPECT_EQ(t->link()->text(), "соединение: Relay (через TURN)");
  t->setLink(false, false);
  EXPECT_EQ(t->link()->text(), "соединение: P2P (напрямую)");

  // The window's close button leaves it open; "Завершить сессию" asks the session.
  t->close();
  Drain();
  ASSERT_TRUE(t);
  EXPECT_TRUE(t->isVisible());
  t->endButton()->click();
  EXPECT_EQ(s->calls.back(), "close");
  EXPECT_TRUE(t->isVisible()) << "the engine's end of session closes it, not the button";

  t->closeToolbar();
  // The window is already closed but its deletion waits for the event loop, so the pointer is
  // still valid. The second call must return early on closed_.
  t->closeToolbar();
  EXPECT_TRUE(WaitFor([&] { return t.isNull(); }));
}

// The first part needs a clipboard without files and expects a message instead of a transfer. The
// second runs one transfer that succeeds and one that fails.
TEST_F(Toolbar, FileButtons) {
  auto s = std::make_shared<RecordingSession>();
  QPointer<SessionToolbar> t = showToolbar(s);
  t->clipButton()->click();
  ASSERT_EQ(Windows<QMessageBox>().size(), 1);
  EXPECT_EQ(Windows<QMessageBox>().front()->text(),
            "В буфере обмена нет файлов. Скопируйте их в Проводнике (Ctrl+C) и повторите.");
  Windows<QMessageBox>().front()->close();
  Drain();

  // The error passed to done and the message expected for it: an empty error gives the success
  // text, any other is shown word for word.
  struct Case {
    std::string error, want;
  } cases[] = {{"", "Файл отправлен."}, {"канал файлов не готов", "канал файлов не готов"}};
  for (const auto& c : cases) {
    s->sendError = c.error;
    QPointer<QDialog> progress = sendChosenFile(
        t, [s](auto path, auto p, auto d) { s->SendFile(path, std::move(p), std::move(d)); },
        "/tmp/отчёт.pdf");
    // done has already run inside the send call, yet the dialog must still exist here, because its
    // title is read before the test waits for anything.
    EXPECT_EQ(progress->windowTitle(), "Отправка файла");
    ASSERT_TRUE(WaitFor([] { return !Windows<QMessageBox>().isEmpty(); }));
    EXPECT_EQ(Windows<QMessageBox>().front()->text().toStdString(), c.want);
    // Either outcome is accepted: the dialog may be deleted already or only hidden.
    EXPECT_TRUE(progress.isNull() || !progress->isVisible()) << "the progress dialog goes";
    Windows<QMessageBox>().front()->close();
    Drain();
  }
  EXPECT_EQ(s->sent.back(), "/tmp/отчёт.pdf");
  t->closeToolbar();
}

// The send function only stores the two callbacks, so the test plays the sender and decides when
// each report arrives.
TEST_F(Toolbar, ProgressWithoutTotalLeavesTheBarAlone) {
  auto s = std::make_shared<RecordingSession>();
  QPointer<SessionToolbar> t = showToolbar(s);
  filexfer::SendProgress progress;
  filexfer::SendDone done;
  QPointer<QDialog> dlg = sendChosenFile(
      t,
      [&](const std::string&, filexfer::SendProgress p, filexfer::SendDone d) {
        progress = std::move(p);
        done = std::move(d);
      },
      "/tmp/x");
  auto* bar = dlg->findChild<QProgressBar*>();
  ASSERT_NE(bar, nullptr);
  // Called from another thread, so the report has to reach the dialog through the event loop. With
  // a total of 0 there is no fraction to show and the bar must stay at 0.
  std::thread([&] { progress(10, 0); }).join();
  Drain();
  EXPECT_EQ(bar->value(), 0);
  // Sends 1001 reports, the last being 4000 of 4000. The join blocks the UI thread meanwhile, so
  // reporting must not wait for that thread. Intermediate values may be dropped, but the last must
  // arrive, or the bar would not reach its maximum.
  std::thread([&] {
    for (int i = 0; i <= 1000; ++i)
      progress(i * 4, 4000);  // a flood, coalesced
  }).join();
  EXPECT_TRUE(WaitFor([&] { return bar->value() == bar->maximum(); }));
  std::thread([&] { done(""); }).join();
  EXPECT_TRUE(WaitFor([] { return !Windows<QMessageBox>().isEmpty(); }));
  t->closeToolbar();
}

// The whole host side in one process.
class HostSide : public Toolbar {
 protected:
  // Starts the window first, then the engine, and returns once the window shows an ID that a
  // viewer can connect to.
  void SetUp() override {
    Toolbar::SetUp();
    // GTEST_SKIP in the base only returns from the base's SetUp, so the skip has to be checked
    // again here.
    if (IsSkipped()) return;
    std::filesystem::create_directories(home.toviDir());
    state = std::make_shared<AppState>();
    state->store = std::make_shared<journal::Store>(home.toviDir() / "sessions.jsonl");
    MainOptions o;
    o.restore = false;
    w = new MainWindow(config::Config{.SignalURL = server.url(), .Name = "хост"}, std::nullopt,
                       state, std::move(o));
    w->show();
    engine.SignalURL = server.url();
    engine.Name = "хост";
    engine.Screen = &screen;
    engine.Injector = injector;
    engine.ICEAddresses = {"127.0.0.1"};
    // The engine is fully configured and wired before the runner starts, because from then on Run
    // uses it on another thread.
    wireEngine(engine, w, state);
    runner = std::jthread([this](std::stop_token st) { engine.Run(st); });
    ASSERT_TRUE(WaitFor([&] { return w->idLabel()->text() != "получение ID…"; }));
    // The label's ID contains spaces, which are removed to get the ID that the viewer connects
    // with.
    id = w->idLabel()->text().remove(' ').toStdString();
  }
  // Connects a viewer on a thread of its own: it waits for the consent the test gives.
  struct Pending {
    std::optional<base::Result<std::unique_ptr<host::testing::TestViewer>>> got;
    std::thread t;
    // Joining first guarantees that got has been written. Call it only after the consent dialog
    // has been answered: it blocks the UI thread, which would otherwise be unable to answer.
    base::Result<std::unique_ptr<host::testing::TestViewer>>& Get() {
      if (t.joinable()) t.join();
      return *got;
    }
    // A std::thread destroyed while joinable ends the program, so the join is also needed when a
    // failed ASSERT leaves the test early.
    ~Pending() {
      if (t.joinable()) t.join();
    }
  };
  // The thread keeps a plain pointer to Pending. The object is on the heap, so its address
  // survives the move of the unique_ptr to the caller.
  std::unique_ptr<Pending> ConnectViewer(const std::string& name) {
    auto p = std::make_unique<Pending>();
    p->t = std::thread([p = p.get(), this, name] {
      p->got.emplace(
          host::testing::TestViewer::Connect({.url = server.url(), .hostID = id, .name = name}));
    });
    return p;
  }

  // The engine is stopped and joined before the window is deleted, because it was wired to that
  // window. This also runs after a skip, when the runner has no thread and w is null, and then
  // those steps do nothing.
  void TearDown() override {
    runner.request_stop();
    if (runner.joinable()) runner.join();
    Drain();
    delete w.data();
    Toolbar::TearDown();
  }

  // Members are destroyed in reverse order, so the order here matters: the runner goes before the
  // engine that it uses, and the server and the home directory outlast both.
  config::testing::TempHome home;
  signal::testing::TestServer server{host::testing::LoopbackServerOptions()};
  host::testing::FakeScreen screen{{capture::Display{0, {{0, 0}, {320, 240}}}}};
  std::shared_ptr<input::testing::FakeInjector> injector =
      std::make_shared<input::testing::FakeInjector>();
  std::shared_ptr<AppState> state;
  host::Engine engine;
  std::jthread runner;
  QPointer<MainWindow> w;
  std::string id;
};

TEST_F(HostSide, ConsentToolbarRevokeAndBye) {
  EXPECT_EQ(w->statusLabel()->text(), "готов к подключениям");
  // The name carries markup on purpose: the journal check at the end expects the tags as literal
  // text.
  auto viewer = ConnectViewer("<i>Зритель</i>");
  ASSERT_TRUE(WaitFor([] { return !Windows<ConsentDialog>().isEmpty(); }, 20s));
  auto* dlg = Windows<ConsentDialog>().front();
  clickBox(dlg->box(1));  // control
  QTest::mouseClick(dlg->acceptButton(), Qt::LeftButton);
  // Get comes after the click on accept, since the connection does not complete without consent.
  auto& v = viewer->Get();
  ASSERT_TRUE(v.ok()) << v.err();
  EXPECT_EQ((*v)->granted(), (proto::Permissions{.View = true, .Control = true}));

  ASSERT_TRUE(WaitFor([&] { return w->toolbar() != nullptr; }, 20s));
  QPointer<SessionToolbar> t = w->toolbar();
  EXPECT_TRUE(t->box(Right::Control)->isChecked());
  EXPECT_TRUE(WaitFor([&] { return t->link()->text() == "соединение: P2P (напрямую)"; }, 20s));

  // Input flows while control is granted.
  ASSERT_TRUE((*v)->WaitCtl("perms"));
  ASSERT_TRUE((*v)->SendInput({.Type = "mm", .X = 10, .Y = 20}).ok());
  // The move arrives through the engine's own thread, and other calls may surround it, so each
  // poll searches everything it took.
  ASSERT_TRUE(WaitFor([&] {
    for (const auto& c : injector->Take())
      if (c == "move 10 20") return true;
    return false;
  }));

  // Revoking: the viewer hears at once, held input is released, further input is dropped.
  clickBox(t->box(Right::Control));
  // The perms message sent on connecting was waited for above, so this one has to carry the
  // change.
  auto perms = (*v)->WaitCtl("perms");
  ASSERT_TRUE(perms);
  ASSERT_TRUE(perms->Perms);
  EXPECT_FALSE(perms->Perms->Control);
  ASSERT_TRUE((*v)->SendInput({.Type = "mm", .X = 30, .Y = 40}).ok());
  // A dropped move leaves nothing to wait for. The ping's round trip and the short sleep give a
  // move that was wrongly let through time to reach the injector before the check.
  ASSERT_TRUE((*v)->SendCtl({.Type = "ping", .Nonce = 7}).ok());
  ASSERT_TRUE((*v)->WaitCtl("pong"));
  std::this_thread::sleep_for(100ms);
  auto calls = injector->Take();
  EXPECT_NE(std::find(calls.begin(), calls.end(), "release all"), calls.end());
  EXPECT_EQ(std::find(calls.begin(), calls.end(), "move 30 40"), calls.end());

  // The viewer's bye ends the session: the toolbar goes and the journal has the session.
  ASSERT_TRUE((*v)->SendCtl({.Type = "bye"}).ok());
  EXPECT_TRUE(WaitFor([&] { return t.isNull(); }, 20s));
  EXPECT_EQ(w->toolbar(), nullptr);
  // Polled because the journal entry may be written after the toolbar has gone.
  ASSERT_TRUE(WaitFor([&] {
    auto l = state->store->List(0);
    return l.ok() && l->size() == 1;
  }));
  w->journalButton()->click();
  auto journals = Windows<JournalWindow>();
  ASSERT_EQ(journals.size(), 1);
  ASSERT_EQ(journals.front()->list()->count(), 1);
  const QString line = journals.front()->list()->item(0)->text();
  EXPECT_TRUE(line.contains("· <i>Зритель</i> ·")) << line.toStdString();
  // The line says view only although control was granted at first: it was revoked before the
  // session ended.
  EXPECT_TRUE(line.endsWith("· только просмотр · P2P · сессию завершила вторая сторона"))
      << line.toStdString();
  EXPECT_EQ(journals.front()->count()->text(), "Записей: 1 (свежие сверху)");
}

TEST_F(HostSide, EndButtonEndsTheSession) {
  auto viewer = ConnectViewer("тест-зритель");
  ASSERT_TRUE(WaitFor([] { return !Windows<ConsentDialog>().isEmpty(); }, 20s));
  // Accepted without ticking a box, so the viewer may only watch and the toolbar starts with its
  // boxes clear.
  Windows<ConsentDialog>().front()->acceptButton()->click();
  auto& v = viewer->Get();
  ASSERT_TRUE(v.ok()) << v.err();
  ASSERT_TRUE(WaitFor([&] { return w->toolbar() != nullptr; }, 20s));
  QPointer<SessionToolbar> t = w->toolbar();
  for (Right r : {Right::Control, Right::Clipboard, Right::Files})
    EXPECT_FALSE(t->box(r)->isChecked()) << "view only: every box clear";
  t->endButton()->click();
  EXPECT_TRUE(WaitFor([&] { return t.isNull(); }, 20s));
  // Both sides must learn of the end: the viewer gets a bye, and the main window names the user as
  // the one who ended the session.
  EXPECT_TRUE((*v)->WaitCtl("bye"));
  EXPECT_TRUE(WaitFor(
      [&] { return w->statusLabel()->text() == "сессия завершена: завершена пользователем"; }));
}

}  // namespace
}  // namespace tovi::ui
