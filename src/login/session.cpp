// The token endpoint, the account query and the access-token refresh of a Session.
#include <algorithm>
#include <cctype>
#include <optional>

#include "base/json.h"
#include "login/internal.h"
#include "login/process.h"

namespace tovi::login {
namespace json = boost::json;

namespace {

bool equalFold(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           // The size check comes first, so the three-iterator std::equal cannot read past b. The
           // cast matters for bytes above 0x7F, which are negative where char is signed and then
           // undefined input for std::tolower.
           return std::tolower(static_cast<unsigned char>(x)) ==
                  std::tolower(static_cast<unsigned char>(y));
         });
}

// Cuts the server's number to the range ±kMaxTokenLifetime before it is converted and added to a
// clock reading. A negative number stays negative and puts the expiry in the past.
base::Duration lifetime(std::int64_t seconds) {
  const std::int64_t max =
      std::chrono::duration_cast<std::chrono::seconds>(kMaxTokenLifetime).count();
  return std::chrono::seconds(std::clamp<std::int64_t>(seconds, -max, max));
}

base::Result<tokenResp> decodeToken(std::string_view body) {
  auto v = base::ParseJSON(body);
  if (!v) return badAnswer("token", "ответ не JSON");
  tokenResp t;
  // A JSON null decodes to an empty tokenResp, which postToken then reports as an empty answer.
  if (v->is_null()) return t;
  if (!v->is_object()) return badAnswer("token", "ответ не JSON-объект");
  auto o = pickMembers(v->get_object(), {"access_token", "refresh_token", "expires_in", "error"});
  base::JSONFields f(o);
  f.Str("access_token", t.Access);
  f.Str("refresh_token", t.Refresh);
  f.Int("expires_in", t.Expires);
  f.Str("error", t.Error);
  if (!f.ok()) return badAnswer("token", "поле «" + f.firstBad() + "» неверного типа");
  return t;
}

}  // namespace

// Each match is stored under the spelling in keys, so callers can look members up by exact name.
// When several members match, the later one wins: {"Email":"a","email":"b"} leaves email = "b".
json::object pickMembers(const json::object& o, std::initializer_list<std::string_view> keys) {
  json::object out;
  for (const auto& m : o) {
    for (auto k : keys) {
      if (equalFold(m.key(), k)) out[k] = m.value();
    }
  }
  return out;
}

base::Error badAnswer(std::string_view step, std::string_view why) {
  return base::Err(std::string(step) + ": " + std::string(why));
}

std::shared_ptr<const Env> makeEnv(const Options& opts) {
  // The same clock dates the tokens and goes to HttpClient, so an injected one drives both expiry
  // and request timeouts.
  base::Clock& clock = opts.clock ? *opts.clock : base::SystemClock();
  return std::make_shared<const Env>(Env{
      .clock = clock,
      .keychain = opts.keychain ? opts.keychain : SystemKeychain(),
      .openBrowser = opts.openBrowser ? opts.openBrowser : BrowserOpener(&openBrowser),
      .http = HttpClient(clock, opts.requestLimit),
      .loginLimit = opts.loginLimit,
      .refreshMargin = opts.refreshMargin,
  });
}

base::Result<tokenResp> postToken(const Env& env, std::stop_token st, std::string_view base,
                                  Form form) {
  HttpRequest req{
      .method = "POST",
      .url = std::string(base) + std::string(kTokenPath),
      .headers = {{"Content-Type", "application/x-www-form-urlencoded"}},
      .body = EncodeForm(std::move(form)),
  };
  auto res = env.http.Do(req, st);
  if (!res.ok()) return std::move(res).error();
  // The status does not matter: the body says whether a token was issued.
  auto t = decodeToken(res->body);
  if (!t.ok()) return t;
  // An error outweighs a token in the same body: access_token "a" with error "slow_down" fails as
  // "token: slow_down".
  if (t->Error.empty() && !t->Access.empty()) return t;
  return base::Err("token: " + (t->Error.empty() ? std::string("пустой ответ") : t->Error));
}

base::Result<std::shared_ptr<Session>> newSession(std::shared_ptr<const Env> env,
                                                  std::stop_token st, std::string_view base,
                                                  const tokenResp& answer) {
  std::shared_ptr<Session> s(new Session(std::move(env), std::string(base), answer));
  if (auto me = s->fetchMe(st); !me.ok()) return std::move(me).error();
  return s;
}

// One refresh in progress; the callers that arrive meanwhile wait for its outcome.
struct Session::Flight {
  bool done = false;
  std::optional<base::Result<std::string>> result;
};

