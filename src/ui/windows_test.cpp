// The secondary windows on a real X server: the address book against a cloud service on
// loopback, the journal window, the branded button, and the remote-session window's seam.
#include <gtest/gtest.h>

#include <QDialogButtonBox>
#include <QLineEdit>
#include <QScrollArea>
#include <QTest>

#include "config/testing/temp_home.h"
#include "login/testing/fake_cloud.h"
#include "login/testing/memory_keychain.h"
#include "ui/address_book.h"
#include "ui/brand_button.h"
#include "ui/journal_window.h"
#include "ui/remote_window.h"
#include "ui/testing/gui.h"
#include "ui/theme.h"
#include "ui/widgets.h"

namespace tovi::ui {
namespace {

using namespace std::chrono_literals;
using testing::Drain;
using testing::WaitFor;
using testing::Windows;

class Windowed : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string why;
    if (!testing::EnsureApp(&why)) GTEST_SKIP() << why;
  }
  void TearDown() override { testing::CloseAll(); }
};

// ---------------------------------------------------------------- address book

class Book : public Windowed {
 protected:
  void SetUp() override {
    Windowed::SetUp();
    if (IsSkipped()) return;
    cloud.SeedRefresh("r");
    auto kc = std::make_shared<login::testing::MemoryKeychain>("r");
    auto s = login::Restore({}, cloud.Base(), {.keychain = kc});
    ASSERT_TRUE(s.ok()) << s.err();
    account = *s;
  }

  AddressBook* Open(std::optional<device::Identity> id = std::nullopt) {
    book = showAddressBook(account, std::move(id), "мой-пк",
                           [this](QWidget*, const ViewerRequest& r) { opened.push_back(r); });
    return book;
  }
  // The list's rows as "header:TEXT" and "button:TEXT:enabled".
  std::vector<std::string> Rows() {
    std::vector<std::string> out;
    auto* lay = book->column()->layout();
    for (int i = 0; i < lay->count(); ++i) {
      QWidget* w = lay->itemAt(i)->widget();
      if (auto* l = qobject_cast<QLabel*>(w)) out.push_back("header:" + ss(l->text()));
      if (auto* b = qobject_cast<QPushButton*>(w))
        out.push_back("button:" + ss(b->accessibleName()) + (b->isEnabled() ? ":on" : ":off"));
    }
    return out;
  }

  login::testing::FakeCloud cloud;
  std::shared_ptr<login::Session> account;
  QPointer<AddressBook> book;
  std::vector<ViewerRequest> opened;
};

TEST_F(Book, GroupsAndConnects) {
  cloud.SetComputersBody(R"({"computers":[
    {"conn_id":"111222333","name":"бухгалтерия","group":"Офис","online":true},
    {"conn_id":"444555666","name":"склад","group":"Офис","online":false},
    {"conn_id":"12345678","name":"дом","group":"","online":true},
    {"conn_id":"777888999","name":"<b>сервер</b>","group":"ДЦ","online":true}]})");
  Open();
  EXPECT_EQ(book->windowTitle(), "Tovi — адресная книга");
  EXPECT_EQ(book->size(), QSize(440, 500));
  ASSERT_TRUE(WaitFor([&] { return book->status()->text() == "компьютеров: 4"; }))
      << book->status()->text().toStdString();
  EXPECT_EQ(Rows(), (std::vector<std::string>{
                        "header:Офис",
                        "button:🟢  бухгалтерия   (111 222 333):on",
                        "button:⚪  склад   (444 555 666):off",
                        "header:(без группы)",
                        "button:🟢  дом   (12345678):on",
                        "header:ДЦ",
                        "button:🟢  <b>сервер</b>   (777 888 999):on",
                    }));
  Drain();
  testing::Shot(book, "address-book");
  for (auto* b : book->column()->findChildren<QPushButton*>())
    if (b->accessibleName().contains("бухгалтерия")) b->click();
  ASSERT_EQ(opened.size(), 1u);
  EXPECT_EQ(opened[0].id, "111222333");
  EXPECT_EQ(opened[0].password, "");
  EXPECT_FALSE(opened[0].browser);

  // A refresh replaces the whole list.
  cloud.SetComputersBody(R"({"computers":[]})");
  book->refreshButton()->click();
  ASSERT_TRUE(WaitFor([&] { return book->status()->text() == "в команде пока нет компьютеров"; }));
  EXPECT_TRUE(Rows().empty());
}

