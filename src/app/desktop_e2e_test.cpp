// End to end with the real desktop application: `tovi` (the test build) under a private Xvfb
// with a rendezvous server on loopback, and a viewer in this process. The test acts as the
// person at the host: it reads where the application's widgets are (the test build describes
// its windows in TOVI_TEST_UI_STATE) and clicks them through the X server with XTest.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <boost/json.hpp>

#include <filesystem>
#include <fstream>
#include <future>
#include <thread>

#include "base/testing/subprocess.h"
#include "capture/testing/xvfb.h"
#include "clip/testing/fake_clipboard.h"
#include "clip/testing/xclip.h"
#include "config/config.h"
#include "config/testing/temp_home.h"
#include "device/device.h"
#include "host/testing/test_viewer.h"
#include "journal/journal.h"
#include "ui/testing/ui_state.h"
#include "viewer/viewer.h"
#include "x11/connection.h"
#include "x11/xlib.h"

namespace tovi {
namespace {

using namespace std::chrono_literals;
using capture::testing::Xvfb;
using config::testing::Slurp;
using config::testing::TempHome;
using host::testing::TestViewer;
using ui::testing::Widget;
using ui::testing::Window;
namespace json = boost::json;

bool waitFor(const std::function<bool()>& pred, std::chrono::milliseconds t = 20s) {
  auto deadline = std::chrono::steady_clock::now() + t;
  while (std::chrono::steady_clock::now() < deadline) {
    if (pred()) return true;
    std::this_thread::sleep_for(20ms);
  }
  return pred();
}

class DesktopE2E : public ::testing::Test {
 protected:
  void SetUp() override {
    auto x = Xvfb::Start({.width = 1024, .height = 768});
    ASSERT_TRUE(x.ok()) << x.err();
    xvfb = std::move(x).value();
    auto conn = x11::Connection::Open(xvfb->name());
    ASSERT_TRUE(conn.ok()) << conn.err();
    probe = std::move(conn).value();

    config::Config c;
    c.Name = "e2e-рабочий";
    ASSERT_TRUE(config::Save(c).ok());
    auto dev = device::Load();
    ASSERT_TRUE(dev.ok()) << dev.err();
    hostID = dev->ConnectionID();

    // A private session bus: the application's notifications and keychain look-ups stay here.
    auto bus = base::Subprocess::Start({"dbus-daemon", "--session", "--nofork", "--print-address=1",
                                        "--address=unix:tmpdir=/tmp"});
    ASSERT_TRUE(bus.ok()) << bus.err();
    this->bus = std::move(bus).value();
    ASSERT_TRUE(this->bus->WaitForStdout("unix:", 10s));
    std::this_thread::sleep_for(50ms);
    std::string busAddr = this->bus->Stdout();
    busAddr = busAddr.substr(0, busAddr.find('\n'));

    const int port = base::FreeTCPPort();
    const std::string addr = "127.0.0.1:" + std::to_string(port);
    url = "ws://" + addr + "/ws";
    const std::string stun = "stun:127.0.0.1:" + std::to_string(base::FreeUDPPort());
    auto s = base::Subprocess::Start({TOVI_BINARY, "--server", addr},
                                     {.env = {{"TOVI_TEST_STUN_URL", stun}}});
    ASSERT_TRUE(s.ok()) << s.err();
    server = std::move(s).value();
    ASSERT_TRUE(server->WaitForStderr("[signal] сервер слушает на " + addr, 20s))
        << server->Stderr();

    stateFile = (home.home() / "ui-state.json").string();
    downloads = home.home() / "Загрузки";
    std::filesystem::create_directories(downloads);
    auto app =
        base::Subprocess::Start({TOVI_BINARY}, {.env =
                                                    {
                                                        {"DISPLAY", xvfb->name()},
                                                        {"QT_QPA_PLATFORM", "xcb"},
                                                        {"DBUS_SESSION_BUS_ADDRESS", busAddr},
                                                        {"TOVI_TEST_SIGNAL_URL", url},
                                                        {"TOVI_ICE_ADDRESSES", "127.0.0.1"},
                                                        {"TOVI_TEST_UI_STATE", stateFile},
                                                        {"TOVI_DOWNLOAD_DIR", downloads.string()},
                                                    },
                                                .unsetEnv = {"WAYLAND_DISPLAY"}});
    ASSERT_TRUE(app.ok()) << app.err();
    this->app = std::move(app).value();
  }

