// Limits and texts of file transfer, in one place with their units.
#pragma once

#include <chrono>
#include <cstddef>

namespace tovi::filexfer {

using namespace std::chrono_literals;

// The sender keeps at most this much queued in the channel, and refills when the channel's
// low-water event reports it has drained to the second figure.
inline constexpr std::size_t kHighWater = 2 << 20;
inline constexpr std::size_t kLowWater = 1 << 20;
// A missed low-water event costs at most this long before the sender looks again.
inline constexpr auto kDrainRecheck = 100ms;
// A channel that refuses a frame is waited for this long for the stop of its session.
inline constexpr auto kStopAfterClose = 500ms;
// Progress is reported after this many bytes, and at the end.
inline constexpr std::size_t kProgressStep = 1 << 20;
// Received frames wait at most this much for the disk before the network thread does.
inline constexpr std::size_t kQueueBytes = 8 << 20;
// The file is read in blocks of this size.
inline constexpr std::size_t kReadBlock = 256 * 1024;

// Errors the sender and the sessions report (the user's texts).
inline constexpr const char* kErrNoRight = "право на передачу файлов не выдано";
inline constexpr const char* kErrNoChannel = "канал файлов не готов";
inline constexpr const char* kErrBusy = "передача уже идёт";
inline constexpr const char* kErrStopped = "передача прервана";
inline constexpr const char* kErrChanged = "файл изменился во время отправки";
inline constexpr const char* kErrNotRegular = "это не обычный файл";
inline constexpr const char* kErrChannelClosed = "канал файлов закрыт";
// Reasons a transfer ends before its end, on either side.
inline constexpr const char* kErrSessionEnded = "сессия завершена";
inline constexpr const char* kErrRevoked = "право на передачу файлов отозвано";

}  // namespace tovi::filexfer