Session::Session(std::shared_ptr<const Env> env, std::string base, const tokenResp& answer)
    : env_(std::move(env)), base_(std::move(base)) {
  takeLocked(answer);
}

Session::~Session() = default;

// Outside the constructor, mu_ must be held: AccessToken reads these fields under it and must not
// see a new token with an old expiry.
void Session::takeLocked(const tokenResp& answer) {
  access_ = answer.Access;
  accessExp_ = env_->clock.Now() + lifetime(answer.Expires);
  refresh_ = answer.Refresh;
}

base::Status Session::fetchMe(std::stop_token st) {
  std::string token;
  {
    // The token is copied so that the request below runs without the lock.
    std::lock_guard lk(mu_);
    token = access_;
  }
  HttpRequest req{.url = base_ + std::string(kMePath),
                  .headers = {{"Authorization", "Bearer " + token}}};
  auto res = env_->http.Do(req, st);
  if (!res.ok()) return std::move(res).error();
  if (res->status != 200) return base::Err("/api/me: статус " + std::to_string(res->status));
  auto v = base::ParseJSON(res->body);
  if (!v) return badAnswer("/api/me", "ответ не JSON");
  if (v->is_null()) return base::Ok();
  if (!v->is_object()) return badAnswer("/api/me", "ответ не JSON-объект");
  auto o = pickMembers(v->get_object(), {"email", "team", "role"});
  base::JSONFields f(o);
  std::string email, team, role;
  f.Str("email", email);
  f.Str("team", team);
  f.Str("role", role);
  if (!f.ok()) return badAnswer("/api/me", "поле «" + f.firstBad() + "» неверного типа");
  // Assigned after all three have passed the type check, so a bad field leaves the account
  // unchanged.
  Email = std::move(email);
  Team = std::move(team);
  Role = std::move(role);
  return base::Ok();
}

// Serves the token from memory while more than refreshMargin is left: with a lifetime of 3600 s
// and a margin of 60 s, for the first 3540 s. After that the first caller does the refresh, and
// callers who find flight_ set wait for it.
base::Result<std::string> Session::AccessToken(std::stop_token st) {
  std::unique_lock lk(mu_);
  for (;;) {
    if (env_->clock.Now() < accessExp_ - env_->refreshMargin) return access_;
    if (!flight_) break;
    // Keeps the Flight alive after the refreshing caller has reset flight_.
    auto f = flight_;
    // False means this caller was stopped before the flight ended; the refresh itself goes on.
    if (!refreshed_.wait(lk, st, [&] { return f->done; })) return Canceled();
    // The outcome is taken without another look at the expiry: a token that lives shorter than the
    // margin would fail that test and send each waiter into a refresh of its own.
    const auto& r = *f->result;
    // A refresh given up by its own caller's cancellation is no answer for this caller, whose
    // token still stands: it tries again.
    if (r.ok() || r.error().code != std::errc::operation_canceled) return r;
  }
  auto f = std::make_shared<Flight>();
  // Published before the lock is released, so later callers wait instead of sending the same
  // refresh token again.
  flight_ = f;
  std::string refresh = refresh_;
  lk.unlock();

  auto answer =
      postToken(*env_, st, base_, {{"grant_type", "refresh_token"}, {"refresh_token", refresh}});
  // Stored before the flight ends, so that two refreshes never write the keychain out of order.
  if (answer.ok()) storeRefresh(answer->Refresh);

  lk.lock();
  if (answer.ok()) {
    takeLocked(*answer);
    f->result.emplace(access_);
  } else {
    // The old tokens stay in place after a failure, and with flight_ cleared below the next call
    // tries again.
    f->result.emplace(answer.error());
  }
  f->done = true;
  flight_.reset();
  auto result = *f->result;
  lk.unlock();
  refreshed_.notify_all();
  return result;
}

// Takes its own mutex rather than mu_, so a slow keychain does not hold up callers whose token is
// still good.
void Session::storeRefresh(std::string_view token) {
  std::lock_guard lk(keychainMu_);
  if (loggedOut_) return;
  (void)env_->keychain->Set(token);  // a failure costs only the silent sign-in of the next start
}

void Session::Logout() {
  std::lock_guard lk(keychainMu_);
  // Set under the lock that storeRefresh takes: a write made before this point is deleted below,
  // and a later one is skipped.
  loggedOut_ = true;
  (void)env_->keychain->Delete();
}

}  // namespace tovi::login
