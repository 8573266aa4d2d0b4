// Browser: headless Chromium (the Debian package) driven by driver.js through puppeteer-core,
// for the pages' end-to-end tests and benchmarks. Each call is one JSON request to the
// driver and waits for its answer.
//
//   auto b = Browser::Start();
//   auto page = (*b)->Open("http://127.0.0.1:8080/");
//   (*b)->Type(*page, "#id", "123456789");
//   (*b)->Click(*page, "#go");
//   (*b)->WaitTrue(*page, "return mod.state.phase === 'connected'");
//
// Eval runs a function body in the page with `mod` bound to the page's own module (its
// exported state and functions). Start fails with std::errc::not_supported when node, the
// npm packages (npm ci in src/web) or chromium are missing; tests skip loudly then.
#pragma once

#include <sys/types.h>

#include <boost/json.hpp>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "base/result.h"
#include "base/strings.h"

namespace tovi::web::testing {

struct Pixels {
  int w = 0, h = 0;
  base::Bytes rgba;  // w * h * 4
  const std::uint8_t* at(int x, int y) const { return rgba.data() + (y * w + x) * 4; }
};

class Browser {
 public:
  struct Options {
    std::string webDir = TOVI_WEB_DIR;  // src/web: driver.js and node_modules
    // More Chromium switches (the safe set is always on).
    std::vector<std::string> chromiumArgs;
    std::map<std::string, std::string> env;
  };
  static base::Result<std::unique_ptr<Browser>> Start(const Options& opts);
  static base::Result<std::unique_ptr<Browser>> Start() { return Start(Options{}); }
  ~Browser();
  Browser(const Browser&) = delete;
  Browser& operator=(const Browser&) = delete;

  using Millis = std::chrono::milliseconds;
  base::Result<boost::json::value> Call(boost::json::object req, Millis timeout = Millis(60000));

  // A new tab at `url`; its handle for the other calls.
  base::Result<std::string> Open(const std::string& url, int width = 1024, int height = 700);
  base::Result<boost::json::value> Eval(const std::string& page, const std::string& body,
                                        Millis timeout = Millis(60000));
  // Polls Eval(body) until it returns true.
  bool WaitTrue(const std::string& page, const std::string& body, Millis timeout = Millis(20000));
  base::Status Click(const std::string& page, const std::string& selector);
  // Replaces the text of `selector` (when given) and types `text` as key presses.
  base::Status Type(const std::string& page, const std::string& selector, const std::string& text);
  base::Status Key(const std::string& page, const std::string& key);
  // action: move, down, up, click, wheel (x, y are the deltas then); button: left, right, middle
  base::Status Mouse(const std::string& page, const std::string& action, double x, double y,
                     const std::string& button = "left");
  // What the tab shows, as RGBA.
  base::Result<Pixels> Screenshot(const std::string& page);
  // Downloads of the tab land in `dir`.
  base::Status Downloads(const std::string& page, const std::string& dir);

  // The driver's standard error: the pages' console lines and errors.
  std::string Log() const;

 private:
  Browser() = default;
  void readLoop();

  pid_t pid_ = -1;
  FILE* in_ = nullptr;   // the driver's stdin
  FILE* out_ = nullptr;  // the driver's stdout
  std::string logPath_;
  std::thread reader_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::map<std::int64_t, boost::json::object> replies_;  // guarded by mu_
  bool ready_ = false;                                   // guarded by mu_
  bool eof_ = false;                                     // guarded by mu_
  std::int64_t nextID_ = 1;                              // guarded by mu_
};

// Decodes a Pixels' base64 rgba answer.
base::Result<Pixels> ToPixels(const boost::json::value& v);

}  // namespace tovi::web::testing
