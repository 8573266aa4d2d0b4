#include "ui/format.h"

#include <gtest/gtest.h>

#include "config/config.h"
#include "ui/constants.h"

namespace tovi::ui {
namespace {

using namespace std::chrono_literals;

TEST(FormatID, GroupsNineBytesOnly) {
  struct Case {
    std::string in, want;
  } cases[] = {
      {"123456789", "123 456 789"}, {"12345678", "12345678"},
      {"1234567890", "1234567890"}, {"", ""},
      {"abcdefghi", "abc def ghi"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(formatID(c.in), c.want) << c.in;
}

TEST(NormalizeID, RemovesEverySpace) {
  struct Case {
    std::string in, want;
  } cases[] = {
      {"123 456 789", "123456789"},
      {"  123 456789 \t", "123456789"},
      {" 1 2 3 4 5 6 7 8 9 ", "123456789"},
      {"123\u00a0456\u202f789", "123456789"},  // no-break spaces from copied numbers
      {"12345678", "12345678"},                // no length check
      {"   ", ""},
      {"abc-12", "abc-12"},  // nor a character check
  };
  for (const auto& c : cases)
    EXPECT_EQ(normalizeID(c.in), c.want) << c.in;
}

TEST(HumanDuration, Table) {
  struct Case {
    base::Duration d;
    std::string want;
  } cases[] = {
      {0s, "—"},         {-5s, "—"},       {999ms, "—"},     {1s, "1с"},
      {45s, "45с"},      {59999ms, "59с"}, {61s, "1м01с"},   {725s, "12м05с"},
      {3599s, "59м59с"}, {3600s, "1ч00м"}, {7322s, "2ч02м"}, {100h, "100ч00м"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(humanDuration(c.d), c.want) << c.d.count();
}

TEST(PermsLabel, RightsBeyondViewingInOrder) {
  struct Case {
    bool control, clipboard, files;
    std::string want;
  } cases[] = {
      {false, false, false, "только просмотр"},
      {false, true, false, "буфер"},
      {true, false, true, "управление, файлы"},
      {true, true, true, "управление, буфер, файлы"},
  };
  for (const auto& c : cases) {
    journal::Entry e{.Control = c.control, .Clipboard = c.clipboard, .Files = c.files};
    EXPECT_EQ(permsLabel(e), c.want);
  }
}

journal::Time at(int month, int day, int hour, int minute, std::chrono::seconds offset) {
  using namespace std::chrono;
  const sys_days d = year{2025} / month / day;
  // The wall-clock reading in the zone: UTC instant = local minus offset.
  return {.At = d + hours(hour) + minutes(minute) - offset, .Offset = offset};
}

TEST(FormatJournalEntry, OneLineInTheRecordedZone) {
  journal::Entry e{.Peer = "Иван",
                   .Start = at(3, 5, 14, 7, 3h),
                   .End = at(3, 5, 14, 19, 3h),
                   .Control = true,
                   .Files = true,
                   .Reason = "завершена пользователем"};
  e.End.At += 5s;
  EXPECT_EQ(formatJournalEntry(e),
            "05.03 14:07 · Иван · 12м05с · управление, файлы · P2P · завершена пользователем");

  // Another zone, relayed, no reason, a peer of blanks.
  journal::Entry r{.Peer = "   ",
                   .Start = at(12, 31, 23, 59, -5h),
                   .End = at(12, 31, 23, 59, -5h),
                   .Relayed = true};
  r.End.At += 45s;
  EXPECT_EQ(formatJournalEntry(r), "31.12 23:59 · — · 45с · только просмотр · Relay");
  r.Peer = "";
  EXPECT_EQ(formatJournalEntry(r), "31.12 23:59 · — · 45с · только просмотр · Relay");
}

TEST(UriPath, DriveLettersLoseTheirSlash) {
  struct Case {
    std::string in, want;
  } cases[] = {
      {"/C:/x", "C:/x"}, {"/Users/x", "/Users/x"},   {"/C", "/C"}, {"", ""},
      {"/C:", "C:"},     {"/home/a:b", "/home/a:b"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(uriPath(c.in), c.want) << c.in;
}

TEST(OneLine, ShowsForeignTextSafely) {
  struct Case {
    std::string in;
    std::size_t max;
    std::string want;
  } cases[] = {
      {"Иван", 10, "Иван"},
      {"<b>bold</b> & <a href=x>", 40, "<b>bold</b> & <a href=x>"},  // kept: shown as plain text
      {"a\nb\rc\td", 10, "a b c d"},
      {"\x1b[31mred", 10, " [31mred"},
      {"abc\u202edcba", 10, "abc dcba"},  // a right-to-left override cannot flip the rest
      {"x\u2066y\u2069z", 10, "x y z"},
      {"abcdef", 3, "abc…"},
      {"абвгд", 4, "абвг…"},
      {"\xff\xfe ok", 10, "\uFFFD\uFFFD ok"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(oneLine(c.in, c.max), c.want) << c.in;
  EXPECT_EQ(plainLines("one\r\ntwo\rthree\n\x07", 100), "one\ntwo\nthree\n ");

  const std::string huge(10 * 1024, 'x');
  EXPECT_EQ(oneLine(huge, kNameChars), std::string(kNameChars, 'x') + "…");
}

TEST(ConsentText, TwoLinesWithTheName) {
  EXPECT_EQ(consentText("Мария"), "«Мария» запрашивает подключение\nк этому компьютеру");
  EXPECT_EQ(consentText("a\nb"), "«a b» запрашивает подключение\nк этому компьютеру");
  const std::string shown = consentText(std::string(10 * 1024, 'z'));
  EXPECT_LT(shown.size(), 200u);
  EXPECT_EQ(countdownText(60), "Автоотказ через 60 с");
  EXPECT_EQ(countdownText(0), "Автоотказ через 0 с");
}

TEST(Toolbar, LinkAndRightsRules) {
  EXPECT_EQ(linkText(true, true), "переподключение…");
  EXPECT_EQ(linkText(false, true), "переподключение…");
  EXPECT_EQ(linkText(true, false), "соединение: Relay (через TURN)");
  EXPECT_EQ(linkText(false, false), "соединение: P2P (напрямую)");
  EXPECT_EQ(connectedText("Пётр"), "Подключён: «Пётр»");

  // Every box starts from the session's grant; viewing is not the toolbar's to change.
  struct Case {
    proto::Permissions p;
    bool control, clipboard, files;
  } cases[] = {
      {{.View = true}, false, false, false},
      {{.View = true, .Control = true}, true, false, false},
      {{.View = true, .Clipboard = true, .Files = true}, false, true, true},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(granted(c.p, Right::Control), c.control);
    EXPECT_EQ(granted(c.p, Right::Clipboard), c.clipboard);
    EXPECT_EQ(granted(c.p, Right::Files), c.files);
  }
  ASSERT_EQ(std::size(kToolbarRights), 3u);
  EXPECT_STREQ(kToolbarRights[0].label, "Разрешено управление");
  EXPECT_STREQ(kToolbarRights[1].label, "Буфер обмена");
  EXPECT_STREQ(kToolbarRights[2].label, "Передача файлов");
}

TEST(BookRows, OneHeaderPerRunOfAGroup) {
  std::vector<login::Computer> cs = {
      {.ConnID = "111111111", .Name = "a1", .Group = "A", .Online = true},
      {.ConnID = "222222222", .Name = "a2", .Group = "A"},
      {.ConnID = "12345678", .Name = "n", .Group = ""},
      {.ConnID = "333333333", .Name = "b", .Group = "B", .Online = true},
  };
  auto rows = bookRows(cs);
  std::vector<std::string> headers;
  for (const auto& r : rows)
    if (r.header) headers.push_back(r.text);
  EXPECT_EQ(headers, (std::vector<std::string>{"A", "(без группы)", "B"}));
  ASSERT_EQ(rows.size(), 7u);
  EXPECT_EQ(rows[1].text, "🟢  a1   (111 111 111)");
  EXPECT_TRUE(rows[1].enabled);
  EXPECT_EQ(rows[1].connID, "111111111");
  EXPECT_EQ(rows[2].text, "⚪  a2   (222 222 222)");
  EXPECT_FALSE(rows[2].enabled);
  EXPECT_EQ(rows[4].text, "⚪  n   (12345678)");  // not nine characters: unchanged

  // A, B, A: three runs, three headers. An empty first group still opens one.
  cs = {{.Group = "A"}, {.Group = "B"}, {.Group = "A"}};
  int n = 0;
  for (const auto& r : bookRows(cs))
    n += r.header;
  EXPECT_EQ(n, 3);
  cs = {{.Group = ""}};
  rows = bookRows(cs);
  ASSERT_EQ(rows.size(), 2u);
  EXPECT_EQ(rows[0].text, "(без группы)");

  EXPECT_EQ(bookStatus(0), "в команде пока нет компьютеров");
  EXPECT_EQ(bookStatus(4), "компьютеров: 4");
  EXPECT_TRUE(bookRows({}).empty());
}

TEST(Settings, SaveRules) {
  config::Config off{.SignalURL = "wss://s/ws", .Name = "old"};
  config::Config stored = off;
  ASSERT_TRUE(stored.SetUnattended("старый", true, false).ok());
  config::Config disabled = stored;
  disabled.Unattended->Enabled = false;

  // Ticked without a password and nothing enabled stored: the form is refused.
  SettingsForm f{.name = "  новое имя  ", .unattended = true};
  EXPECT_EQ(settingsProblem(off, f), "Задайте пароль для unattended-доступа.");
  EXPECT_EQ(settingsProblem(disabled, f), "Задайте пароль для unattended-доступа.");
  EXPECT_EQ(settingsProblem(stored, f), "");

  // Empty password with enabled access stored: the stored salt and verifier, new flags.
  f.control = false;
  f.clipboard = true;
  auto keep = settingsToSave(stored, f);
  ASSERT_TRUE(keep.ok()) << keep.err();
  EXPECT_EQ(keep->SignalURL, "wss://s/ws");
  EXPECT_EQ(keep->Name, "новое имя");
  ASSERT_TRUE(keep->Unattended);
  EXPECT_TRUE(keep->Unattended->Enabled);
  EXPECT_EQ(keep->Unattended->Policy.Salt, stored.Unattended->Policy.Salt);
  EXPECT_EQ(keep->Unattended->Policy.Verifier, stored.Unattended->Policy.Verifier);
  EXPECT_FALSE(keep->Unattended->Policy.Control);
  EXPECT_TRUE(keep->Unattended->Policy.Clipboard);

  // A new password: a fresh salt and a verifier of that password.
  f.password = "новый";
  auto fresh = settingsToSave(stored, f);
  ASSERT_TRUE(fresh.ok()) << fresh.err();
  EXPECT_NE(fresh->Unattended->Policy.Salt, stored.Unattended->Policy.Salt);
  auto v = access::Verifier("новый", fresh->Unattended->Policy.Salt);
  ASSERT_TRUE(v.ok());
  EXPECT_EQ(fresh->Unattended->Policy.Verifier, *v);

  // Unticked: no unattended section at all.
  f.unattended = false;
  auto none = settingsToSave(stored, f);
  ASSERT_TRUE(none.ok());
  EXPECT_FALSE(none->Unattended);
}

}  // namespace
}  // namespace tovi::ui
