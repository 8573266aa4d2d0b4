/*
 * Writes signalling records as compact JSON by appending to a string, and reads them back through
 * a parsed document. Permissions have two writers, one that appends text for signalling messages
 * and one that builds a JSON object for the session records, and both must produce the same
 * members. Reading copies each known member into a SignalMsg and reports a wrong type once, at the
 * end.
 */
#include "proto/signal.h"

#include "base/json.h"

namespace tovi::proto {
namespace json = boost::json;
namespace {

json::object permsObject(const Permissions& p) {
  json::object o;
  o.emplace("view", p.View);
  o.emplace("control", p.Control);
  if (p.Clipboard) o.emplace("clipboard", true);
  if (p.Files) o.emplace("files", true);
  return o;
}

}  // namespace

// Shared with session.cpp.
json::object permissionsToJSON(const Permissions& p) {
  return permsObject(p);
}

bool permissionsFromJSON(const json::object& o, Permissions& p) {
  // Both callers pass a freshly emplaced record, so a right missing from the object reads as
  // false.
  base::JSONFields f(o);
  f.Bool("view", p.View);
  f.Bool("control", p.Control);
  f.Bool("clipboard", p.Clipboard);
  f.Bool("files", p.Files);
  return f.ok();
}

std::string Marshal(const Permissions& p) {
  // Must give the same keys, order and omissions as permsObject above.
  std::string out = p.View ? R"({"view":true)" : R"({"view":false)";
  out += p.Control ? R"(,"control":true)" : R"(,"control":false)";
  if (p.Clipboard) out += R"(,"clipboard":true)";
  if (p.Files) out += R"(,"files":true)";
  out += '}';
  return out;
}

// Written by hand rather than through a DOM: the rendezvous server re-encodes every message it
// relays, and this is most of its own work per message.
std::string Marshal(const SignalMsg& m) {
  std::string out;
  // Just an estimate: the string still grows when escapes or the members not counted here need
  // more room.
  out.reserve(64 + m.Name.size() + m.DeviceKey.size() + m.SDP.size() + m.Candidate.size() +
              m.Salt.size() + m.Nonce.size() + m.Response.size());
  // Begins with a comma, so it may be used only after a first member has been written. "type"
  // takes that place in the message and "urls" in a server entry, which is why neither is ever
  // left out.
  auto member = [&](const char* key, const std::string& v) {
    if (v.empty()) return;
    out += ",\"";
    out += key;
    out += "\":";
    base::AppendJSONString(out, v);
  };
  out += "{\"type\":";
  base::AppendJSONString(out, m.Type);
  member("host_id", m.HostID);
  member("name", m.Name);
  member("host_kind", m.HostKind);
  member("device_key", m.DeviceKey);
  member("desired_id", m.DesiredID);
  if (m.Accepted) out += ",\"accepted\":true";
  if (m.Perms) {
    out += ",\"perms\":";
    out += Marshal(*m.Perms);
  }
  member("sdp", m.SDP);
  member("candidate", m.Candidate);
  member("reason", m.Reason);
  if (!m.ICEServers.empty()) {
    out += ",\"ice_servers\":[";
    for (std::size_t i = 0; i < m.ICEServers.size(); ++i) {
      const auto& e = m.ICEServers[i];
      if (i > 0) out += ',';
      out += "{\"urls\":";
      if (e.URLs.empty()) {
        out += "null";  // a nil list, as an absent one reads back
      } else {
        out += '[';
        for (std::size_t k = 0; k < e.URLs.size(); ++k) {
          if (k > 0) out += ',';
          base::AppendJSONString(out, e.URLs[k]);
        }
        out += ']';
      }
      member("username", e.Username);
      member("credential", e.Credential);
      out += '}';
    }
    out += ']';
  }
  member("salt", m.Salt);
  member("nonce", m.Nonce);
  member("response", m.Response);
  out += '}';
  return out;
}

base::Result<SignalMsg> UnmarshalSignal(std::string_view text) {
  // The parsed document lives in a per-thread arena that is reused for every message.
  thread_local unsigned char arena[16384];
  // Takes memory from the heap once the arena is full and gives that back on return. It is
  // declared before the document `v`, so it is destroyed after it.
  json::monotonic_resource mr(arena, sizeof arena);
  thread_local json::parser parser;
  parser.reset(&mr);
  boost::system::error_code ec;
  // Takes the text as one complete document, so both a cut-off object and extra text after the
  // closing brace set the error.
  parser.write(text.data(), text.size(), ec);
  if (ec) return base::Err("proto: signalling message is not a JSON object");
  json::value v = parser.release();
  if (!v.is_object()) return base::Err("proto: signalling message is not a JSON object");
  base::JSONFields f(v.get_object());
  SignalMsg m;
  f.Str("type", m.Type);
  f.Str("host_id", m.HostID);
  f.Str("name", m.Name);
  f.Str("host_kind", m.HostKind);
  f.Str("device_key", m.DeviceKey);
  f.Str("desired_id", m.DesiredID);
  f.Bool("accepted", m.Accepted);
  // A null "perms" leaves the optional empty, while an empty object sets it with every right
  // false.
  if (auto* p = f.Object("perms")) {
    m.Perms.emplace();
    if (!permissionsFromJSON(*p, *m.Perms)) f.Fail("perms");
  }
  f.Str("sdp", m.SDP);
  f.Str("candidate", m.Candidate);
  f.Str("reason", m.Reason);
  if (auto* list = f.Array("ice_servers")) {
    for (const auto& e : *list) {
      if (e.is_null()) {
        // A null entry becomes an empty server, so the list keeps its length.
        m.ICEServers.emplace_back();
        continue;
      }
      if (!e.is_object()) {
        f.Fail("ice_servers");
        // The message is refused at the end in any case, so the later entries need not be read.
        break;
      }
      base::JSONFields ef(e.get_object());
      ICEServer s;
      if (auto* urls = ef.Array("urls")) {
        for (const auto& u : *urls) {
          if (u.is_string())
            s.URLs.emplace_back(u.get_string());
          else if (u.is_null())
            s.URLs.emplace_back();
          else
            ef.Fail("urls");
        }
      }
      ef.Str("username", s.Username);
      ef.Str("credential", s.Credential);
      // An error inside an entry is noted under the name of the whole list.
      if (!ef.ok()) f.Fail("ice_servers");
      m.ICEServers.push_back(std::move(s));
    }
  }
  f.Str("salt", m.Salt);
  f.Str("nonce", m.Nonce);
  f.Str("response", m.Response);
  if (!f.ok())
    return base::Err("proto: signalling member \"" + f.firstBad() + "\" has the wrong type");
  return m;
}

bool ValidHostID(std::string_view id) {
  // The length is tested first, so id[0] is not read from an empty view. It counts bytes, so a
  // digit outside ASCII takes up more than one.
  if (id.size() != 9 || id[0] < '1' || id[0] > '9') return false;
  for (char c : id)
    if (c < '0' || c > '9') return false;
  return true;
}

}  // namespace tovi::proto
