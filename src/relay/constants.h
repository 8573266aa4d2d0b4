// Every fixed number of the TURN relay, with its unit: protocol lifetimes, limits that keep
// one client from using more than its share, and buffer sizes.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>

namespace tovi::relay {

using namespace std::chrono_literals;

// Lifetimes of RFC 5766: allocations default to 10 minutes and may ask for up to an hour;
// a permission lives 5 minutes, a channel binding 10 minutes, unless refreshed.
constexpr auto kDefaultAllocationLifetime = 600s;
constexpr auto kMaxAllocationLifetime = 3600s;
constexpr auto kPermissionLifetime = 300s;
constexpr auto kChannelLifetime = 600s;
// A port reserved for a later allocation (EVEN-PORT with the R bit) is kept this long.
constexpr auto kReservationLifetime = 30s;

// A nonce stays fresh this long; afterwards requests get 438 and a new one.
constexpr auto kNonceLifetime = 600s;

// How often expired allocations, permissions and channels are swept away.
constexpr auto kSweepInterval = 1s;

// Default caps on simultaneous allocations. Credentials are shared by every peer that got
// them in the same second, and one ICE agent allocates once per local interface and again
// on each ICE restart, so the per-user cap is not tight.
constexpr int kDefaultMaxAllocations = 1000;
constexpr int kDefaultMaxAllocationsPerUser = 32;
// Per allocation: distinct peer IPs with a permission, and channel bindings.
constexpr std::size_t kMaxPermissions = 64;
constexpr std::size_t kMaxChannels = 64;

// Largest UDP payload we receive; larger datagrams cannot exist over IPv4.
constexpr std::size_t kMaxDatagram = 65535;
// Room in front of a peer's payload for a Data indication's header (20-byte STUN header,
// XOR-PEER-ADDRESS of 12 bytes and the DATA attribute's 4-byte header).
constexpr std::size_t kDataIndicationHeader = 36;
// A STUN response we build never comes near this.
constexpr std::size_t kMaxResponse = 1024;

// Most threads one relay runs; each serves a share of the clients.
constexpr int kMaxThreads = 8;

// Datagrams handled per readiness wake-up before other sockets get their turn.
constexpr int kBatch = 64;

// At most this many refusal lines per second reach the log; the rest are counted.
constexpr int kRefusalLogPerSecond = 20;

// Kernel buffers asked for on the listening sockets and on each allocation's socket (the
// kernel caps them at rmem_max and wmem_max). They cost memory only while datagrams wait in
// them, and they absorb the bursts that arrive while a thread is not scheduled.
constexpr int kSocketBuffer = 4 << 20;
constexpr int kRelaySocketBuffer = 1 << 20;

// Lengths RFC 5389 allows for these attributes' values.
constexpr std::size_t kMaxUsername = 513;
constexpr std::size_t kMaxRealmOrNonce = 763;

// Channel numbers RFC 5766 lets a client bind.
constexpr std::uint16_t kMinChannel = 0x4000;
constexpr std::uint16_t kMaxChannel = 0x7FFF;

}  // namespace tovi::relay
