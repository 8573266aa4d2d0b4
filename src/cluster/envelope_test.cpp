/*
 * Checks that batches survive encoding and decoding unchanged, that damaged ones are refused with
 * a fitting error, and which node names are allowed. batchOf seals records with their true count;
 * cases that need another count or a ready-made record call SealBatch directly. Decoded batches
 * are views, so the encoded string stays alive during the checks.
 */
#include "cluster/envelope.h"

#include <gtest/gtest.h>

namespace tovi::cluster {
namespace {

// The default sequence number is nonzero because zero is refused, as a case below checks.
std::string batchOf(const std::vector<Record>& recs, std::string_view node = "a1b2c3d4e5f60718",
                    std::uint64_t seq = 7) {
  std::string records;
  for (const auto& r : recs)
    AppendRecord(records, r);
  return SealBatch(node, seq, recs.size(), records);
}

TEST(Envelope, RoundTrip) {
  // Record::body is only a view, so this string has to outlive `recs`.
  const std::string big(kMaxBody, 'x');
  // Fields left out must come back as zero or empty; the last body is exactly at the size limit.
  const std::vector<Record> recs = {
      {.kind = Kind::kRelay, .to = 1, .from = 2, .body = R"({"type":"candidate"})"},
      {.kind = Kind::kEndsPair, .to = ~0ull, .from = 300, .body = "{}"},
      {.kind = Kind::kLeft, .to = 5, .from = 6},
      {.kind = Kind::kRequest, .from = 9, .tag = 1u << 30, .arg = "123456789", .body = "{}"},
      {.kind = Kind::kAnswer, .to = 9, .from = 44, .tag = 12, .arg = "p"},
      {.kind = Kind::kEvict, .to = 77, .arg = "987654321"},
      {.kind = Kind::kRelay, .to = 1, .from = 2, .body = big},
  };
  const std::string data = batchOf(recs);
  auto b = DecodeBatch(data);
  ASSERT_TRUE(b.ok()) << b.err();
  EXPECT_EQ(b->node, "a1b2c3d4e5f60718");
  EXPECT_EQ(b->seq, 7u);
  ASSERT_EQ(b->records.size(), recs.size());
  for (std::size_t i = 0; i < recs.size(); ++i) {
    EXPECT_EQ(b->records[i].kind, recs[i].kind) << i;
    EXPECT_EQ(b->records[i].to, recs[i].to) << i;
    EXPECT_EQ(b->records[i].from, recs[i].from) << i;
    EXPECT_EQ(b->records[i].tag, recs[i].tag) << i;
    EXPECT_EQ(b->records[i].arg, recs[i].arg) << i;
    EXPECT_EQ(b->records[i].body, recs[i].body) << i;
  }
}

TEST(Envelope, MalformedBatchesAreRefused) {
  const std::string good = batchOf({{.kind = Kind::kLeft, .to = 1, .from = 2}});
  std::string badKind = good;
  // The offset, 22, holds only while the name has 16 characters and the sequence number and count
  // take one byte each.
  badKind[3 + 1 + 16 + 2] = 'Z';  // magic, name length, name, seq, count, then the kind
  std::string tooLong = batchOf({{.kind = Kind::kRelay, .body = std::string(kMaxBody, 'x')}});
  // The body's length says one byte more than the limit.
  std::string over;
  AppendRecord(over, {.kind = Kind::kRelay, .body = std::string(kMaxBody + 1, 'x')});
  // Sealed below with a count of 2, this single record makes the decoder run out of input.
  std::string one;
  AppendRecord(one, {.kind = Kind::kLeft, .to = 1, .from = 2});
  // Each input is paired with a fragment its error must contain. The last holds an eleven-byte
  // varint, where ten bytes are enough for any 64-bit value.
  const std::pair<std::string, std::string> cases[] = {
      {"", "not a batch"},
      {"TB2" + good.substr(3), "not a batch"},
      {good.substr(0, good.size() - 1), "truncated"},
      {good + "x", "bytes after"},
      {badKind, "unknown record kind"},
      {batchOf({{.kind = Kind::kLeft}}, "bad/name"), "node name"},
      {batchOf({{.kind = Kind::kLeft}}, ""), "node name"},
      {batchOf({{.kind = Kind::kLeft}}, "n", 0), "sequence"},
      {SealBatch("n", 1, 0, ""), "record count"},
      {SealBatch("n", 1, 2, one), "truncated"},
      {SealBatch("n", 1, 1, over), "oversized"},
      {std::string("TB1\x01n\xff\xff\xff\xff\xff\xff\xff\xff\xff\xff\x01", 16), "sequence"},
  };
  for (const auto& [data, why] : cases) {
    auto b = DecodeBatch(data);
    ASSERT_FALSE(b.ok()) << why;
    EXPECT_NE(b.err().find(why), std::string::npos) << why << ": " << b.err();
  }
  EXPECT_TRUE(DecodeBatch(tooLong).ok()) << "exactly at the limit";
}

TEST(Envelope, NodeNames) {
  for (const char* ok : {"a", "0123456789abcdef", "node-A_1"})
    EXPECT_TRUE(ValidNodeName(ok)) << ok;
  for (const char* bad : {"", "a b", "a:b", "ä", "x/y"})
    EXPECT_FALSE(ValidNodeName(bad)) << bad;
  EXPECT_TRUE(ValidNodeName(std::string(64, 'n')));
  EXPECT_FALSE(ValidNodeName(std::string(65, 'n')));
}

}  // namespace
}  // namespace tovi::cluster
