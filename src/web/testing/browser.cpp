/*
 * Drives a browser through a Node child process, exchanging one JSON object per line over the
 * child's stdin and stdout. Start spawns the driver and a reader thread, then waits for its ready
 * message; after that the page operations build a request and pass it to Call, directly or through
 * Eval. Call numbers the request, writes it and sleeps until the reader has stored the reply with
 * the same id. The mutex guards the reply map, the id counter, the ready and end flags and writes
 * to the pipe. Destruction closes stdin first, and joins the reader before closing its stream.
 */
#include "web/testing/browser.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <system_error>

#include "base/json.h"

extern char** environ;

namespace tovi::web::testing {
namespace {

using namespace std::chrono_literals;

// The not_supported code marks a missing prerequisite, which the test environment turns into a
// skip; other errors from Start fail the run.
base::Error unsupported(const std::string& why) {
  return base::Err(why, std::make_error_code(std::errc::not_supported));
}

bool onPath(const std::string& prog) {
  const char* path = std::getenv("PATH");
  std::stringstream ss(path ? path : "");
  // Empty PATH entries are passed over, and an unset PATH finds nothing.
  for (std::string dir; std::getline(ss, dir, ':');)
    if (!dir.empty() && ::access((dir + "/" + prog).c_str(), X_OK) == 0) return true;
  return false;
}

}  // namespace

base::Result<std::unique_ptr<Browser>> Browser::Start(const Options& opts) {
  namespace fs = std::filesystem;
  if (!onPath("node")) return unsupported("node is not installed");
  if (!fs::exists(opts.webDir + "/node_modules/puppeteer-core"))
    return unsupported("npm packages missing: run npm ci in " + opts.webDir);
  const char* chromium = std::getenv("CHROMIUM");
  // CHROMIUM, when set, replaces the default path instead of adding a second candidate.
  if (!fs::exists(chromium ? chromium : "/usr/bin/chromium"))
    return unsupported("chromium is not installed (Debian package chromium)");

  std::unique_ptr<Browser> b(new Browser);
  int in[2], out[2];
  // Close-on-exec keeps the child from inheriting the parent's pipe ends; holding a copy of in[1],
  // it would never see end of file on its own stdin. The dup2 actions below yield descriptors 0
  // and 1 without that flag.
  if (pipe2(in, O_CLOEXEC) != 0 || pipe2(out, O_CLOEXEC) != 0)
    return base::Err("browser: pipe: " + std::string(strerror(errno)));
  b->logPath_ = "/tmp/tovi-web-driver-" + std::to_string(getpid()) + "-" +
                std::to_string(reinterpret_cast<std::uintptr_t>(b.get()) & 0xffff) + ".log";
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_adddup2(&fa, in[0], 0);
  posix_spawn_file_actions_adddup2(&fa, out[1], 1);
  posix_spawn_file_actions_addopen(&fa, 2, b->logPath_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETPGROUP);  // Chromium goes with the group
  // Group 0 means a new group whose id equals the child's pid, which is why the destructor can
  // signal -pid_.
  posix_spawnattr_setpgroup(&attr, 0);

  std::vector<std::string> env;
  for (char** e = environ; *e; ++e)
    env.emplace_back(*e);
  std::string extra;
  for (const auto& a : opts.chromiumArgs)
    extra += (extra.empty() ? "" : " ") + a;
  if (!extra.empty()) env.push_back("TOVI_CHROMIUM_ARGS=" + extra);
  for (const auto& [k, v] : opts.env)
    env.push_back(k + "=" + v);
  // These pointers refer to the strings inside env, so env must not grow or change from here until
  // the spawn.
  std::vector<char*> envp;
  for (auto& e : env)
    envp.push_back(e.data());
  envp.push_back(nullptr);
  std::string script = opts.webDir + "/testing/driver.js";
  std::vector<std::string> args = {"node", script};
  std::vector<char*> argv;
  for (auto& a : args)
    argv.push_back(a.data());
  argv.push_back(nullptr);
  // posix_spawnp returns the error number instead of setting errno, hence strerror(rc) below.
  int rc = posix_spawnp(&b->pid_, "node", &fa, &attr, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&fa);
  posix_spawnattr_destroy(&attr);
  // The parent drops the child's ends; while it held out[1] open, the reader would never reach end
  // of file.
  close(in[0]);
  close(out[1]);
  if (rc != 0) {
    close(in[1]);
    close(out[0]);
    return base::Err("browser: spawn node: " + std::string(strerror(rc)));
  }
  b->in_ = fdopen(in[1], "w");
  b->out_ = fdopen(out[0], "r");
  // The raw pointer stays valid when the unique_ptr is moved to the caller, and the destructor
  // joins the thread before the object goes away.
  b->reader_ = std::thread([p = b.get()] { p->readLoop(); });
  std::unique_lock lk(b->mu_);
  // Waking on eof_ too makes a driver that dies early fail at once instead of after 60 seconds.
  if (!b->cv_.wait_for(lk, 60s, [&] { return b->ready_ || b->eof_; }) || !b->ready_) {
    lk.unlock();
    return base::Err("browser: the driver did not start: " + b->Log());
  }
  return b;
}

Browser::~Browser() {
  if (in_) fclose(in_);  // the driver closes Chromium and ends when its stdin closes
  bool exited = false;
  // Grants the driver about 3 seconds (150 polls of 20 ms) to end by itself before the group is
  // killed.
  for (int i = 0; i < 150 && !exited; ++i) {
    exited = waitpid(pid_, nullptr, WNOHANG) == pid_;
    if (!exited) std::this_thread::sleep_for(20ms);
  }
  if (!exited) {
    kill(-pid_, SIGKILL);
    waitpid(pid_, nullptr, 0);
  }
  kill(-pid_, SIGKILL);  // anything of Chromium's still in the group
  // The join needs end of file on the driver's stdout, so it follows the kill, which removes group
  // members that could still hold the pipe open. out_ is closed last because the reader uses it.
  if (reader_.joinable()) reader_.join();
  if (out_) fclose(out_);
  std::error_code ec;
  std::filesystem::remove(logPath_, ec);
}

void Browser::readLoop() {
  char* line = nullptr;
  std::size_t cap = 0;
  // Blocks without holding mu_, so callers can send meanwhile. Lines that are not JSON objects are
  // ignored.
  while (getline(&line, &cap, out_) > 0) {
    auto v = base::ParseJSON(line);
    if (!v || !v->is_object()) continue;
    auto& o = v->as_object();
    std::lock_guard lk(mu_);
    if (o.contains("ready")) {
      ready_ = true;
    } else if (auto* id = o.if_contains("id"); id && id->is_int64()) {
      replies_[id->as_int64()] = o;
    }
    cv_.notify_all();
  }
  free(line);
  std::lock_guard lk(mu_);
  // Wakes callers whose replies can no longer come.
  eof_ = true;
  cv_.notify_all();
}

// Safe to overlap from several threads, since replies are matched by id and not by order. req
// needs a string "op", which the timeout message reads.
base::Result<boost::json::value> Browser::Call(boost::json::object req, Millis timeout) {
  std::int64_t id;
  {
    std::lock_guard lk(mu_);
    id = nextID_++;
  }
  req["id"] = id;
  const std::string text = boost::json::serialize(req) + "\n";
  {
    std::lock_guard lk(mu_);
    // Log() takes no lock, so calling it with mu_ held cannot deadlock.
    if (eof_) return base::Err("browser: the driver has ended: " + Log());
    fwrite(text.data(), 1, text.size(), in_);
    fflush(in_);
  }
  std::unique_lock lk(mu_);
  // A reply stored before the driver ended is still delivered; eof_ is an error only when this id
  // has none.
  if (!cv_.wait_for(lk, timeout, [&] { return replies_.count(id) || eof_; }) ||
      !replies_.count(id)) {
    return base::Err("browser: no answer to " + std::string(req["op"].as_string()));
  }
  auto reply = std::move(replies_[id]);
  replies_.erase(id);
  // Success requires a boolean true in "ok". A reply without "value" yields JSON null, because
  // operator[] inserts it.
  if (auto* ok = reply.if_contains("ok"); ok && ok->is_bool() && ok->as_bool())
    return reply["value"];
  auto* err = reply.if_contains("error");
  return base::Err("browser: " + std::string(err && err->is_string() ? err->as_string() : "?"));
}

base::Result<std::string> Browser::Open(const std::string& url, int width, int height) {
  auto v = Call({{"op", "open"}, {"url", url}, {"width", width}, {"height", height}});
  if (!v) return v.error();
  return std::string(v->as_string());
}

base::Result<boost::json::value> Browser::Eval(const std::string& page, const std::string& body,
                                               Millis timeout) {
  return Call({{"op", "eval"}, {"page", page}, {"body", body}}, timeout);
}

// Evaluates at least once, even with a zero timeout. A failed evaluation counts as not yet true,
// as does a truthy value that is not a boolean, such as 1. The deadline is checked only between
// attempts.
bool Browser::WaitTrue(const std::string& page, const std::string& body, Millis timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    auto v = Eval(page, body);
    if (v && v->is_bool() && v->as_bool()) return true;
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(50ms);
  }
}

