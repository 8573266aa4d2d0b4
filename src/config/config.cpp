/*
 * Finds the settings folder, reads and writes config.json in it, and turns unattended access on.
 * Load goes from Dir through ReadFile to Unmarshal, then puts the built-in URL and a fallback name
 * over the result. Save goes the other way, through Marshal to an atomic write. Reading is lenient
 * and falls back to defaults, while writing reports its failures.
 */
#include "config/config.h"

#include <unistd.h>

#include <cstdlib>

#include "base/json.h"
#include "base/strings.h"
#include "config/constants.h"
#include "config/files.h"
#include "config/signal_url.h"

namespace tovi::config {
namespace fs = std::filesystem;
namespace json = boost::json;
namespace {

// An absolute path from the environment, or nothing: a relative one would make the folder
// depend on the working directory.
std::optional<fs::path> envPath(const char* name) {
  const char* v = std::getenv(name);
  // An empty value fails here too, since its first character is the terminator.
  if (!v || v[0] != '/') return std::nullopt;
  return fs::path(v);
}

std::string hostName() {
  char buf[256] = {};  // the longest host name POSIX allows, and its terminator
  // One byte less than the buffer is offered, so the zeroed last byte ends the name even if
  // gethostname fills the rest.
  if (::gethostname(buf, sizeof buf - 1) != 0 || buf[0] == '\0') return kDefaultName;
  return buf;
}

std::string indent(int depth) {
  return std::string(2 * static_cast<std::size_t>(depth), ' ');
}

// The layout of Go's json.MarshalIndent with two spaces, which earlier versions wrote:
// one member per line, "key": value, empty containers as {} and [].
void writeIndented(std::string& out, const json::value& v, int depth) {
  if (v.is_object() && !v.get_object().empty()) {
    out += "{\n";
    const auto& o = v.get_object();
    std::size_t i = 0;
    for (const auto& kv : o) {
      out += indent(depth + 1);
      // Serialized as a JSON string so that quotes and control characters in a key are escaped.
      out += json::serialize(json::string(kv.key()));
      out += ": ";
      writeIndented(out, kv.value(), depth + 1);
      // i counts the members written so far, so the last one gets no comma.
      out += ++i < o.size() ? ",\n" : "\n";
    }
    out += indent(depth) + "}";
  } else if (v.is_array() && !v.get_array().empty()) {
    out += "[\n";
    const auto& a = v.get_array();
    for (std::size_t i = 0; i < a.size(); ++i) {
      out += indent(depth + 1);
      writeIndented(out, a[i], depth + 1);
      out += i + 1 < a.size() ? ",\n" : "\n";
    }
    out += indent(depth) + "]";
  } else {
    // Scalars and empty containers, which need no line breaks.
    out += json::serialize(v);
  }
}

}  // namespace

std::string_view BuiltinSignalURL() {
  return kBuiltinSignalURL;
}

base::Result<fs::path> UserConfigDir() {
#ifdef __APPLE__
  if (auto home = envPath("HOME")) return *home / "Library" / "Application Support";
  return base::Err("config: $HOME is not set");
#else
  if (auto xdg = envPath("XDG_CONFIG_HOME")) return *xdg;
  if (auto home = envPath("HOME")) return *home / ".config";
  return base::Err("config: neither $XDG_CONFIG_HOME nor $HOME is set");
#endif
}

base::Result<fs::path> Dir() {
  auto base = UserConfigDir();
  if (!base.ok()) return base;
  return *base / kFolderName;
}

// The policy is built completely before the member is assigned, which is what leaves the old
// settings in place on failure. config:: is needed because the member Unattended hides the type of
// that name.
base::Status Config::SetUnattended(std::string_view password, bool control, bool clipboard) {
  auto policy = access::NewPolicy(password, control, clipboard);
  if (!policy.ok()) return policy.error().Wrap("unattended: ");
  Unattended = config::Unattended{.Enabled = true, .Policy = std::move(*policy)};
  return base::Ok();
}

std::optional<access::Policy> Config::ActiveUnattended() const {
  if (!Unattended || !Unattended->Enabled) return std::nullopt;
  return Unattended->Policy;
}

// Boost.JSON objects keep insertion order, so the order of these calls is the order in the file.
std::string Marshal(const Config& c) {
  json::object o;
  o.emplace("signal_url", base::ValidUTF8(c.SignalURL));
  o.emplace("name", base::ValidUTF8(c.Name));
  if (c.Unattended) {
    json::object u;
    u.emplace("enabled", c.Unattended->Enabled);
    u.emplace("policy", access::ToJSON(c.Unattended->Policy));
    o.emplace("unattended", std::move(u));
  }
  std::string out;
  writeIndented(out, o, 0);
  return out;
}

// Each field is read on its own and keeps its default when it cannot be used. An "unattended"
// object, even an empty one, makes the member present but disabled; any other type leaves it
// absent.
Config Unmarshal(std::string_view text) {
  Config c;
  auto v = base::ParseJSON(text);
  if (!v || !v->is_object()) return c;
  base::JSONFields f(v->get_object());
  f.Str("signal_url", c.SignalURL);
  f.Str("name", c.Name);
  if (const json::object* uo = f.Object("unattended")) {
    config::Unattended u;
    base::JSONFields uf(*uo);
    uf.Bool("enabled", u.Enabled);
    if (const json::object* po = uf.Object("policy")) u.Policy = access::PolicyFromJSON(*po);
    c.Unattended = std::move(u);
  }
  return c;
}

Config Load() {
  Config c;
  if (auto dir = Dir(); dir.ok()) {
    if (auto text = ReadFile(*dir / kConfigFile, kMaxConfigBytes); text.ok()) {
      c = Unmarshal(*text);
    }
  }
  // Set after reading, so a URL in the file has no effect.
  c.SignalURL = std::string(BuiltinSignalURL());
  if (c.Name.empty()) c.Name = hostName();
  return c;
}

// The folder is made first, as the file is written inside it. Both steps can fail and share the
// "config: " prefix.
base::Status Save(const Config& c) {
  auto dir = Dir();
  if (!dir.ok()) return dir.error();
  if (auto s = MakeDirs(*dir, kFolderMode); !s.ok()) return s.error().Wrap("config: ");
  if (auto s = WriteFileAtomic(*dir / kConfigFile, Marshal(c), kConfigMode); !s.ok()) {
    return s.error().Wrap("config: ");
  }
  return base::Ok();
}

}  // namespace tovi::config
