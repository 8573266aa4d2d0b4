// The desktop application's fixed sizes and limits, in one place.
#pragma once

#include <chrono>
#include <cstddef>

namespace tovi::ui {

using namespace std::chrono_literals;

// Longest name (of a peer, an account, a group) shown; the rest is cut with "…".
inline constexpr std::size_t kNameChars = 64;
// Longest status, error or journal line shown.
inline constexpr std::size_t kLineChars = 400;
// Longest error text shown in a dialog (lines kept).
inline constexpr std::size_t kMessageChars = 2000;

// Consent: the time the local user has to decide, and the window.
inline constexpr int kConsentSeconds = 60;
inline constexpr int kConsentW = 360, kConsentH = 280;
// Host toolbar, address book and journal windows.
inline constexpr int kToolbarW = 320, kToolbarH = 260;
inline constexpr int kBookW = 440, kBookH = 500;
inline constexpr int kJournalW = 620, kJournalH = 440;
// The remote-session window: its size before the first picture, the widest it makes itself
// for a picture, and the height of its toolbar row.
inline constexpr int kRemoteW = 1024, kRemoteH = 620;
inline constexpr int kRemoteMaxW = 1280;
inline constexpr int kRemoteBarH = 44;
// Displays the selector lists at most (the host's list is the other side's word).
inline constexpr std::size_t kMaxDisplays = 32;
// The main window is never narrower than this.
inline constexpr int kMainMinWidth = 520;

// Entries the journal window reads at most.
inline constexpr int kJournalLimit = 500;
// A finished session's report to the cloud gives up after this.
inline constexpr auto kReportLimit = 10s;
// How long the application waits, when its window closed, for the engine to end the
// running session and write its journal record.
inline constexpr auto kEngineStopWait = 5s;

}  // namespace tovi::ui
