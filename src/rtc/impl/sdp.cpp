/*
 * Turns a peer's SDP text into a SessionDescription and writes the local one. ParseSdp goes
 * through the lines once, gathers ICE and DTLS attributes separately for the session level and for
 * the chosen data section, and merges them after the loop with the media level winning. Broken
 * input gives an error, never a partial description. WriteSdp emits the sections in the order
 * given, with only the data section active. The functions share no state, and the string views
 * used while parsing point into the caller's text.
 */
#include "rtc/impl/sdp.h"

#include <algorithm>
#include <cctype>
#include <charconv>

#include "base/log.h"
#include "rtc/constants.h"

namespace tovi::rtc::impl {
namespace {

// Removes '\r' only at the end, so lines ending in CRLF and in a bare LF parse alike.
std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.back() == '\r' || s.back() == ' ' || s.back() == '\t'))
    s.remove_suffix(1);
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t'))
    s.remove_prefix(1);
  return s;
}

// Runs of spaces produce no empty fields: "a  b " gives "a" and "b". The results are views, valid
// only as long as the source text.
std::vector<std::string_view> fields(std::string_view s) {
  std::vector<std::string_view> out;
  std::size_t i = 0;
  while (i < s.size()) {
    while (i < s.size() && s[i] == ' ')
      ++i;
    std::size_t j = i;
    while (j < s.size() && s[j] != ' ')
      ++j;
    if (j > i) out.push_back(s.substr(i, j - i));
    i = j;
  }
  return out;
}

// The whole string has to be a number that fits N: "5000x", an empty string and an overflowing
// value all fail. After a failure `out` may already hold the leading digits, so callers must not
// use it.
template <class N>
bool number(std::string_view s, N& out) {
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), out);
  return ec == std::errc() && p == s.data() + s.size();
}

std::string lower(std::string_view s) {
  std::string r(s);
  // The cast matters because tolower is undefined for negative char values.
  for (auto& c : r)
    c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return r;
}

// Rejects spaces, control characters and bytes from 0x7f up, whether char is signed or not. An
// empty string passes, so callers check for that themselves where it can occur.
bool printable(std::string_view s) {
  return std::all_of(s.begin(), s.end(), [](char c) { return c > ' ' && c < 0x7f; });
}

// The ICE/DTLS attributes of one level (session or one media section).
struct Attrs {
  std::string ufrag, pwd, setup;
  std::vector<Fingerprint> fingerprints;
};

// Returns true for a name it knows even when the value is ignored, such as a malformed
// fingerprint. A repeated ufrag, pwd or setup overwrites the earlier one, while fingerprints add
// up to at most 8.
bool transportAttr(std::string_view name, std::string_view value, Attrs& a) {
  if (name == "ice-ufrag") {
    a.ufrag = value;
  } else if (name == "ice-pwd") {
    a.pwd = value;
  } else if (name == "setup") {
    a.setup = lower(value);
  } else if (name == "fingerprint") {
    auto f = fields(value);
    if (f.size() == 2 && a.fingerprints.size() < 8) {
      std::string v(f[1]);
      for (auto& c : v)
        c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
      // The algorithm is stored in lower case and the digest in upper case, the form
      // FingerprintHex produces.
      a.fingerprints.push_back({lower(f[0]), std::move(v)});
    }
  } else {
    return false;
  }
  return true;
}

bool dataProto(std::string_view proto) {
  return proto == "UDP/DTLS/SCTP" || proto == "DTLS/SCTP" || proto == "TCP/DTLS/SCTP";
}

}  // namespace

