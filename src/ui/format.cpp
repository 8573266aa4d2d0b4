/*
 * Turns session, journal, account and directory data into the texts the windows show, and turns
 * the settings form back into a configuration. The functions keep no state and touch no widget.
 * Names and messages written by others go through one cleaning routine, in a single-line or a
 * line-keeping form, before they are put into a sentence. The settings pair works in two steps:
 * one gives the message to show, the other builds the configuration and repeats the password check
 * itself.
 */
#include "ui/format.h"

#include <QString>

#include <chrono>

#include "access/access.h"
#include "base/log.h"
#include "base/strings.h"
#include "ui/constants.h"

namespace tovi::ui {
namespace chr = std::chrono;
namespace {

std::string trimmed(std::string_view s) {
  // Goes through QString so that Unicode spaces, such as the no-break space, are trimmed too.
  return QString::fromUtf8(s.data(), static_cast<qsizetype>(s.size())).trimmed().toStdString();
}

bool blank(std::string_view s) {
  return trimmed(s).empty();
}

// Characters that would let a sender change how the text around them reads: controls, the
// line and paragraph separators and the bidirectional marks, embeddings and isolates.
bool unsafe(char32_t cp) {
  return cp < 0x20 || (cp >= 0x7f && cp <= 0x9f) || cp == 0x200e || cp == 0x200f ||
         (cp >= 0x2028 && cp <= 0x202e) || (cp >= 0x2066 && cp <= 0x2069);
}

// The limit counts code points of the input, not bytes, and the ellipsis comes on top of it: with
// a limit of 3, "abc" stays whole and "abcd" becomes "abc…".
std::string clean(std::string_view text, std::size_t maxChars, bool keepLines) {
  const std::string valid = base::ValidUTF8(text);
  // A view into the local copy above, which therefore has to live until the loop ends.
  std::string_view rest = valid;
  std::string out;
  std::size_t chars = 0;
  while (!rest.empty()) {
    char32_t cp = 0;
    std::size_t n = base::DecodeRune(rest, cp);
    if (n == 0) n = 1;  // cannot happen after ValidUTF8; never loop forever
    if (chars == maxChars) {
      out += "…";
      break;
    }
    if (keepLines && cp == '\r') {
      // In a CR LF pair the CR writes nothing and the LF writes the break, so the pair gives one
      // line; a lone CR becomes a break itself. Both characters of a pair still count towards the
      // limit.
      if (rest.size() < 2 || rest[1] != '\n') out += '\n';
    } else if (keepLines && cp == '\n') {
      out += '\n';
    } else if (unsafe(cp)) {
      // A space instead of nothing, so the words on either side do not run together.
      out += ' ';
    } else {
      out.append(rest.substr(0, n));
    }
    ++chars;
    rest.remove_prefix(n);
  }
  return out;
}

}  // namespace

std::string formatID(std::string_view id) {
  // "123456789" becomes "123 456 789"; an id of another length is returned as it is.
  if (id.size() != 9) return std::string(id);
  std::string out;
  out.reserve(11);
  out.append(id.substr(0, 3)).append(" ").append(id.substr(3, 3)).append(" ").append(id.substr(6));
  return out;
}

std::string normalizeID(std::string_view typed) {
  QString s = QString::fromUtf8(typed.data(), static_cast<qsizetype>(typed.size())).trimmed();
  // Undoes the grouping above, wherever the spaces stand. Nothing checks that digits remain.
  s.removeIf([](QChar c) { return c.isSpace(); });
  return s.toStdString();
}

std::string humanDuration(base::Duration d) {
  // Fractions are cut off, so 0.9 s counts as zero and shows the dash. 59 s gives "59с", 125 s
  // "2м05с" and 3725 s "1ч02м", without its 5 seconds.
  const auto s = chr::duration_cast<chr::seconds>(d).count();
  if (s <= 0) return "—";
  if (s < 60) return base::Sprintf("%lldс", static_cast<long long>(s));
  if (s < 3600)
    return base::Sprintf("%lldм%02lldс", static_cast<long long>(s / 60),
                         static_cast<long long>(s % 60));
  return base::Sprintf("%lldч%02lldм", static_cast<long long>(s / 3600),
                       static_cast<long long>((s % 3600) / 60));
}

std::string permsLabel(const journal::Entry& e) {
  std::string out;
  auto add = [&out](const char* name) {
    if (!out.empty()) out += ", ";
    out += name;
  };
  if (e.Control) add("управление");
  if (e.Clipboard) add("буфер");
  if (e.Files) add("файлы");
  // Viewing is not listed as a right of its own: an entry without the other three is view only.
  return out.empty() ? "только просмотр" : out;
}

std::string formatJournalEntry(const journal::Entry& e) {
  const auto local = e.Start.LocalTime().time_since_epoch();
  const auto day = chr::floor<chr::days>(local);
  // The value is already local time; sys_days only splits the day count into a date and converts
  // no time zone.
  const chr::year_month_day ymd{chr::sys_days(day)};
  const chr::hh_mm_ss hms{chr::floor<chr::seconds>(local - day)};
  std::string out = base::Sprintf(
      "%02u.%02u %02d:%02d", static_cast<unsigned>(ymd.day()), static_cast<unsigned>(ymd.month()),
      static_cast<int>(hms.hours().count()), static_cast<int>(hms.minutes().count()));
  const char* sep = " · ";
  out += sep;
  out += blank(e.Peer) ? std::string("—") : e.Peer;
  out += sep;
  out += humanDuration(e.Duration());
  out += sep;
  out += permsLabel(e);
  out += sep;
  out += e.Relayed ? "Relay" : "P2P";
  if (!e.Reason.empty()) {
    out += sep;
    out += e.Reason;
  }
  return out;
}

std::string journalCountText(std::size_t shown) {
  if (shown == 0) return "Журнал пуст — здесь появятся входящие подключения.";
  return base::Sprintf("Записей: %zu (свежие сверху)", shown);
}

std::string uriPath(std::string_view path) {
  // Drops the slash before a drive letter: "/C:/a.txt" becomes "C:/a.txt", while "/home/a.txt" has
  // no colon in third place and stays.
  if (path.size() >= 3 && path[0] == '/' && path[2] == ':') return std::string(path.substr(1));
  return std::string(path);
}

std::string oneLine(std::string_view text, std::size_t maxChars) {
  return clean(text, maxChars, false);
}

std::string plainLines(std::string_view text, std::size_t maxChars) {
  return clean(text, maxChars, true);
}

std::string consentText(std::string_view fromName) {
  // The name is cleaned before it is joined in, so the only line break is the sentence's own.
  return "«" + oneLine(fromName, kNameChars) + "» запрашивает подключение\nк этому компьютеру";
}

std::string countdownText(int seconds) {
  return base::Sprintf("Автоотказ через %d с", seconds);
}

std::string connectedText(std::string_view peerName) {
  return "Подключён: «" + oneLine(peerName, kNameChars) + "»";
}

std::string linkText(bool relayed, bool reconnecting) {
  // Takes precedence over the route, which is not shown while the link is being restored.
  if (reconnecting) return "переподключение…";
  return relayed ? "соединение: Relay (через TURN)" : "соединение: P2P (напрямую)";
}

bool granted(const proto::Permissions& p, Right r) {
  switch (r) {
    case Right::Control:
      return p.Control;
    case Right::Clipboard:
      return p.Clipboard;
    case Right::Files:
      return p.Files;
  }
  // A value without a case above is refused.
  return false;
}

std::string accountLine(const login::Session& s) {
  // Each field is cut by itself, so a long address cannot push out the team or the role.
  return "Вход: " + oneLine(s.Email, kNameChars) + " · " + oneLine(s.Team, kNameChars) + " (" +
         oneLine(s.Role, kNameChars) + ")";
}

std::string settingsProblem(const config::Config& loaded, const SettingsForm& form) {
  // An empty password is fine while a stored policy is active: it means the password stays
  // unchanged.
  if (form.unattended && form.password.empty() && !loaded.ActiveUnattended())
    return "Задайте пароль для unattended-доступа.";
  return {};
}

base::Result<config::Config> settingsToSave(const config::Config& loaded,
                                            const SettingsForm& form) {
  config::Config out{.SignalURL = loaded.SignalURL, .Name = trimmed(form.name)};
  // Returns without a policy, so saving with unattended access off also drops the stored password.
  if (!form.unattended) return out;
  if (!form.password.empty()) {
    auto p = access::NewPolicy(form.password, form.control, form.clipboard);
    if (!p.ok()) return std::move(p).error();
    out.Unattended = config::Unattended{.Enabled = true, .Policy = std::move(p).value()};
    return out;
  }
  // No new password: the stored policy is kept and only its two rights follow the form.
  auto stored = loaded.ActiveUnattended();
  if (!stored) return base::Err("Задайте пароль для unattended-доступа.");
  stored->Control = form.control;
  stored->Clipboard = form.clipboard;
  out.Unattended = config::Unattended{.Enabled = true, .Policy = std::move(*stored)};
  return out;
}

std::vector<BookRow> bookRows(const std::vector<login::Computer>& computers) {
  std::vector<BookRow> rows;
  // A pointer, not an empty string, since a first computer with an empty group must still get its
  // "(без группы)" header.
  const std::string* prev = nullptr;  // no group yet: the first computer opens one
  for (const auto& c : computers) {
    // Compares neighbours only and sorts nothing: groups A, A, B give two headers, but A, B, A
    // would give three.
    if (!prev || c.Group != *prev)
      rows.push_back({.header = true,
                      .text = c.Group.empty() ? "(без группы)" : oneLine(c.Group, kNameChars)});
    prev = &c.Group;
    // Only the shown text is cleaned and grouped; connID keeps the id exactly as received, for
    // connecting.
    rows.push_back({.text = std::string(c.Online ? "🟢" : "⚪") + "  " +
                            oneLine(c.Name, kNameChars) + "   (" +
                            formatID(oneLine(c.ConnID, kNameChars)) + ")",
                    .enabled = c.Online,
                    .connID = c.ConnID});
  }
  return rows;
}

std::string bookStatus(std::size_t count) {
  if (count == 0) return "в команде пока нет компьютеров";
  return base::Sprintf("компьютеров: %zu", count);
}

}  // namespace tovi::ui