TEST_F(Book, DirectoryErrorsShowInTheStatus) {
  cloud.Handle("/api/computers", [](const login::ServerRequest&, login::HttpServer::Reply reply) {
    reply(login::testing::FakeCloud::JSON(500, R"({"error":"boom"})"), nullptr);
  });
  Open();
  ASSERT_TRUE(WaitFor([&] { return book->status()->text().startsWith("ошибка: "); }));
  EXPECT_TRUE(Rows().empty());
}

TEST_F(Book, AddThisComputer) {
  Open();
  book->addButton()->click();
  EXPECT_EQ(Windows<QMessageBox>().front()->text(), "Нет идентичности устройства.");
  book->close();
  Drain();

  std::array<std::uint8_t, 32> seed{};
  seed[0] = 7;
  auto id = device::Identity::FromSeed(seed);
  ASSERT_TRUE(id.ok());
  Open(*id);
  ASSERT_TRUE(WaitFor([&] { return book->status()->text() != "загрузка…"; }));
  book->addButton()->click();
  auto forms = Windows<QDialog>("Добавить компьютер");
  ASSERT_EQ(forms.size(), 1);
  auto edits = forms.front()->findChildren<QLineEdit*>();
  ASSERT_EQ(edits.size(), 2);
  EXPECT_EQ(edits[0]->text(), "мой-пк");
  EXPECT_EQ(edits[1]->placeholderText(), "например: офис");
  edits[0]->setText(" кухня ");
  edits[1]->setText("дом");
  QTest::keyClick(edits[1], Qt::Key_Return);             // Enter confirms
  ASSERT_TRUE(cloud.WaitForCount("/api/computers", 3));  // add, then the refresh
  bool posted = false;
  for (const auto& r : cloud.Requests("/api/computers")) {
    if (r.method != "POST") continue;
    posted = true;
    EXPECT_NE(r.body.find("\"name\":\" кухня \""), std::string::npos) << r.body;  // as typed
    EXPECT_NE(r.body.find("\"conn_id\":\"" + id->ConnectionID() + "\""), std::string::npos);
    EXPECT_NE(r.body.find(id->Key()), std::string::npos);
  }
  EXPECT_TRUE(posted);

  // A refused add shows the error and leaves the list alone.
  cloud.SetPostStatus("/api/computers", 403);
  book->addButton()->click();
  forms = Windows<QDialog>("Добавить компьютер");
  ASSERT_EQ(forms.size(), 1);
  auto* ok = forms.front()->findChild<QDialogButtonBox*>()->buttons().front();
  ok->click();
  ASSERT_TRUE(WaitFor([] { return !Windows<QMessageBox>().isEmpty(); }));
}

// ---------------------------------------------------------------- journal

class Journal : public Windowed {
 protected:
  journal::Entry entry(const std::string& peer, int minutesAgo) {
    const auto now = std::chrono::system_clock::now() - std::chrono::minutes(minutesAgo);
    return {.Peer = peer,
            .Start = journal::Time::Local(now - 61s),
            .End = journal::Time::Local(now),
            .Files = true};
  }
  config::testing::TempHome home;
  std::shared_ptr<journal::Store> store =
      std::make_shared<journal::Store>(home.home() / "sessions.jsonl");
};

TEST_F(Journal, NewestFirstRefreshAndClear) {
  QPointer<JournalWindow> j = showSessionJournal(store);
  EXPECT_EQ(j->windowTitle(), "Tovi — журнал сессий");
  EXPECT_EQ(j->size(), QSize(620, 440));
  EXPECT_EQ(j->count()->text(), "Журнал пуст — здесь появятся входящие подключения.");
  EXPECT_EQ(j->list()->count(), 0);

  ASSERT_TRUE(store->Append(entry("первый", 10)).ok());
  ASSERT_TRUE(store->Append(entry("второй", 5)).ok());
  journal::Entry hostile = entry("<script>x</script>\n\u202eзлой" + std::string(10000, 'z'), 1);
  hostile.Reason = "причина\nс переводом";
  ASSERT_TRUE(store->Append(hostile).ok());
  j->refreshButton()->click();
  EXPECT_EQ(j->count()->text(), "Записей: 3 (свежие сверху)");
  ASSERT_EQ(j->list()->count(), 3);
  const QString top = j->list()->item(0)->text();
  EXPECT_TRUE(top.contains("<script>x</script>")) << "shown as text";
  EXPECT_FALSE(top.contains('\n'));
  EXPECT_LT(top.size(), 500);
  EXPECT_TRUE(j->list()->item(1)->text().contains("· второй · 1м01с · файлы · P2P"));
  EXPECT_TRUE(j->list()->item(2)->text().contains("первый"));
  EXPECT_EQ(j->width(), 620) << "a long line does not widen the window";
  testing::Shot(j, "journal");

  // Clearing asks; "Нет" keeps everything.
  j->clearButton()->click();
  auto ask = Windows<QMessageBox>("Журнал сессий");
  ASSERT_EQ(ask.size(), 1);
  EXPECT_EQ(ask.front()->text(), "Удалить все записи журнала?");
  QTest::keyClick(ask.front(), Qt::Key_Escape);
  Drain();
  EXPECT_EQ(store->List(0)->size(), 3u);
  EXPECT_EQ(j->list()->count(), 3);

  j->clearButton()->click();
  ask = Windows<QMessageBox>("Журнал сессий");
  ASSERT_EQ(ask.size(), 1);
  ask.front()->button(QMessageBox::Yes)->click();
  Drain();
  EXPECT_EQ(store->List(0)->size(), 0u);
  EXPECT_EQ(j->list()->count(), 0);
  EXPECT_EQ(j->count()->text(), "Журнал пуст — здесь появятся входящие подключения.");
}