  std::string log() { return Slurp(home.toviDir() / "tovi.log"); }

  std::vector<Window> windows() { return ui::testing::ReadWindows(stateFile); }
  std::optional<Window> window(const std::string& title) {
    for (auto& w : windows())
      if (w.title == title) return w;
    return std::nullopt;
  }
  std::optional<Widget> widget(const std::string& title, const std::string& text) {
    auto w = window(title);
    if (!w) return std::nullopt;
    for (auto& g : w->widgets)
      if (g.text == text) return g;
    return std::nullopt;
  }

  // A real pointer click, as a person makes it: in the middle of a button, on the box of a
  // check box.
  void click(const Widget& g) {
    ::Display* dpy = probe->get();
    const int x = g.cls == "QCheckBox" ? g.x + 12 : g.x + g.w / 2;
    XTestFakeMotionEvent(dpy, -1, x, g.y + g.h / 2, CurrentTime);
    XSync(dpy, 0);
    std::this_thread::sleep_for(50ms);
    XTestFakeButtonEvent(dpy, 1, 1, CurrentTime);
    XTestFakeButtonEvent(dpy, 1, 0, CurrentTime);
    XSync(dpy, 0);
  }

  std::pair<int, int> pointer() { return ui::testing::PointerAt(*probe); }

  // Asks the main window to close, as a window manager's close button does.
  void closeMainWindow() { ui::testing::CloseWindow(*probe, "Tovi — удалённый рабочий стол"); }

