#include "proto/signal.h"

#include "base/json.h"

namespace tovi::proto {
namespace json = boost::json;
namespace {

void putStr(json::object& o, std::string_view key, const std::string& v) {
  if (!v.empty()) o.emplace(key, v);
}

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
  base::JSONFields f(o);
  f.Bool("view", p.View);
  f.Bool("control", p.Control);
  f.Bool("clipboard", p.Clipboard);
  f.Bool("files", p.Files);
  return f.ok();
}

std::string Marshal(const Permissions& p) {
  return json::serialize(permsObject(p));
}

std::string Marshal(const SignalMsg& m) {
  json::object o;
  o.emplace("type", m.Type);
  putStr(o, "host_id", m.HostID);
  putStr(o, "name", m.Name);
  putStr(o, "host_kind", m.HostKind);
  putStr(o, "device_key", m.DeviceKey);
  putStr(o, "desired_id", m.DesiredID);
  if (m.Accepted) o.emplace("accepted", true);
  if (m.Perms) o.emplace("perms", permsObject(*m.Perms));
  putStr(o, "sdp", m.SDP);
  putStr(o, "candidate", m.Candidate);
  putStr(o, "reason", m.Reason);
  if (!m.ICEServers.empty()) {
    json::array list;
    for (const auto& s : m.ICEServers) {
      json::object e;
      json::array urls;
      for (const auto& u : s.URLs)
        urls.emplace_back(u);
      e.emplace("urls", std::move(urls));
      putStr(e, "username", s.Username);
      putStr(e, "credential", s.Credential);
      list.emplace_back(std::move(e));
    }
    o.emplace("ice_servers", std::move(list));
  }
  putStr(o, "salt", m.Salt);
  putStr(o, "nonce", m.Nonce);
  putStr(o, "response", m.Response);
  return json::serialize(o);
}

base::Result<SignalMsg> UnmarshalSignal(std::string_view text) {
  auto v = base::ParseJSON(text);
  if (!v || !v->is_object()) return base::Err("proto: signalling message is not a JSON object");
  base::JSONFields f(v->get_object());
  SignalMsg m;
  f.Str("type", m.Type);
  f.Str("host_id", m.HostID);
  f.Str("name", m.Name);
  f.Str("host_kind", m.HostKind);
  f.Str("device_key", m.DeviceKey);
  f.Str("desired_id", m.DesiredID);
  f.Bool("accepted", m.Accepted);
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
        m.ICEServers.emplace_back();
        continue;
      }
      if (!e.is_object()) {
        f.Fail("ice_servers");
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
  if (id.size() != 9 || id[0] < '1' || id[0] > '9') return false;
  for (char c : id)
    if (c < '0' || c > '9') return false;
  return true;
}

}  // namespace tovi::proto
