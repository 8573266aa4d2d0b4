// tovi: the desktop application, the headless host, the service commands and the rendezvous
// server in one executable; the flags pick the mode.
#include <cstdio>
#include <string>
#include <vector>

#include "app/flags.h"
#include "app/logging.h"
#include "base/log.h"
#include "signal/server.h"

namespace {

int notBuilt(const char* what) {
  std::fprintf(stderr, "tovi: %s пока не входит в эту сборку\n", what);
  return 1;
}

}  // namespace

int main(int argc, char** argv) {
  using namespace tovi;
  std::vector<std::string> args(argv + 1, argv + argc);
  auto parsed = app::ParseFlags(argc > 0 ? argv[0] : "tovi", args);
  if (!parsed.flags) {
    std::fputs(parsed.output.c_str(), stderr);
    return parsed.exitCode;
  }
  const auto& f = *parsed.flags;
  switch (app::SelectMode(f)) {
    case app::Mode::Server: {
      auto st = signal::ListenAndServe(f.server);
      base::Log(st.ok() ? "[signal] сервер остановлен" : st.err());
      return 1;
    }
    case app::Mode::ServiceHelper:
      return notBuilt("headless-хост");
    case app::Mode::Service:
      return notBuilt("управление службой");
    case app::Mode::Desktop:
      return notBuilt("настольное приложение");
  }
  return 1;
}