  TempHome home;
  std::unique_ptr<Xvfb> xvfb;
  std::unique_ptr<x11::Connection> probe;
  std::unique_ptr<base::Subprocess> bus, server, app;
  std::string url, hostID, stateFile;
  std::filesystem::path downloads;  // where the application stores received files
};

constexpr const char* kMain = "Tovi — удалённый рабочий стол";
constexpr const char* kConsent = "Tovi — входящее подключение";
constexpr const char* kToolbar = "Tovi — активная сессия";
constexpr const char* kJournal = "Tovi — журнал сессий";

TEST_F(DesktopE2E, ConsentToolbarRevokeByeAndJournal) {
  const std::string shownID =
      hostID.substr(0, 3) + " " + hostID.substr(3, 3) + " " + hostID.substr(6);
  ASSERT_TRUE(waitFor([&] { return widget(kMain, shownID).has_value(); }, 30s))
      << log() << app->Stderr();
  ASSERT_TRUE(waitFor([&] { return widget(kMain, "готов к подключениям").has_value(); }));

  std::optional<base::Result<std::unique_ptr<TestViewer>>> got;
  std::jthread viewer([&] {
    got.emplace(
        TestViewer::Connect({.url = url, .hostID = hostID, .name = "e2e-зритель", .timeout = 60s}));
  });

  // The consent dialog: tick control, then press "Разрешить", both with the pointer.
  ASSERT_TRUE(waitFor([&] { return window(kConsent).has_value(); })) << log();
  ASSERT_TRUE(widget(kConsent, "«e2e-зритель» запрашивает подключение\nк этому компьютеру"));
  auto control = widget(kConsent, "Управление мышью и клавиатурой");
  ASSERT_TRUE(control);
  click(*control);
  ASSERT_TRUE(waitFor([&] {
    auto c = widget(kConsent, "Управление мышью и клавиатурой");
    return c && c->checked == true;
  }));
  auto accept = widget(kConsent, "Разрешить");
  ASSERT_TRUE(accept);
  click(*accept);
  viewer.join();
  auto& v = *got;
  ASSERT_TRUE(v.ok()) << v.err() << "\n" << log();
  EXPECT_EQ((*v)->granted(), (proto::Permissions{.View = true, .Control = true}));
  EXPECT_TRUE(waitFor([&] { return !window(kConsent); }));

  // The toolbar appears; the viewer's input moves the real pointer.
  ASSERT_TRUE(waitFor([&] { return window(kToolbar).has_value(); })) << log();
  EXPECT_TRUE(widget(kToolbar, "Подключён: «e2e-зритель»"));
  ASSERT_TRUE((*v)->WaitCtl("screen"));
  ASSERT_TRUE((*v)->SendInput({.Type = "mm", .X = 100, .Y = 50}).ok());
  ASSERT_TRUE(waitFor([&] { return pointer() == std::make_pair(100, 50); }, 10s))
      << pointer().first << "," << pointer().second;

  // Revoking control in the toolbar: the viewer is told and its input no longer lands.
  auto box = widget(kToolbar, "Разрешено управление");
  ASSERT_TRUE(box);
  EXPECT_EQ(box->checked, true);
  (*v)->TakeCtl();
  click(*box);
  auto perms = (*v)->WaitCtl("perms");
  ASSERT_TRUE(perms);
  ASSERT_TRUE(perms->Perms);
  EXPECT_FALSE(perms->Perms->Control);
  const auto here = pointer();
  ASSERT_TRUE((*v)->SendInput({.Type = "mm", .X = 700, .Y = 600}).ok());
  ASSERT_TRUE((*v)->SendCtl({.Type = "ping", .Nonce = 1}).ok());
  ASSERT_TRUE((*v)->WaitCtl("pong"));
  std::this_thread::sleep_for(300ms);
  EXPECT_EQ(pointer(), here);

  // The viewer says goodbye: the toolbar goes.
  ASSERT_TRUE((*v)->SendCtl({.Type = "bye"}).ok());
  ASSERT_TRUE(waitFor([&] { return !window(kToolbar); })) << log();
  EXPECT_TRUE(waitFor([&] {
    return widget(kMain, "сессия завершена: сессию завершила вторая сторона").has_value();
  }));

  // The journal window shows the session.
  auto journal = widget(kMain, "Журнал сессий");
  ASSERT_TRUE(journal);
  click(*journal);
  std::vector<std::string> rows;
  ASSERT_TRUE(waitFor([&] {
    auto w = window(kJournal);
    if (!w) return false;
    for (auto& g : w->widgets)
      if (g.cls == "QListWidget") rows = g.items;
    return rows.size() == 1;
  })) << log();
  EXPECT_THAT(rows[0], ::testing::HasSubstr("· e2e-зритель ·"));
  EXPECT_THAT(rows[0], ::testing::EndsWith("· только просмотр · P2P · "
                                           "сессию завершила вторая сторона"));

  // Closing the main window ends the application with status 0.
  closeMainWindow();
  auto status = app->WaitFor(20s);
  ASSERT_TRUE(status) << log();
  EXPECT_EQ(*status, 0);
  EXPECT_THAT(log(), ::testing::HasSubstr("[ui] главное окно закрыто"));
}

TEST_F(DesktopE2E, ClosingWithARunningSessionRecordsIt) {
  ASSERT_TRUE(waitFor([&] { return widget(kMain, "готов к подключениям").has_value(); }, 30s))
      << log() << app->Stderr();
  std::optional<base::Result<std::unique_ptr<TestViewer>>> got;
  std::jthread viewer([&] {
    got.emplace(
        TestViewer::Connect({.url = url, .hostID = hostID, .name = "поздний", .timeout = 60s}));
  });
  ASSERT_TRUE(waitFor([&] { return window(kConsent).has_value(); })) << log();
  auto accept = widget(kConsent, "Разрешить");
  ASSERT_TRUE(accept);
  click(*accept);
  viewer.join();
  auto& v = *got;
  ASSERT_TRUE(v.ok()) << v.err();
  ASSERT_TRUE(waitFor([&] { return window(kToolbar).has_value(); })) << log();

  closeMainWindow();
  EXPECT_TRUE((*v)->WaitCtl("bye", 20s)) << log();
  auto status = app->WaitFor(20s);
  ASSERT_TRUE(status) << log();
  EXPECT_EQ(*status, 0);
  journal::Store store(home.toviDir() / "sessions.jsonl");
  auto entries = store.List(0);
  ASSERT_TRUE(entries.ok());
  ASSERT_EQ(entries->size(), 1u);
  EXPECT_EQ((*entries)[0].Peer, "поздний");
  EXPECT_EQ((*entries)[0].Reason, "приложение закрывается");
}

// The rights to the clipboard and to files, granted in the consent dialog, reach the
// application's own X clipboard and its downloads folder.
TEST_F(DesktopE2E, ClipboardAndFilesWithTheViewer) {
  ASSERT_TRUE(waitFor([&] { return widget(kMain, "готов к подключениям").has_value(); }, 30s))
      << log() << app->Stderr();
  auto viewerCb = std::make_shared<clip::testing::FakeClipboard>();
  viewer::Options o{.ICEAddresses = {"127.0.0.1"}};
  o.NewClipSyncer = [viewerCb](clip::FrameSender send) {
    return clip::NewSyncer(viewerCb, std::move(send));
  };
  std::optional<base::Result<std::shared_ptr<viewer::Conn>>> got;
  std::jthread connecting(
      [&] { got.emplace(viewer::Connect({}, url, hostID, "с файлами", "", {}, o)); });

  ASSERT_TRUE(waitFor([&] { return window(kConsent).has_value(); })) << log();
  for (const char* right : {"Буфер обмена (текст/картинки)", "Передача файлов"}) {
    auto box = widget(kConsent, right);
    ASSERT_TRUE(box) << right;
    click(*box);
    ASSERT_TRUE(waitFor([&] {
      auto b = widget(kConsent, right);
      return b && b->checked == true;
    })) << right;
  }
  auto accept = widget(kConsent, "Разрешить");
  ASSERT_TRUE(accept);
  click(*accept);
  connecting.join();
  ASSERT_TRUE(got->ok()) << got->err() << "\n" << log();
  auto conn = std::move(*got).value();
  const proto::Permissions perms = conn->Perms();
  EXPECT_TRUE(perms.Clipboard && perms.Files);

  // A file of several frames, with a name of its own, lands whole in the downloads folder.
  std::string content(3 << 20, '\0');
  for (std::size_t i = 0; i < content.size(); ++i)
    content[i] = static_cast<char>((i * 2654435761u) >> 13);
  const auto sent = home.home() / "отчёт за май.bin";
  std::ofstream(sent, std::ios::binary) << content;
  std::promise<std::string> done;
  conn->SendFile(sent.string(), nullptr, [&](const std::string& error) { done.set_value(error); });
  auto result = done.get_future();
  ASSERT_EQ(result.wait_for(60s), std::future_status::ready) << log();
  EXPECT_EQ(result.get(), "") << log();
  // The sender is done once the channel has drained; the host writes on a task of its own and
  // gives the file its name only when the last byte is on disk.
  const auto arrived = downloads / "отчёт за май.bin";
  ASSERT_TRUE(waitFor([&] { return std::filesystem::exists(arrived); }, 30s)) << log();
  EXPECT_EQ(std::filesystem::file_size(arrived), content.size());
  EXPECT_TRUE(Slurp(arrived) == content);

  // The clipboard both ways: the application's X server and the viewer's.
  viewerCb->Set({.text = "от зрителя"});
  EXPECT_EQ(clip::testing::WaitPaste(xvfb->name(), "UTF8_STRING", "от зрителя", 20s), "от зрителя")
      << log();
  auto copied = clip::testing::Copy(xvfb->name(), "UTF8_STRING", "с рабочего стола");
  ASSERT_TRUE(copied.ok()) << copied.err();
  EXPECT_TRUE(waitFor([&] {
    auto w = viewerCb->writes();
    return !w.empty() && w.back().text == "с рабочего стола";
  })) << log();

  conn->Close();
  conn.reset();
  ASSERT_TRUE(waitFor([&] { return !window(kToolbar); })) << log();
}

}  // namespace
}  // namespace tovi
