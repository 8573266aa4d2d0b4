// The consent dialog on a real X server: each way of ending it delivers exactly one decision,
// and the countdown runs on an injected clock.
#include "ui/consent.h"

#include <gtest/gtest.h>

#include <QTest>

#include "base/testing/fake_clock.h"
#include "ui/testing/gui.h"

namespace tovi::ui {
namespace {

// A check box takes clicks on its indicator and text, as a person aims.
void clickBox(QAbstractButton* b) {
  // Without a point QTest clicks the widget's centre, which in a box stretched across the dialog
  // can lie past the end of its label.
  QTest::mouseClick(b, Qt::LeftButton, {}, QPoint(10, b->height() / 2));
}

using namespace std::chrono_literals;
using testing::Drain;
using testing::WaitFor;

struct Decision {
  bool accept;
  proto::Permissions perms;
};

class Consent : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string why;
    // A skip in SetUp keeps the test body from running, so no widget is created without an
    // application.
    if (!testing::EnsureApp(&why)) GTEST_SKIP() << why;
  }
  void TearDown() override { testing::CloseAll(); }

  ConsentDialog* Open(const std::string& name = "Мария") {
    // The dialog deletes itself on closing, so it is held through a QPointer that turns null by
    // itself. Its callback writes into the fixture, and one test may open several dialogs in turn.
    dlg = showConsent(
        name,
        [this](bool a, proto::Permissions p) {
          got.push_back({a, p});
        },
        clock);
    EXPECT_TRUE(QTest::qWaitForWindowExposed(dlg.data()));
    return dlg;
  }
  // Moves the clock by whole seconds, letting each tick reach the dialog.
 public:
  void Tick(int seconds) {
    // One second at a time, because the dialog arms its next tick only while handling the previous
    // one on the UI thread. A single jump of 60 s would deliver one tick, not sixty.
    for (int i = 0; i < seconds; ++i) {
      clock.Advance(1s);
      Drain();
    }
  }

  base::FakeClock clock;
  QPointer<ConsentDialog> dlg;
  std::vector<Decision> got;
};

TEST_F(Consent, LooksAsItShould) {
  Open();
  EXPECT_EQ(dlg->windowTitle(), "Tovi — входящее подключение");
  EXPECT_EQ(dlg->size(), QSize(360, 280));
  EXPECT_EQ(dlg->countdown()->text(), "Автоотказ через 60 с");
  EXPECT_TRUE(dlg->box(0)->isChecked());
  EXPECT_FALSE(dlg->box(0)->isEnabled());
  for (int i = 1; i < 4; ++i)
    EXPECT_FALSE(dlg->box(i)->isChecked());
  EXPECT_EQ(dlg->acceptButton()->text(), "Разрешить");
  EXPECT_EQ(dlg->rejectButton()->text(), "Отклонить");
  // Holds because the two grid columns have equal stretch, whatever the captions' lengths.
  EXPECT_EQ(dlg->acceptButton()->width(), dlg->rejectButton()->width());
  auto labels = dlg->findChildren<QLabel*>();
  bool named = false;
  // The dialog has no accessor for the name label, so one match among its labels is enough.
  for (auto* l : labels)
    named |= l->text() == "«Мария» запрашивает подключение\nк этому компьютеру";
  EXPECT_TRUE(named);
  testing::Shot(dlg, "consent");
}

TEST_F(Consent, EveryEndingDeliversExactlyOneDecision) {
  struct Case {
    const char* name;
    std::function<void(Consent&)> act;
    bool accept;
    proto::Permissions perms;
  } cases[] = {
      {"files then accept",
       [](Consent& t) {
         clickBox(t.dlg->box(3));
         QTest::mouseClick(t.dlg->acceptButton(), Qt::LeftButton);
       },
       true,
       {.View = true, .Files = true}},
      {"reject with boxes ticked",
       [](Consent& t) {
         // The reject button reports the boxes as ticked along with the refusal; only Escape and
         // closing the window report empty permissions. The two groups of cases below keep that
         // difference.
         t.dlg->box(1)->setChecked(true);
         QTest::mouseClick(t.dlg->rejectButton(), Qt::LeftButton);
       },
       false,
       {.View = true, .Control = true}},
      {"close button rejects with nothing",
       [](Consent& t) {
         // Ticked first to show that closing drops the rights, not that there were none.
         t.dlg->box(1)->setChecked(true);
         t.dlg->box(2)->setChecked(true);
         t.dlg->close();
       },
       false,
       {}},
      {"escape rejects with nothing",
       [](Consent& t) { QTest::keyClick(t.dlg.data(), Qt::Key_Escape); },
       false,
       {}},
      {"enter rejects: accepting needs a deliberate act",
       [](Consent& t) {
         // The ticked box tells the two refusals apart: Clipboard in the result means that Enter
         // pressed the button and did not take the Escape path.
         t.dlg->box(2)->setChecked(true);
         QTest::keyClick(t.dlg->rejectButton(), Qt::Key_Return);
       },
       false,
       {.View = true, .Clipboard = true}},
      {"accept then close: only the acceptance",
       [](Consent& t) {
         t.dlg->box(1)->setChecked(true);
         t.dlg->acceptButton()->click();
         // Closing may only schedule the deletion, so the dialog can still be there. If it is, the
         // further close and click must find the decision already taken.
         if (t.dlg) t.dlg->close();
         if (t.dlg) t.dlg->rejectButton()->click();
       },
       true,
       {.View = true, .Control = true}},
      {"countdown ends in a rejection with the boxes as they are",
       [](Consent& t) {
         t.dlg->box(2)->setChecked(true);
         // The sixtieth tick finds no time left and rejects the way the button does, so the
         // Clipboard tick is still reported.
         t.Tick(60);
       },
       false,
       {.View = true, .Clipboard = true}},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The cases share one fixture and one running clock. Each dialog counts its 60 s from its own
    // opening, so time spent by earlier cases does not matter.
    got.clear();
    Open();
    c.act(*this);
    Drain();
    // Fatal on failure, because the next lines index the first decision.
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0].accept, c.accept);
    EXPECT_EQ(got[0].perms, c.perms);
    EXPECT_TRUE(WaitFor([&] { return dlg.isNull(); })) << "the dialog closes and goes";
    // Time goes on: nothing more arrives.
    Tick(3);
    EXPECT_EQ(got.size(), 1u);
  }
}

