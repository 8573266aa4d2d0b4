// The command line of `tovi`: six flags, one or two dashes, values after '=' or as the next
// argument, and the choice of run mode they make.
#pragma once

#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace tovi::app {

struct Flags {
  std::string server;   // listen address; selects the rendezvous server
  std::string cluster;  // with server: the Redis URL that joins this server to others
  std::string name;     // this machine's name for this process only
  std::string service;  // a service command
  bool serviceHelper = false;
  bool web = true;  // the server mode serves the browser pages
};

// Either flags to run with, or a listing/complaint to print and a status to exit with.
struct ParsedFlags {
  std::optional<Flags> flags;
  std::string output;  // for standard error
  int exitCode = 0;
};

ParsedFlags ParseFlags(std::string_view prog, std::span<const std::string> args);
std::string Usage(std::string_view prog);

enum class Mode { Server, ServiceHelper, Service, Desktop };
Mode SelectMode(const Flags& f);

}  // namespace tovi::app
