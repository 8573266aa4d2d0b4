// The batches that nodes of a cluster send each other through Redis. One stream entry holds
// one batch: the sender's node name, its sequence number towards this destination (to find
// lost and repeated batches), and records. Decoding treats the bytes as untrusted.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"
#include "signal/server.h"

namespace tovi::cluster {

enum class Kind : char {
  kRelay = 'M',     // body: a message for connection `to` from connection `from`
  kEndsPair = 'E',  // the same, and the pair ends (a refused "connect-response")
  kLeft = 'L',      // connection `from` closed or left the pair with `to`
  kRequest =
      'Q',  // viewer `from` asks for host `arg`; body: its "connect-request"; `tag` numbers it
  kAnswer =
      'A',  // to viewer `to`, request `tag`: `arg` is the outcome, `from` the host's connection
  kEvict = 'K',  // connection `to` lost host ID `arg` to another node
};

struct Record {
  Kind kind = Kind::kRelay;
  std::uint64_t to = 0;
  std::uint64_t from = 0;
  std::uint64_t tag = 0;
  std::string_view arg;
  std::string_view body;
};

struct Batch {
  std::string_view node;  // the sender
  std::uint64_t seq = 0;
  std::vector<Record> records;
};

inline constexpr std::size_t kMaxArg = 64;
// A relayed message as the server encodes it: the client's limit plus what the server adds.
inline constexpr std::size_t kMaxBody = signal::kMaxMessageBytes + 64 * 1024;
inline constexpr std::size_t kMaxRecords = 1 << 16;

// Node names: 1 to 64 letters, digits, '-' or '_'.
bool ValidNodeName(std::string_view s);

// Appends one record to the records of a batch being built.
void AppendRecord(std::string& records, const Record& r);
// The whole batch: its header, then `count` records built with AppendRecord.
std::string SealBatch(std::string_view node, std::uint64_t seq, std::size_t count,
                      std::string_view records);
// The batch in `data` (views into it); an error says what was wrong.
base::Result<Batch> DecodeBatch(std::string_view data);

}  // namespace tovi::cluster
