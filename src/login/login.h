// Account sign-in through the system browser (authorization code with PKCE and a loopback
// redirect), the refresh token kept in the keychain, and the cloud directory calls of a
// signed-in account: the team's address book and the reports of finished sessions.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "base/clock.h"
#include "base/result.h"
#include "login/constants.h"
#include "login/http_client.h"
#include "login/keychain.h"

namespace tovi::login {

// One address-book entry.
struct Computer {
  std::string ConnID;  // the host ID a viewer connects to
  std::string Name;
  std::string Group;
  bool Online = false;
  bool operator==(const Computer&) const = default;
};

// One finished incoming session, as reported to the cloud. Times are whole Unix seconds.
struct SessionReport {
  std::string Peer;
  std::int64_t Started = 0;
  std::int64_t Ended = 0;
  bool Control = false;  // rights granted at the end; each left out of the JSON when false
  bool Clipboard = false;
  bool Files = false;
  bool Relayed = false;  // the link last ran through a TURN relay
  std::string Reason;    // left out when empty
};

// Compact JSON of a report, members in field order.
std::string Marshal(const SessionReport& r);

using BrowserOpener = std::function<base::Status(const std::string& url)>;

// What Login and Restore use besides the network. The defaults are the real ones; tests put
// in a fake clock, keychain or browser and short limits.
struct Options {
  base::Clock* clock = nullptr;        // SystemClock() when null; must outlive the session
  std::shared_ptr<Keychain> keychain;  // SystemKeychain() when null
  BrowserOpener openBrowser;           // the system browser when empty
  base::Duration requestLimit = kRequestLimit;
  base::Duration loginLimit = kLoginLimit;
  base::Duration refreshMargin = kRefreshMargin;
};

struct Env;
struct tokenResp;

// Session: one signed-in account. Shared by the tasks that use it (the address book, the
// session reports); every method may be called from any thread. Calls block on the network
// and must not run on the UI thread. The stop token of each call cancels it.
class Session {
 public:
  ~Session();
  Session(const Session&) = delete;
  Session& operator=(const Session&) = delete;

  // The account, from /api/me. Set before the session is handed out; never changed after.
  std::string Email;
  std::string Team;
  std::string Role;

  // A valid access token: the current one while it is more than the refresh margin from its
  // expiry, else a fresh one from the token endpoint (the new refresh token is stored in the
  // keychain). Concurrent calls share one refresh. A failed refresh leaves the session as it
  // was and returns the error.
  base::Result<std::string> AccessToken(std::stop_token st);

  // Forgets the stored sign-in (deletes the keychain item). A refresh that completes later
  // does not store its token again. The caller then drops the session.
  void Logout();

  // The team's address book. An answer without "computers" is an empty list.
  base::Result<std::vector<Computer>> ListComputers(std::stop_token st);
  // Adds this computer to the address book; only status 200 is success.
  base::Status AddComputer(std::stop_token st, std::string_view deviceKey, std::string_view connID,
                           std::string_view name, std::string_view group);
  // Reports one finished session; only status 200 is success.
  base::Status ReportSession(std::stop_token st, const SessionReport& report);

  // The cloud service's base URL.
  const std::string& base() const { return base_; }

 private:
  friend base::Result<std::shared_ptr<Session>> newSession(std::shared_ptr<const Env> env,
                                                           std::stop_token st,
                                                           std::string_view base,
                                                           const tokenResp& answer);
  struct Flight;

  Session(std::shared_ptr<const Env> env, std::string base, const tokenResp& answer);
  base::Status fetchMe(std::stop_token st);
  void takeLocked(const tokenResp& answer);
  void storeRefresh(std::string_view token);
  // Sends one directory request with a valid access token; `body` is JSON when not empty.
  base::Result<HttpResponse> call(std::stop_token st, const char* method, std::string_view path,
                                  std::string body, bool readBody);

  const std::shared_ptr<const Env> env_;
  const std::string base_;

  std::mutex mu_;  // guards the token fields and flight_
  std::condition_variable_any refreshed_;
  std::string access_;
  base::TimePoint accessExp_;
  std::string refresh_;
  std::shared_ptr<Flight> flight_;  // the refresh in progress, if any

  std::mutex keychainMu_;  // orders the refreshes' keychain writes with Logout
  bool loggedOut_ = false;
};

// The cloud service's base URL for a signalling URL: "ws" becomes "http", "wss" "https"
// (other schemes stay), then "://" and the host with its port; path, query and fragment are
// dropped. Empty when the URL cannot be parsed.
std::string BaseFromSignal(std::string_view signalURL);

// Signs in through the system browser and waits for its redirect to the loopback listener, at
// most the login limit (180 s). The listener is closed when Login returns. On success the
// refresh token is in the keychain.
base::Result<std::shared_ptr<Session>> Login(std::stop_token st, std::string_view base,
                                             const Options& opts = {});

// Signs in silently with the stored refresh token. A refused or failed refresh deletes the
// stored token. "нет сохранённого входа" when there is none.
base::Result<std::shared_ptr<Session>> Restore(std::stop_token st, std::string_view base,
                                               const Options& opts = {});

}  // namespace tovi::login
