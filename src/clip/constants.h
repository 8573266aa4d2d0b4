// Timings and limits of clipboard synchronisation, in one place with their units.
#pragma once

#include <chrono>
#include <cstddef>

namespace tovi::clip {

using namespace std::chrono_literals;

// The local clipboard is read (and hashed) this often while the right is granted.
inline constexpr auto kPollInterval = 700ms;

// The largest content we take from the local clipboard: what one frame carries between two
// of our peers (16 MiB messages, less the kind byte). Larger content is not shared.
inline constexpr std::size_t kMaxContent = (std::size_t{16} << 20) - 1;

// X11. Reading asks the selection's owner and waits at most kStepTimeout for each answer
// (an owner that never answers costs one poll that long) and kReadTimeout for the whole
// content, INCR transfers included.
inline constexpr auto kStepTimeout = 1000ms;
inline constexpr auto kReadTimeout = 10s;
// Content above this goes to a requestor in INCR chunks of this size (ICCCM 2.7.2).
inline constexpr std::size_t kIncrChunk = 256 * 1024;
// An INCR transfer to a requestor that stops deleting the property is dropped after this.
inline constexpr auto kIncrStall = 5s;
// A lost X server is tried again at most this often, on the next read or write.
inline constexpr auto kReopenAfter = 3s;

}  // namespace tovi::clip
