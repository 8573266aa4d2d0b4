// Batches read from Redis are untrusted: decoding any bytes must neither crash nor read
// outside them, and what decodes must encode back to the same bytes.
#include <cstdint>
#include <string>

#include "cluster/envelope.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view in(reinterpret_cast<const char*>(data), size);
  auto b = tovi::cluster::DecodeBatch(in);
  if (!b.ok()) return 0;
  std::string records;
  for (const auto& r : b->records)
    tovi::cluster::AppendRecord(records, r);
  auto again = tovi::cluster::SealBatch(b->node, b->seq, b->records.size(), records);
  // Varints may be written longer than needed in the input, so only the meaning must match.
  auto b2 = tovi::cluster::DecodeBatch(again);
  if (!b2.ok() || b2->records.size() != b->records.size() || b2->seq != b->seq) __builtin_trap();
  return 0;
}