base::Result<SessionDescription> ParseSdp(std::string_view text) {
  if (text.size() > kMaxSdpSize) return base::Err("sdp: description too large");
  SessionDescription d;
  Attrs session, media;
  std::size_t lines = 0;
  bool sawVersion = false;
  int current = -1;  // media section being read
  while (!text.empty()) {
    std::size_t nl = text.find('\n');
    // Without a newline, nl is npos and substr takes the rest, so an unterminated last line is
    // still read.
    std::string_view line = trim(text.substr(0, nl));
    text = nl == std::string_view::npos ? std::string_view{} : text.substr(nl + 1);
    if (line.empty()) continue;
    if (++lines > kMaxSdpLines) return base::Err("sdp: too many lines");
    if (line.size() > kMaxSdpLineLength) return base::Err("sdp: line too long");
    if (line.size() < 2 || line[1] != '=') return base::Err("sdp: malformed line");
    char kind = line[0];
    std::string_view value = line.substr(2);
    // The first non-empty line must be exactly v=0; everything else is refused before it is looked
    // at.
    if (!sawVersion) {
      if (kind != 'v' || value != "0") return base::Err("sdp: missing v=0");
      sawVersion = true;
      continue;
    }
    if (kind == 'm') {
      auto f = fields(value);
      if (f.size() < 4) return base::Err("sdp: malformed m= line");
      if (d.media.size() >= kMaxMediaSections) return base::Err("sdp: too many media sections");
      MediaSection m;
      m.kind = f[0];
      unsigned port = 0;
      // The port may carry a count after a slash: "9/2" is read as 9.
      if (!number(f[1].substr(0, f[1].find('/')), port) || port > 65535)
        return base::Err("sdp: bad m= port");
      // Port 0 marks a section as refused. It stays in the list to keep the indexes right, but
      // can't become the data section.
      m.rejected = port == 0;
      m.proto = f[2];
      m.fmt = f[3];
      for (std::size_t i = 4; i < f.size(); ++i)
        m.fmt += " " + std::string(f[i]);
      if (!printable(m.kind) || !printable(m.proto)) return base::Err("sdp: malformed m= line");
      d.media.push_back(std::move(m));
      current = static_cast<int>(d.media.size()) - 1;
      // The first usable data section wins; later ones are kept as ordinary sections.
      if (d.dataIndex < 0 && d.media.back().kind == "application" &&
          dataProto(d.media.back().proto) && !d.media.back().rejected) {
        d.dataIndex = current;
      }
      continue;
    }
    // Other line types only have to be well formed and are then skipped.
    if (kind != 'a') continue;
    // A flag such as a=end-of-candidates has no colon: name is then the whole value and arg is
    // empty.
    std::size_t colon = value.find(':');
    std::string_view name = value.substr(0, colon);
    std::string_view arg =
        colon == std::string_view::npos ? std::string_view{} : value.substr(colon + 1);
    if (current < 0) {
      transportAttr(name, arg, session);
      continue;
    }
    MediaSection& m = d.media[static_cast<std::size_t>(current)];
    // Read for every section, not just the data one, since WriteSdp puts a mid on each section it
    // writes.
    if (name == "mid") {
      if (arg.empty() || arg.size() > 32 || !printable(arg)) return base::Err("sdp: bad a=mid");
      m.mid = arg;
      continue;
    }
    // Attributes of other sections are dropped here, so an audio section's ICE credentials can't
    // mix with the data section's. Until a data section is found dataIndex is negative and matches
    // no section.
    if (current != d.dataIndex) continue;
    if (transportAttr(name, arg, media)) continue;
    if (name == "sctp-port") {
      if (!number(arg, d.sctpPort) || d.sctpPort == 0) return base::Err("sdp: bad a=sctp-port");
    } else if (name == "max-message-size") {
      std::size_t n = 0;
      if (!number(arg, n)) return base::Err("sdp: bad a=max-message-size");
      d.maxMessageSize = n;
    } else if (name == "candidate") {
      if (arg.size() > kMaxCandidateLength) return base::Err("sdp: candidate too long");
      // Candidates past the limit are ignored without failing the description. The prefix is put
      // back because the split at the colon removed it.
      if (d.candidates.size() < kMaxRemoteCandidates)
        d.candidates.push_back("candidate:" + std::string(arg));
    } else if (name == "end-of-candidates") {
      d.endOfCandidates = true;
    }
  }
  if (!sawVersion) return base::Err("sdp: empty description");
  if (d.dataIndex < 0) return base::Err("sdp: no data channel section");
  // Chosen per attribute, so a media-level ufrag can be combined with a session-level password.
  auto pick = [](std::string& out, const std::string& mediaLevel, const std::string& sessionLevel) {
    out = !mediaLevel.empty() ? mediaLevel : sessionLevel;
  };
  pick(d.iceUfrag, media.ufrag, session.ufrag);
  pick(d.icePwd, media.pwd, session.pwd);
  pick(d.setup, media.setup, session.setup);
  // Taken as a whole list from one level; the two are never merged.
  d.fingerprints = !media.fingerprints.empty() ? media.fingerprints : session.fingerprints;
  if (d.iceUfrag.empty() || d.icePwd.empty() || d.iceUfrag.size() > 256 || d.icePwd.size() > 256 ||
      !printable(d.iceUfrag) || !printable(d.icePwd)) {
    return base::Err("sdp: missing or bad ICE credentials");
  }
  if (d.fingerprints.empty()) return base::Err("sdp: missing a=fingerprint");
  // The default has to be filled in before the check below, which would refuse an empty role.
  if (d.setup.empty()) d.setup = "actpass";
  if (d.setup != "actpass" && d.setup != "active" && d.setup != "passive")
    return base::Err("sdp: bad a=setup");
  // Sections without a mid get their index, as JSEP does for legacy peers.
  for (std::size_t i = 0; i < d.media.size(); ++i)
    if (d.media[i].mid.empty()) d.media[i].mid = std::to_string(i);
  return d;
}

