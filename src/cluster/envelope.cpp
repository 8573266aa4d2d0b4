/*
 * Packs records into a compact binary batch and parses it back. The sender runs AppendRecord on
 * one string for each record, keeps the count itself, then passes both to SealBatch, which puts
 * the header in front. DecodeBatch reads the same layout through a bounds-checked reader and stops
 * at the first error, so the field order must change on both sides together.
 */
#include "cluster/envelope.h"

namespace tovi::cluster {
namespace {

constexpr std::string_view kMagic = "TB1";

// Writes seven bits per byte, lowest first, with the high bit set while more follow: 300 becomes
// 0xAC 0x02.
void putVarint(std::string& out, std::uint64_t v) {
  while (v >= 0x80) {
    out += static_cast<char>((v & 0x7F) | 0x80);
    v >>= 7;
  }
  out += static_cast<char>(v);
}

struct reader {
  std::string_view in;
  std::size_t pos = 0;

  bool varint(std::uint64_t& v) {
    v = 0;
    for (int shift = 0; shift < 64; shift += 7) {
      if (pos >= in.size()) return false;
      auto b = static_cast<std::uint8_t>(in[pos++]);
      // Only one bit is left by the tenth byte, so a continuation bit there fails too.
      if (shift == 63 && b > 1) return false;  // more than 64 bits
      v |= std::uint64_t(b & 0x7F) << shift;
      if (!(b & 0x80)) return true;
    }
    return false;
  }
  bool bytes(std::size_t n, std::string_view& out) {
    // Since pos never passes in.size(), the subtraction can't wrap, whereas pos + n could.
    if (n > in.size() - pos) return false;
    out = in.substr(pos, n);
    pos += n;
    return true;
  }
  bool sized(std::size_t max, std::string_view& out) {
    std::uint64_t n;
    return varint(n) && n <= max && bytes(static_cast<std::size_t>(n), out);
  }
};

bool knownKind(char k) {
  // A new Kind must be listed here, or DecodeBatch rejects its records.
  switch (static_cast<Kind>(k)) {
    case Kind::kRelay:
    case Kind::kEndsPair:
    case Kind::kLeft:
    case Kind::kRequest:
    case Kind::kAnswer:
    case Kind::kEvict:
      return true;
  }
  return false;
}

}  // namespace

bool ValidNodeName(std::string_view s) {
  if (s.empty() || s.size() > 64) return false;
  for (char c : s) {
    bool ok = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') ||
              c == '-' || c == '_';
    if (!ok) return false;
  }
  return true;
}

void AppendRecord(std::string& records, const Record& r) {
  records += static_cast<char>(r.kind);
  putVarint(records, r.to);
  putVarint(records, r.from);
  putVarint(records, r.tag);
  putVarint(records, r.arg.size());
  records += r.arg;
  putVarint(records, r.body.size());
  records += r.body;
}

std::string SealBatch(std::string_view node, std::uint64_t seq, std::size_t count,
                      std::string_view records) {
  std::string out;
  // The 20 covers two varints of at most 10 bytes each.
  out.reserve(kMagic.size() + 1 + node.size() + 20 + records.size());
  out += kMagic;
  out += static_cast<char>(node.size());
  out += node;
  putVarint(out, seq);
  putVarint(out, count);
  out += records;
  return out;
}

// The node, arg and body in the result are views into data, which must outlive the Batch.
base::Result<Batch> DecodeBatch(std::string_view data) {
  auto bad = [](const char* why) { return base::Err(std::string("batch: ") + why); };
  reader r{data};
  std::string_view magic;
  if (!r.bytes(kMagic.size(), magic) || magic != kMagic) return bad("not a batch");
  Batch b;
  std::string_view len;
  if (!r.bytes(1, len) || !r.bytes(static_cast<std::uint8_t>(len[0]), b.node) ||
      !ValidNodeName(b.node))
    return bad("bad node name");
  std::uint64_t count = 0;
  if (!r.varint(b.seq) || b.seq == 0) return bad("bad sequence number");
  if (!r.varint(count) || count == 0 || count > kMaxRecords) return bad("bad record count");
  // The count comes from the input, so it reserves at most 1024 slots up front; push_back grows
  // past that.
  b.records.reserve(static_cast<std::size_t>(std::min<std::uint64_t>(count, 1024)));
  for (std::uint64_t i = 0; i < count; ++i) {
    Record rec;
    std::string_view kind;
    if (!r.bytes(1, kind)) return bad("truncated record");
    if (!knownKind(kind[0])) return bad("unknown record kind");
    rec.kind = static_cast<Kind>(kind[0]);
    if (!r.varint(rec.to) || !r.varint(rec.from) || !r.varint(rec.tag) ||
        !r.sized(kMaxArg, rec.arg) || !r.sized(kMaxBody, rec.body))
      return bad("truncated or oversized record");
    b.records.push_back(rec);
  }
  if (r.pos != data.size()) return bad("bytes after the last record");
  return b;
}

}  // namespace tovi::cluster
