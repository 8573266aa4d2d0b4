/*
 * Converts control and input records to and from JSON, and screen tiles to and from a binary
 * layout. The JSON writers leave out most zero or empty members, and the readers start from a
 * default record, so what was omitted comes back as its default. Wrong types are noted while
 * reading goes on and are reported once at the end. DecodeTile returns a view into the message, so
 * that buffer must outlive the result.
 */
#include "proto/session.h"

#include "base/json.h"

namespace tovi::proto {
namespace json = boost::json;

// Defined in signal.cpp but not declared in signal.h, so both signatures must be kept in step by
// hand.
json::object permissionsToJSON(const Permissions& p);
bool permissionsFromJSON(const json::object& o, Permissions& p);

namespace {

template <class I>
void putInt(json::object& o, std::string_view key, I v) {
  // Zero can be dropped because the reader's default is zero; a negative value such as -1 is still
  // written.
  if (v != 0) o.emplace(key, v);
}

}  // namespace

std::string Marshal(const CtlMsg& m) {
  json::object o;
  o.emplace("t", m.Type);
  putInt(o, "w", m.W);
  putInt(o, "h", m.H);
  putInt(o, "x", m.X);
  putInt(o, "y", m.Y);
  if (m.Perms) o.emplace("perms", permissionsToJSON(*m.Perms));
  putInt(o, "n", m.Nonce);
  if (!m.Displays.empty()) {
    json::array ds;
    for (const auto& d : m.Displays) {
      json::object e;
      // Index and size are written even when zero, so the first display still carries "i":0.
      e.emplace("i", d.Index);
      e.emplace("w", d.W);
      e.emplace("h", d.H);
      if (d.Primary) e.emplace("p", true);
      ds.emplace_back(std::move(e));
    }
    o.emplace("ds", std::move(ds));
  }
  putInt(o, "di", m.Disp);
  putInt(o, "q", m.Q);
  putInt(o, "sc", m.Sc);
  if (!m.Codecs.empty()) {
    json::array cs;
    for (const auto& c : m.Codecs)
      cs.emplace_back(json::string(c));
    o.emplace("cs", std::move(cs));
  }
  if (!m.Codec.empty()) o.emplace("c", m.Codec);
  putInt(o, "rtt", m.RTT);
  return json::serialize(o);
}

std::string Marshal(const InputMsg& m) {
  json::object o;
  o.emplace("t", m.Type);
  putInt(o, "x", m.X);
  putInt(o, "y", m.Y);
  o.emplace("b", m.Button);
  if (m.Down) o.emplace("d", true);
  putInt(o, "dx", m.DX);
  putInt(o, "dy", m.DY);
  if (!m.Key.empty()) o.emplace("k", m.Key);
  if (!m.Text.empty()) o.emplace("s", m.Text);
  return json::serialize(o);
}

base::Result<CtlMsg> UnmarshalCtl(std::string_view text) {
  auto v = base::ParseJSON(text);
  if (!v || !v->is_object()) return base::Err("proto: control message is not a JSON object");
  base::JSONFields f(v->get_object());
  CtlMsg m;
  f.Str("t", m.Type);
  f.Int("w", m.W);
  f.Int("h", m.H);
  f.Int("x", m.X);
  f.Int("y", m.Y);
  if (auto* p = f.Object("perms")) {
    // Set before its members are read, so an empty "perms" object gives a present record with no
    // rights, unlike an absent one.
    m.Perms.emplace();
    if (!permissionsFromJSON(*p, *m.Perms)) f.Fail("perms");
  }
  f.Int("n", m.Nonce);
  if (auto* ds = f.Array("ds")) {
    for (const auto& e : *ds) {
      DisplayInfo d;
      if (e.is_object()) {
        base::JSONFields df(e.get_object());
        df.Int("i", d.Index);
        df.Int("w", d.W);
        df.Int("h", d.H);
        df.Bool("p", d.Primary);
        // A wrong type inside an entry is noted under the name of the whole list.
        if (!df.ok()) f.Fail("ds");
      } else if (!e.is_null()) {
        f.Fail("ds");
      }
      // A null entry also gets here and is kept as a default display, so the entries after it keep
      // their positions.
      m.Displays.push_back(d);
    }
  }
  f.Int("di", m.Disp);
  f.Int("q", m.Q);
  f.Int("sc", m.Sc);
  if (auto* cs = f.Array("cs")) {
    for (const auto& e : *cs) {
      if (e.is_string())
        m.Codecs.emplace_back(e.get_string().data(), e.get_string().size());
      else
        f.Fail("cs");
    }
  }
  f.Str("c", m.Codec);
  f.Int("rtt", m.RTT);
  if (!f.ok())
    return base::Err("proto: control member \"" + f.firstBad() + "\" has the wrong type");
  return m;
}

base::Result<InputMsg> UnmarshalInput(std::string_view text) {
  auto v = base::ParseJSON(text);
  if (!v || !v->is_object()) return base::Err("proto: input message is not a JSON object");
  base::JSONFields f(v->get_object());
  InputMsg m;
  f.Str("t", m.Type);
  f.Int("x", m.X);
  f.Int("y", m.Y);
  f.Int("b", m.Button);
  f.Bool("d", m.Down);
  f.Int("dx", m.DX);
  f.Int("dy", m.DY);
  f.Str("k", m.Key);
  f.Str("s", m.Text);
  if (!f.ok()) return base::Err("proto: input member \"" + f.firstBad() + "\" has the wrong type");
  return m;
}

void EncodeTileInto(base::Bytes& out, int x, int y, int w, int h,
                    std::span<const std::uint8_t> jpeg) {
  // Resizing keeps the capacity, so a reused buffer allocates only when a tile needs more than it
  // already holds.
  out.resize(kTileHeaderSize + jpeg.size());
  auto* p = out.data();
  auto put16 = [](std::uint8_t* d, int v) {
    // Bits above the low 16 are dropped: 0x12345 is stored as 0x23 0x45, and -1 as 0xFF 0xFF.
    d[0] = static_cast<std::uint8_t>(v >> 8);
    d[1] = static_cast<std::uint8_t>(v);
  };
  const auto n = static_cast<std::uint32_t>(jpeg.size());
  p[0] = kVideoTile;
  put16(p + 1, x);
  put16(p + 3, y);
  put16(p + 5, w);
  put16(p + 7, h);
  p[9] = static_cast<std::uint8_t>(n >> 24);
  p[10] = static_cast<std::uint8_t>(n >> 16);
  p[11] = static_cast<std::uint8_t>(n >> 8);
  p[12] = static_cast<std::uint8_t>(n);
  if (!jpeg.empty()) std::copy(jpeg.begin(), jpeg.end(), p + kTileHeaderSize);
}

base::Bytes EncodeTile(int x, int y, int w, int h, std::span<const std::uint8_t> jpeg) {
  base::Bytes out;
  EncodeTileInto(out, x, y, w, h, jpeg);
  return out;
}

base::Bytes EncodeFrameEnd(std::uint32_t frame) {
  return {kVideoFrameEnd, static_cast<std::uint8_t>(frame >> 24),
          static_cast<std::uint8_t>(frame >> 16), static_cast<std::uint8_t>(frame >> 8),
          static_cast<std::uint8_t>(frame)};
}

base::Result<TileView> DecodeTile(std::span<const std::uint8_t> msg) {
  // Must come first, since the header bytes below are read by index without further checks.
  if (msg.size() < kTileHeaderSize) return base::Err("proto: malformed video packet");
  auto get16 = [&](std::size_t i) { return (msg[i] << 8) | msg[i + 1]; };
  // Held in 64 bits so that adding the header size cannot wrap. In 32 bits, 0xFFFFFFFF + 13 would
  // come out as 12.
  const std::uint64_t n =
      (std::uint64_t{msg[9]} << 24) | (msg[10] << 16) | (msg[11] << 8) | msg[12];
  if (msg.size() != kTileHeaderSize + n) return base::Err("proto: malformed video packet");
  return TileView{get16(1), get16(3), get16(5), get16(7), msg.subspan(kTileHeaderSize)};
}

}  // namespace tovi::proto