namespace {
// Drops the reply's value for operations where only success matters.
base::Status done(base::Result<boost::json::value> r) {
  if (!r) return r.error();
  return base::Ok();
}
}  // namespace

base::Status Browser::Click(const std::string& page, const std::string& selector) {
  return done(Call({{"op", "click"}, {"page", page}, {"selector", selector}}));
}

base::Status Browser::Type(const std::string& page, const std::string& selector,
                           const std::string& text) {
  boost::json::object req{{"op", "type"}, {"page", page}, {"text", text}};
  // An empty selector is left out of the request, not sent as an empty string.
  if (!selector.empty()) req["selector"] = selector;
  return done(Call(std::move(req)));
}

base::Status Browser::Key(const std::string& page, const std::string& key) {
  return done(Call({{"op", "key"}, {"page", page}, {"key", key}}));
}

base::Status Browser::Mouse(const std::string& page, const std::string& action, double x, double y,
                            const std::string& button) {
  return done(Call({{"op", "mouse"},
                    {"page", page},
                    {"action", action},
                    {"x", x},
                    {"y", y},
                    {"button", button}}));
}

base::Result<Pixels> ToPixels(const boost::json::value& v) {
  if (!v.is_object()) return base::Err("browser: not a picture");
  const auto& o = v.as_object();
  Pixels p;
  base::JSONFields f(o);
  f.Int("w", p.w);
  f.Int("h", p.h);
  std::string b64;
  f.Str("rgba", b64);
  auto bytes = base::Base64Decode(b64);
  // Four bytes per pixel without row padding: a 640×400 picture must decode to exactly 1,024,000
  // bytes. Callers index rgba by w and h, relying on this.
  if (!bytes || bytes->size() != static_cast<std::size_t>(p.w) * p.h * 4)
    return base::Err("browser: bad picture");
  p.rgba = std::move(*bytes);
  return p;
}

base::Result<Pixels> Browser::Screenshot(const std::string& page) {
  auto v = Call({{"op", "screenshot"}, {"page", page}});
  if (!v) return v.error();
  return ToPixels(*v);
}

base::Status Browser::Downloads(const std::string& page, const std::string& dir) {
  return done(Call({{"op", "downloads"}, {"page", page}, {"dir", dir}}));
}

// Rereads the driver's whole stderr file on each call; the destructor deletes that file.
std::string Browser::Log() const {
  std::ifstream in(logPath_);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

}  // namespace tovi::web::testing