// dataIndex must be a valid index into l.media, as it is used unchecked for the BUNDLE line.
std::string WriteSdp(const LocalSdp& l) {
  std::string s;
  s.reserve(1024);
  auto line = [&](std::string_view a, std::string_view b = {}) {
    s.append(a);
    s.append(b);
    s.append("\r\n");
  };
  line("v=0");
  line("o=- ",
       base::Sprintf("%llu %llu IN IP4 127.0.0.1", static_cast<unsigned long long>(l.sessionId),
                     static_cast<unsigned long long>(l.sessionVersion)));
  line("s=-");
  line("t=0 0");
  line("a=group:BUNDLE ", l.media[static_cast<std::size_t>(l.dataIndex)].mid);
  line("a=msid-semantic: WMS");
  for (std::size_t i = 0; i < l.media.size(); ++i) {
    const MediaSection& m = l.media[i];
    // Sections other than data are written with port 0 and inactive, but keep their place, because
    // offer and answer match sections by position.
    if (static_cast<int>(i) != l.dataIndex) {
      line("m=", m.kind + " 0 " + m.proto + " " + m.fmt);
      line("c=IN IP4 0.0.0.0");
      line("a=inactive");
      line("a=mid:", m.mid);
      continue;
    }
    // Port 9, the discard port, is the usual choice with trickle ICE, where the real addresses
    // follow as candidates.
    line("m=application 9 UDP/DTLS/SCTP webrtc-datachannel");
    line("c=IN IP4 0.0.0.0");
    line("a=ice-ufrag:", l.iceUfrag);
    line("a=ice-pwd:", l.icePwd);
    line("a=ice-options:trickle");
    line("a=fingerprint:", l.fingerprint.algorithm + " " + l.fingerprint.value);
    line("a=setup:", l.setup);
    line("a=mid:", m.mid);
    line("a=sctp-port:", std::to_string(kSctpPort));
    line("a=max-message-size:", std::to_string(l.maxMessageSize));
  }
  return s;
}

// Two bytes 0x0A and 0xFF give "0A:FF". Each byte takes two digits plus a colon except before the
// first, so 32 bytes make 95 characters.
std::string FingerprintHex(const unsigned char* md, std::size_t n) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string s;
  s.reserve(n * 3);
  for (std::size_t i = 0; i < n; ++i) {
    if (i) s.push_back(':');
    s.push_back(kHex[md[i] >> 4]);
    s.push_back(kHex[md[i] & 15]);
  }
  return s;
}

// Ignores case, as hex digits may come in either. The size check comes first because std::equal
// with a single end iterator would otherwise read past a shorter b.
bool SameFingerprint(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return std::toupper(static_cast<unsigned char>(x)) ==
                  std::toupper(static_cast<unsigned char>(y));
         });
}

}  // namespace tovi::rtc::impl
