/*
 * Turns command-line arguments into a Flags value, or into a text and an exit status, and picks
 * the run mode from the result. One table drives both the listing and the lookup of names, while
 * ParseFlags decides by name where each value is stored, so a new flag needs a change in both
 * places. Arguments are read once from left to right, and a repeated flag keeps its last value.
 */
#include "app/flags.h"

#include <array>

namespace tovi::app {
namespace {

struct flagDef {
  std::string_view name;
  bool isBool;
  std::string_view usage;
  // Only the listing reads this. The real default is the initialiser in Flags, and the two must
  // agree.
  bool defaultTrue = false;  // a boolean flag that is on unless turned off
};

// In the order the listing shows them.
constexpr std::array<flagDef, 6> kFlags = {{
    {"cluster", false,
     "режим сервера: Redis, через который серверы работают как один, напр. "
     "redis://host:6379/0"},
    {"name", false, "имя этой машины"},
    {"server", false, "режим сервера-рандеву: адрес, напр. :8080"},
    {"service", false, "служба Windows: install|uninstall|start|stop|status|run"},
    {"service-helper", true,
     "внутреннее: headless-хост в пользовательской сессии (запускает служба)"},
    {"web", true, "режим сервера: страницы для браузера на / и /share", true},
}};

// Accepts just these spellings; others, such as "no" or "tRue", give nullopt, which the caller
// turns into a complaint.
std::optional<bool> parseBool(std::string_view v) {
  for (auto t : {"1", "t", "T", "true", "TRUE", "True"})
    if (v == t) return true;
  for (auto f : {"0", "f", "F", "false", "FALSE", "False"})
    if (v == f) return false;
  return std::nullopt;
}

}  // namespace

std::string Usage(std::string_view prog) {
  std::string out = "Usage of " + std::string(prog) + ":\n";
  for (const auto& f : kFlags) {
    out += "  -" + std::string(f.name) + (f.isBool ? "" : " string") + "\n";
    out += "    \t" + std::string(f.usage) + (f.defaultTrue ? " (default true)" : "") + "\n";
  }
  return out;
}

ParsedFlags ParseFlags(std::string_view prog, std::span<const std::string> args) {
  Flags out;
  auto fail = [&](const std::string& complaint) {
    return ParsedFlags{std::nullopt, complaint + "\n" + Usage(prog), 2};
  };
  for (std::size_t i = 0; i < args.size(); ++i) {
    std::string_view a = args[i];
    // The first argument that is not a flag ends the flags; the rest is ignored.
    if (a.size() < 2 || a[0] != '-') break;
    std::size_t dashes = a[1] == '-' ? 2 : 1;
    if (dashes == 2 && a.size() == 2) break;  // "--"
    std::string_view body = a.substr(dashes);
    // Catches a third dash, as "---server" leaves "-server" here, and a missing name, as in "-=x".
    if (body.empty() || body[0] == '-' || body[0] == '=')
      return fail("bad flag syntax: " + std::string(a));
    std::string_view name = body;
    std::optional<std::string_view> value;
    // Splits at the first '=' only, so "-server=a=b" gives the value "a=b".
    if (auto eq = body.find('='); eq != std::string_view::npos) {
      name = body.substr(0, eq);
      value = body.substr(eq + 1);
    }
    if (name == "help" || name == "h") return ParsedFlags{std::nullopt, Usage(prog), 0};
    const flagDef* def = nullptr;
    for (const auto& f : kFlags)
      if (f.name == name) def = &f;
    if (!def) return fail("flag provided but not defined: -" + std::string(name));
    if (def->isBool) {
      // A boolean flag never takes the next argument: in "-web false" the word "false" ends the
      // flags and web stays true.
      bool v = true;
      if (value) {
        auto b = parseBool(*value);
        if (!b)
          return fail("invalid boolean value \"" + std::string(*value) + "\" for -" +
                      std::string(name) + ": parse error");
        v = *b;
      }
      (name == "web" ? out.web : out.serviceHelper) = v;
      continue;
    }
    if (!value) {
      if (i + 1 >= args.size()) return fail("flag needs an argument: -" + std::string(name));
      // The next argument is taken as it is, even with a dash: "-name -server" sets the name to
      // "-server".
      value = args[++i];
    }
    // Service is the fallback, so a new string flag without a branch here would overwrite it.
    std::string& slot = name == "server"    ? out.server
                        : name == "cluster" ? out.cluster
                        : name == "name"    ? out.name
                                            : out.service;
    slot = std::string(*value);
  }
  // Checked after the loop, so the two flags may come in either order.
  if (!out.cluster.empty() && out.server.empty()) return fail("flag -cluster needs -server");
  return ParsedFlags{out, "", 0};
}

// The order is the priority: a server address beats the helper flag, which beats a service
// command.
Mode SelectMode(const Flags& f) {
  if (!f.server.empty()) return Mode::Server;
  if (f.serviceHelper) return Mode::ServiceHelper;
  if (!f.service.empty()) return Mode::Service;
  return Mode::Desktop;
}

}  // namespace tovi::app
