// Timings, limits and texts of the viewer connection, in one place with their units.
#pragma once

#include <chrono>
#include <cstddef>

namespace tovi::viewer {

using namespace std::chrono_literals;

// Connection setup.
inline constexpr auto kConsentWait = 90s;      // for the host's decision
inline constexpr auto kControlOpenWait = 30s;  // from the offer until "control" opens

// Link recovery and statistics.
inline constexpr auto kGiveUpAfter = 40s;          // from the first trouble report of an episode
inline constexpr auto kRetryAfterDisconnect = 6s;  // check before restarting ICE
inline constexpr auto kMinRestartSpacing = 8s;     // between two ICE restarts
inline constexpr auto kPingInterval = 2s;
inline constexpr auto kFirstStatsAfter = 1500ms;  // after Connect succeeds

// Stream and input.
inline constexpr auto kRefreshSpacing = 1s;  // at most one "refresh" request per this
inline constexpr auto kMoveSpacing = 8ms;    // pointer moves closer together are dropped

// Screen messages wait here between the network thread and the painter. Above either
// bound a message is dropped and the picture is refreshed once the painter catches up.
inline constexpr std::size_t kVideoQueueCap = 4096;  // messages
inline constexpr std::size_t kVideoQueueBytes = std::size_t{64} << 20;
// Signalling messages the connection sends from the network thread and timers (candidates,
// restart offers) wait here for its sender task.
inline constexpr std::size_t kSignalOutCap = 128;
// Painted rectangles the picture tracks between frames; beyond this it treats the whole
// picture as changed.
inline constexpr std::size_t kMaxTrackedRects = 1024;

// Errors returned by Connect.
inline constexpr const char* kErrUnreachable = "сервер недоступен: ";
inline constexpr const char* kErrConsentTimeout = "истекло время ожидания ответа хоста";
inline constexpr const char* kErrServerLost = "связь с сервером потеряна";
inline constexpr const char* kErrBusy = "хост занят другой сессией";
inline constexpr const char* kErrNotFound = "хост с таким ID не в сети";
inline constexpr const char* kErrServer = "сервер: ";
inline constexpr const char* kErrHostLeft = "хост отключился";
inline constexpr const char* kErrRefused = "хост отклонил подключение";
inline constexpr const char* kErrP2PTimeout = "не удалось установить P2P-соединение за 30 с";
inline constexpr const char* kErrCancelled = "отменено";

// Reasons passed to OnClosed.
inline constexpr const char* kCloseByUser = "закрыто пользователем";
inline constexpr const char* kCloseHostBye = "хост завершил сессию";
inline constexpr const char* kClosePeerClosed = "соединение закрыто";
inline constexpr const char* kCloseLinkLost = "соединение не восстановилось";
inline constexpr const char* kCloseP2PTimeout = "таймаут установки P2P";
inline constexpr const char* kCloseCancelled = "отменено";

}  // namespace tovi::viewer