TEST_F(Journal, UnreadableJournalShowsEmpty) {
  std::filesystem::create_directories(home.home() / "dir.jsonl");
  auto bad = std::make_shared<journal::Store>(home.home() / "dir.jsonl");
  QPointer<JournalWindow> j = showSessionJournal(bad);
  EXPECT_EQ(j->list()->count(), 0);
  EXPECT_EQ(j->count()->text(), "Журнал пуст — здесь появятся входящие подключения.");
  EXPECT_EQ(showSessionJournal(nullptr), nullptr);
}

// ---------------------------------------------------------------- branded button

TEST_F(Windowed, BrandButtonStates) {
  QWidget host;
  auto* b = new BrandButton("Подключиться", &host);
  int taps = 0;
  QObject::connect(b, &QPushButton::clicked, [&] { ++taps; });
  host.resize(300, 80);
  b->move(20, 20);
  host.show();
  ASSERT_TRUE(QTest::qWaitForWindowExposed(&host));
  EXPECT_EQ(b->textColor(), QColor(Qt::white));
  const QSize text = b->fontMetrics().size(Qt::TextSingleLine, b->text());
  EXPECT_EQ(b->sizeHint(), QSize(text.width() + 30, text.height() + 20));
  EXPECT_EQ(b->cursor().shape(), Qt::PointingHandCursor);

  QEnterEvent enter(QPointF(5, 5), QPointF(5, 5), QPointF(25, 25));
  QCoreApplication::sendEvent(b, &enter);
  EXPECT_TRUE(b->hovered());
  EXPECT_EQ(b->textColor(), QColor(Qt::black));
  QEvent leave(QEvent::Leave);
  QCoreApplication::sendEvent(b, &leave);
  EXPECT_EQ(b->textColor(), QColor(Qt::white));

  QTest::mouseClick(b, Qt::LeftButton);
  EXPECT_EQ(taps, 1);
  b->setEnabled(false);
  QTest::mouseClick(b, Qt::LeftButton);
  EXPECT_EQ(taps, 1) << "a disabled button ignores taps";
  EXPECT_EQ(b->textColor(), QColor(0x83, 0x94, 0xA5));
  // The blue stays: the middle of the button is the primary colour in every state.
  const QImage img = b->grab().toImage();
  EXPECT_EQ(QColor(img.pixel(4, img.height() / 2)), QColor(0x06, 0x65, 0xE6));
}

// ---------------------------------------------------------------- remote session seam

TEST_F(Windowed, ViewerFailureShowsTheErrorOverTheParent) {
  QWidget parent;
  parent.show();
  // Nothing listens on this port: Connect fails and the hidden window is discarded.
  openViewer(&parent, config::Config{.SignalURL = "ws://127.0.0.1:1/ws", .Name = "я"},
             {.id = "123456789"});
  auto waits = Windows<QDialog>("Подключение к 123 456 789");
  ASSERT_EQ(waits.size(), 1);
  auto* label = waits.front()->findChild<QLabel*>();
  EXPECT_EQ(label->text(), "Запрос к компьютеру отправлен. Ожидание подтверждения (до 60 с)…");
  ASSERT_TRUE(WaitFor([] { return !Windows<QMessageBox>().isEmpty(); }, 20s));
  EXPECT_EQ(Windows<QMessageBox>().front()->parentWidget(), &parent);
  EXPECT_TRUE(Windows<QDialog>("Подключение к 123 456 789").isEmpty());
  EXPECT_TRUE(Windows<RemoteWindow>().isEmpty());
}

}  // namespace
}  // namespace tovi::ui
