// The texts the desktop application shows, as pure functions: IDs, journal lines, the consent
// and toolbar texts, the address book's rows, the settings form's rules, and the cleaning of
// text that comes from the other side before a widget shows it.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "base/clock.h"
#include "base/result.h"
#include "config/config.h"
#include "journal/journal.h"
#include "login/login.h"
#include "proto/signal.h"

namespace tovi::ui {

// A nine-byte ID as three groups of three ("123 456 789"); anything else unchanged.
std::string formatID(std::string_view id);

// The ID typed into the connect field: surrounding white space trimmed and every space
// inside removed (also tabs and no-break spaces, which copied numbers often carry).
std::string normalizeID(std::string_view typed);

// "—", "45с", "1м01с", "2ч02м": whole seconds, fractions cut off.
std::string humanDuration(base::Duration d);
// The rights beyond viewing ("управление, буфер, файлы"), or "только просмотр".
std::string permsLabel(const journal::Entry& e);
// "05.03 14:07 · Иван · 12м05с · управление, файлы · P2P · завершена пользователем".
std::string formatJournalEntry(const journal::Entry& e);
// The journal window's count line.
std::string journalCountText(std::size_t shown);

// The local path of a file location's path: "/C:/x" becomes "C:/x".
std::string uriPath(std::string_view path);

// Text from the other side (a peer's name, a reason, a file name) made safe to show on one
// line: invalid UTF-8 replaced, control and bidirectional-override characters turned into
// spaces, and cut to `maxChars` characters with "…". Widgets still show it as plain text.
std::string oneLine(std::string_view text, std::size_t maxChars);
// The same for text that may keep its line breaks (an error or status text).
std::string plainLines(std::string_view text, std::size_t maxChars);

// Consent dialog.
std::string consentText(std::string_view fromName);  // two lines, the name cut to fit
std::string countdownText(int seconds);              // "Автоотказ через 60 с"

// Host toolbar.
std::string connectedText(std::string_view peerName);  // "Подключён: «…»"
std::string linkText(bool relayed, bool reconnecting);
// The three rights the toolbar lets the local user change, in the order shown.
enum class Right { Control, Clipboard, Files };
struct RightToggle {
  Right right;
  const char* label;
};
inline constexpr RightToggle kToolbarRights[] = {
    {Right::Control, "Разрешено управление"},
    {Right::Clipboard, "Буфер обмена"},
    {Right::Files, "Передача файлов"},
};
bool granted(const proto::Permissions& p, Right r);

// Main window.
std::string accountLine(const login::Session& s);

// The settings form as the user left it.
struct SettingsForm {
  std::string name;
  bool unattended = false;
  std::string password;  // as typed; empty keeps the stored one
  bool control = false;
  bool clipboard = false;
};
// The text of the information dialog that stops a Save before anything is written, or empty
// when the form can be saved.
std::string settingsProblem(const config::Config& loaded, const SettingsForm& form);
// The record Save writes: the loaded server URL, the trimmed name and the unattended section
// the form asks for. A new password runs the key derivation (a tenth of a second, 64 MiB):
// call it off the UI thread.
base::Result<config::Config> settingsToSave(const config::Config& loaded, const SettingsForm& form);

// Address book: the computers in the order received, a header before every run of one group.
struct BookRow {
  bool header = false;
  std::string text;  // the header's group, or the computer button's caption
  bool enabled = false;
  std::string connID;
};
std::vector<BookRow> bookRows(const std::vector<login::Computer>& computers);
std::string bookStatus(std::size_t count);

}  // namespace tovi::ui
