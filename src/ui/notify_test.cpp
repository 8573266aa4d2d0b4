// Notifications against a private session bus: a stand-in notification service (registered
// by this test on its own bus connection) receives what the application posts.
#include "ui/notify.h"

#include <gtest/gtest.h>

#include <QDBusConnection>
#include <QDBusConnectionInterface>
#include <QObject>
#include <QVariantMap>

#include <mutex>
#include <thread>

#include "base/log.h"
#include "base/testing/subprocess.h"
#include "ui/testing/gui.h"

namespace tovi::ui {
namespace {

using namespace std::chrono_literals;

struct Posted {
  QString app, icon, summary, body;
  QVariantMap hints;
  int timeout = 0;
};

// Plays the notification service: ExportAllSlots publishes the slots under the interface named in
// Q_CLASSINFO. A test sets caps before posting and then reads the recorded calls from got.
class StandIn : public QObject {
  Q_OBJECT
  Q_CLASSINFO("D-Bus Interface", "org.freedesktop.Notifications")
 public:
  QStringList caps{"body"};
  std::vector<Posted> got;

 public slots:
  QStringList GetCapabilities() { return caps; }
  // The parameter types form the D-Bus signature, so they must match what the notifier marshals,
  // including the two arguments that are ignored here.
  uint Notify(const QString& app, uint, const QString& icon, const QString& summary,
              const QString& body, const QStringList&, const QVariantMap& hints, int timeout) {
    got.push_back({app, icon, summary, body, hints, timeout});
    // The growing count serves as the id: 1 for the first call, 2 for the second.
    return static_cast<uint>(got.size());
  }
  QString GetServerInformation(QString& vendor, QString& version, QString& spec) {
    vendor = "tovi-test";
    version = "1";
    spec = "1.2";
    return "stand-in";
  }
};

// The private bus, started once before anything in the process touches D-Bus.
std::string& busAddress() {
  // Stays empty until the daemon has printed its address; SetUp reads empty as a reason to skip.
  static std::string addr;
  return addr;
}

class Notify : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    // Static, so the daemon outlives the suite's setup and is started at most once per process.
    static std::unique_ptr<base::Subprocess> bus;
    if (!bus) {
      // Without forking, the daemon stays the direct child that this handle refers to, and its
      // address arrives on the stdout read below.
      auto p = base::Subprocess::Start({"dbus-daemon", "--session", "--nofork", "--print-address=1",
                                        "--address=unix:tmpdir=/tmp"});
      if (!p.ok()) return;
      bus = std::move(p).value();
      if (!bus->WaitForStdout("unix:", 10s)) return;
      // The wait above matches only the start of the address, so this gives the rest of the line
      // time to arrive.
      std::this_thread::sleep_for(50ms);
      std::string out = bus->Stdout();
      busAddress() = out.substr(0, out.find('\n'));
      // Must come before the first use of sessionBus(), because Qt keeps that connection once it
      // is opened.
      setenv("DBUS_SESSION_BUS_ADDRESS", busAddress().c_str(), 1);
    }
  }

  void SetUp() override {
    if (busAddress().empty()) GTEST_SKIP() << "dbus-daemon did not start";
    std::string why;
    if (!testing::EnsureApp(&why)) GTEST_SKIP() << why;
  }
  void TearDown() override {
    // The named connection outlives the fixture, so the path and the name are given back for the
    // next test to register.
    if (registered) {
      svc().unregisterObject("/org/freedesktop/Notifications");
      svc().unregisterService("org.freedesktop.Notifications");
    }
    // Drops the sink set by the fallback test, whose lambda refers to that test's local variables.
    base::SetLogSink({});
  }

  static QDBusConnection svc() {
    // Qt returns the existing connection when the name is already known, so each call yields the
    // same one. It is separate from sessionBus(), which the notifier uses.
    return QDBusConnection::connectToBus(QString::fromStdString(busAddress()), "stand-in");
  }
  void Serve() {
    ASSERT_TRUE(svc().isConnected());
    ASSERT_TRUE(svc().registerObject("/org/freedesktop/Notifications", &standIn,
                                     QDBusConnection::ExportAllSlots));
    ASSERT_TRUE(svc().registerService("org.freedesktop.Notifications"));
    registered = true;
  }

  StandIn standIn;
  bool registered = false;
};

TEST_F(Notify, FileReceivedReachesTheService) {
  Serve();
  notifyFileReceived("отчёт <1>.pdf", "/home/u/Загрузки/отчёт <1>.pdf", "");
  ASSERT_TRUE(testing::WaitFor([&] { return standIn.got.size() == 1; }));
  const Posted& p = standIn.got[0];
  EXPECT_EQ(p.app, "Tovi");
  EXPECT_EQ(p.summary, "Tovi — файл получен");
  EXPECT_EQ(p.body, "отчёт <1>.pdf\n→ /home/u/Загрузки/отчёт <1>.pdf");
  EXPECT_EQ(p.timeout, -1);
  EXPECT_EQ(p.hints.value("desktop-entry").toString(), "dev.halvorn.tovi");

  // From the engine's thread, a failure: the file's name, no path.
  std::thread([] { notifyFileReceived("данные.bin", "", "диск заполнен"); }).join();
  ASSERT_TRUE(testing::WaitFor([&] { return standIn.got.size() == 2; }));
  EXPECT_EQ(standIn.got[1].summary, "Tovi");
  EXPECT_EQ(standIn.got[1].body, "Не удалось принять файл: данные.bin");
}

TEST_F(Notify, MarkupIsEscapedForServicesThatReadIt) {
  standIn.caps = {"body", "body-markup"};
  Serve();
  notifyFileReceived("<b>a&b</b>\n.txt", "/tmp/<b>", "");
  ASSERT_TRUE(testing::WaitFor([&] { return standIn.got.size() == 1; }));
  // The line break inside the name has become a space, while the one before the arrow survives
  // because it is added afterwards. Escaping covers the whole body, path included.
  EXPECT_EQ(standIn.got[0].body, "&lt;b&gt;a&amp;b&lt;/b&gt; .txt\n→ /tmp/&lt;b&gt;");
}

TEST_F(Notify, HugeNamesAreCut) {
  Serve();
  notifyFileReceived(std::string(10 * 1024, 'n'), "/tmp/x", "");
  ASSERT_TRUE(testing::WaitFor([&] { return standIn.got.size() == 1; }));
  // The 10240-character name must be cut, while the limit leaves room for the arrow and the short
  // path.
  EXPECT_LT(standIn.got[0].body.size(), 300);
}

// Serve is not called, so the capabilities request fails and the text goes to the fallback.
TEST_F(Notify, WithoutAServiceItFallsBack) {
  std::mutex mu;
  std::vector<std::string> lines;
  base::SetLogSink([&](std::string_view l) {
    // The sink may run on whichever thread logs, so it shares a lock with the polling loop below.
    std::lock_guard lk(mu);
    lines.emplace_back(l);
  });
  notifyFileReceived("x.txt", "/tmp/x.txt", "");
  // Xvfb has no system tray, so the fallback of the fallback is the log.
  ASSERT_TRUE(testing::WaitFor([&] {
    std::lock_guard lk(mu);
    for (const auto& l : lines)
      if (l.find("[ui] уведомление не показано") != std::string::npos &&
          l.find("Tovi — файл получен") != std::string::npos)
        return true;
    return false;
  }));
}

}  // namespace
}  // namespace tovi::ui

#include "notify_test.moc"