TEST_F(Consent, CountsDownSecondBySecond) {
  Open();
  // Ticks 1 to 59 show 59 down to 1 with no decision; the tick after the loop is the sixtieth and
  // rejects.
  for (int left = 59; left >= 1; --left) {
    Tick(1);
    ASSERT_TRUE(dlg);
    ASSERT_EQ(dlg->countdown()->text(), QString("Автоотказ через %1 с").arg(left));
    ASSERT_TRUE(got.empty());
  }
  Tick(1);
  ASSERT_EQ(got.size(), 1u);
  EXPECT_FALSE(got[0].accept);
  // View is reported even in a refusal, since its box is fixed on and the dialog always sets that
  // right.
  EXPECT_EQ(got[0].perms, (proto::Permissions{.View = true}));
}

TEST_F(Consent, LateTicksShowTheTimeReallyLeft) {
  Open();
  // Fires the pending tick, but its handler waits in the event queue and no new one is armed. The
  // text is then worked out from the deadline, 60 − 31 = 29, not by counting ticks.
  clock.Advance(1s);
  clock.Advance(30s);  // the UI thread was busy: one tick, 31 s gone
  Drain();
  ASSERT_TRUE(dlg);
  EXPECT_EQ(dlg->countdown()->text(), "Автоотказ через 29 с");
  // Passes the deadline by 11 s; the negative remainder is taken as zero and rejects.
  clock.Advance(40s);
  Drain();
  ASSERT_EQ(got.size(), 1u);
  EXPECT_FALSE(got[0].accept);
}

TEST_F(Consent, DecidedDialogStopsItsTimer) {
  Open();
  dlg->acceptButton()->click();
  Drain();
  EXPECT_TRUE(WaitFor([&] { return dlg.isNull(); }));
  // Deciding drops the timer at once. A tick left behind would still be counted here as waiting on
  // the clock.
  EXPECT_EQ(clock.Waiters(), 0) << "no tick left pending";
}

TEST_F(Consent, HostileNamesStayPlainAndSmall) {
  const std::string names[] = {
      "<b>Админ</b><img src=x><a href='http://x'>жмите</a>",
      "line1\nline2\r\n\tline3\x1b[2J",
      "\u202eпривет",
      std::string(10 * 1024, 'W'),
  };
  for (const auto& n : names) {
    got.clear();
    Open(n);
    // Plain text format makes markup in a name appear as typed characters instead of being
    // rendered.
    for (auto* l : dlg->findChildren<QLabel*>())
      EXPECT_EQ(l->textFormat(), Qt::PlainText);
    EXPECT_LE(dlg->width(), 480) << "the name does not stretch the dialog";
    EXPECT_TRUE(dlg->acceptButton()->isVisible());
    EXPECT_TRUE(dlg->rejectButton()->isVisible());
    QRect inside = dlg->rect();
    // Mapped to the dialog's coordinates: a visible button could still be pushed past the edge by
    // a tall name.
    EXPECT_TRUE(inside.contains(
        QRect(dlg->acceptButton()->mapTo(dlg, QPoint(0, 0)), dlg->acceptButton()->size())));
    if (n.size() > 1000) testing::Shot(dlg, "consent-long-name");
    dlg->close();
    Drain();
    ASSERT_EQ(got.size(), 1u);
  }
}

}  // namespace
}  // namespace tovi::ui
