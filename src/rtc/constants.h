// Limits and timings of the data-channel stack, in one place with their units.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>

namespace tovi::rtc {

using namespace std::chrono_literals;

// Largest message we accept and advertise (a=max-message-size), and the most we send to a peer
// that accepts more. Chromium advertises 256 KiB and sends no more than that; between two of
// our peers a clipboard image of a full screen (several MiB of PNG) travels as one message.
inline constexpr std::size_t kMaxMessageSize = 16 * 1024 * 1024;
// What a peer that leaves out a=max-message-size accepts (RFC 8841).
inline constexpr std::size_t kDefaultRemoteMaxMessageSize = 64 * 1024;

// Remote input bounds: larger texts are refused before any parsing.
inline constexpr std::size_t kMaxSdpSize = 64 * 1024;
inline constexpr std::size_t kMaxSdpLines = 2000;
inline constexpr std::size_t kMaxSdpLineLength = 4096;
inline constexpr std::size_t kMaxMediaSections = 64;
inline constexpr std::size_t kMaxCandidateLength = 1024;
inline constexpr std::size_t kMaxRemoteCandidates = 128;  // per ICE generation
inline constexpr std::size_t kMaxLabelLength = 1024;      // DCEP label and protocol
inline constexpr std::size_t kMaxChannels = 1024;         // SCTP streams each way
inline constexpr std::size_t kMaxIceServers = 8;          // libnice's TURN limit

// The link counts as "disconnected" after this long without a datagram from the peer, and
// as "failed" after the second figure. Tests shorten both through Config.
inline constexpr auto kDefaultDisconnectedAfter = 4000ms;
inline constexpr auto kDefaultFailedAfter = 15000ms;

// SCTP over DTLS: packet size below any real path MTU, and the socket buffers.
inline constexpr std::uint32_t kSctpMtu = 1200;
inline constexpr std::uint16_t kSctpPort = 5000;
inline constexpr int kSctpSendBuffer = 1024 * 1024;
inline constexpr int kSctpRecvBuffer = 1024 * 1024;
inline constexpr auto kSctpHeartbeatInterval = 1000ms;
inline constexpr auto kSctpRtoMin = 200ms;
inline constexpr auto kSctpRtoInitial = 1000ms;
inline constexpr auto kSctpRtoMax = 10000ms;
// After a local Close, what Send accepted still goes out and SCTP shuts down gracefully;
// past this the association is aborted (a peer that is gone never acknowledges). Tests
// shorten it through Config.
inline constexpr auto kCloseLinger = 2000ms;
// Once the peer has acknowledged everything, how long SCTP's SHUTDOWN handshake may take to
// complete before the connection is taken down anyway.
inline constexpr auto kShutdownGrace = 1000ms;
// usrsctp runs without threads of its own; its timers are driven at this period.
inline constexpr auto kSctpTimerTick = 10ms;

// Connectivity checks go out this often (RFC 8445 allows 5 ms; libnice's default is 20).
inline constexpr auto kIcePacing = 5ms;
// Kernel buffers of the UDP sockets (capped by net.core.rmem_max / wmem_max).
inline constexpr int kUdpSocketBuffer = 2 * 1024 * 1024;

// Messages up to this size may pass a larger one that waits for room in SCTP's buffer.
inline constexpr std::size_t kOvertakeSize = 4 * 1024;

// Datagrams kept while ICE has no pair yet, or DTLS has no session yet.
inline constexpr std::size_t kMaxEarlyDatagrams = 64;

inline constexpr const char* kDefaultStunUrl = "stun:stun.l.google.com:19302";

}  // namespace tovi::rtc
