// Signing in: the browser flow with its loopback redirect listener, and the silent sign-in
// with the stored refresh token.
#include "login/login.h"

#include <cctype>
#include <condition_variable>
#include <mutex>
#include <optional>

#include "login/http_server.h"
#include "login/internal.h"
#include "pkce/pkce.h"

namespace tovi::login {
namespace {

constexpr char kPageHead[] =
    "<!doctype html><meta charset=\"utf-8\"><title>Tovi</title><body "
    "style=\"font-family:system-ui;text-align:center;padding:60px\"><h2>Tovi</h2><p>";
constexpr char kPageTail[] = "</p></body>";

// The first thing the redirect delivers, a code or an error; later deliveries are dropped so
// that repeated visits of the redirect never block the listener.
class Outcome {
 public:
  void Deliver(base::Result<std::string> r) {
    {
      std::lock_guard lk(mu_);
      if (first_) return;
      first_.emplace(std::move(r));
    }
    cv_.notify_all();
  }

  // Waits for the delivery, `limit` on `clock` or the stop of `st`, whichever comes first.
  static base::Result<std::string> Wait(const std::shared_ptr<Outcome>& self, base::Clock& clock,
                                        base::Duration limit, std::stop_token st) {
    auto timer = clock.AfterFunc(limit, [self] {
      {
        std::lock_guard lk(self->mu_);
        self->timedOut_ = true;
      }
      self->cv_.notify_all();
    });
    std::unique_lock lk(self->mu_);
    if (!self->cv_.wait(lk, st, [&] { return self->first_ || self->timedOut_; })) return Canceled();
    if (self->first_) return *self->first_;
    return base::Err("истекло время ожидания входа");
  }

 private:
  std::mutex mu_;
  std::condition_variable_any cv_;
  std::optional<base::Result<std::string>> first_;
  bool timedOut_ = false;
};

// Every request that reaches the loopback listener, whatever its path.
void onCallback(const ServerRequest& req, const HttpServer::Reply& reply, const std::string& state,
                const std::shared_ptr<Outcome>& outcome) {
  const Form q = ParseQuery(req.Query());
  std::string message;
  std::optional<base::Result<std::string>> result;
  if (FormValue(q, "state") != state) {
    message = "Ошибка: несовпадение state.";
    result.emplace(base::Err("несовпадение state"));
  } else if (auto error = FormValue(q, "error"); !error.empty()) {
    message = "Вход отменён.";
    result.emplace(base::Err("вход отклонён: " + error));
  } else {
    message = "Готово. Можно вернуться в приложение и закрыть эту вкладку.";
    result.emplace(FormValue(q, "code"));
  }
  ServerResponse res{.status = 200,
                     .headers = {{"Content-Type", "text/html; charset=utf-8"}},
                     .body = kPageHead + message + kPageTail};
  // Delivered once the page is out, so that Login, which closes the listener when it returns,
  // cannot cut the browser off mid-page.
  reply(std::move(res), [outcome, r = std::move(*result)] { outcome->Deliver(r); });
}

bool isSchemeChar(char c, bool first) {
  auto u = static_cast<unsigned char>(c);
  return std::isalpha(u) || (!first && (std::isdigit(u) || c == '+' || c == '-' || c == '.'));
}

bool isHex(char c) {
  return std::isxdigit(static_cast<unsigned char>(c)) != 0;
}

// A host with an optional port: a name or IPv4 address, or an IPv6 address in brackets.
bool validHostPort(std::string_view hp) {
  std::string_view port;
  if (hp.starts_with('[')) {
    auto close = hp.find(']');
    if (close == std::string_view::npos) return false;
    for (char c : hp.substr(1, close - 1)) {
      if (!isHex(c) && c != ':' && c != '.' && c != '%') return false;
    }
    auto rest = hp.substr(close + 1);
    if (!rest.empty() && !rest.starts_with(':')) return false;
    port = rest.empty() ? rest : rest.substr(1);
  } else {
    auto colon = hp.rfind(':');
    auto host = hp.substr(0, colon);
    if (colon != std::string_view::npos) port = hp.substr(colon + 1);
    for (char c : host) {
      auto u = static_cast<unsigned char>(c);
      if (!std::isalnum(u) &&
          std::string_view("-._~!$&'()*+,;=%").find(c) == std::string_view::npos)
        return false;
    }
  }
  for (char c : port) {
    if (!std::isdigit(static_cast<unsigned char>(c))) return false;
  }
  return true;
}

}  // namespace

std::string BaseFromSignal(std::string_view url) {
  for (std::size_t i = 0; i < url.size(); ++i) {
    auto c = static_cast<unsigned char>(url[i]);
    if (c <= 0x20 || c == 0x7f) return {};
    if (c == '%' && (i + 2 >= url.size() || !isHex(url[i + 1]) || !isHex(url[i + 2]))) return {};
  }
  auto colon = url.find(':');
  if (colon == std::string_view::npos || colon == 0) return {};
  std::string scheme;
  for (std::size_t i = 0; i < colon; ++i) {
    if (!isSchemeChar(url[i], i == 0)) return {};
    scheme += static_cast<char>(std::tolower(static_cast<unsigned char>(url[i])));
  }
  auto rest = url.substr(colon + 1);
  if (!rest.starts_with("//")) return {};
  auto authority = rest.substr(2, rest.find_first_of("/?#", 2) - 2);
  if (auto at = authority.rfind('@'); at != std::string_view::npos) {
    authority = authority.substr(at + 1);
  }
  if (!validHostPort(authority)) return {};
  if (scheme == "ws")
    scheme = "http";
  else if (scheme == "wss")
    scheme = "https";
  return scheme + "://" + std::string(authority);
}

base::Result<std::shared_ptr<Session>> Login(std::stop_token st, std::string_view base,
                                             const Options& opts) {
  auto env = makeEnv(opts);
  auto pk = pkce::Generate();
  if (!pk.ok()) return std::move(pk).error();
  auto state = pkce::RandomText();
  if (!state.ok()) return std::move(state).error();

  auto outcome = std::make_shared<Outcome>();
  auto server = HttpServer::Listen(
      kLoopbackHost, 0,
      [outcome, state = *state](const ServerRequest& req, HttpServer::Reply reply) {
        onCallback(req, reply, state, outcome);
      });
  if (!server.ok()) return server.error().Wrap("loopback: ");
  // The listener closes when `server` goes, on every return below.
  const std::string redirect = "http://" + (*server)->Address() + std::string(kRedirectPath);

  const std::string authURL = std::string(base) + std::string(kAuthorizePath) + "?" +
                              EncodeForm({{"client_id", std::string(kClientID)},
                                          {"code_challenge", pk->challenge},
                                          {"code_challenge_method", std::string(kChallengeMethod)},
                                          {"redirect_uri", redirect},
                                          {"response_type", std::string(kResponseType)},
                                          {"state", *state}});
  if (auto s = env->openBrowser(authURL); !s.ok()) {
    return s.error().Wrap("не удалось открыть браузер: ");
  }

  auto code = Outcome::Wait(outcome, env->clock, env->loginLimit, st);
  if (!code.ok()) return std::move(code).error();

  auto answer = postToken(*env, st, base,
                          {{"code", *code},
                           {"code_verifier", pk->verifier},
                           {"grant_type", "authorization_code"},
                           {"redirect_uri", redirect}});
  if (!answer.ok()) return std::move(answer).error();
  (void)env->keychain->Set(answer->Refresh);  // without it only the next silent sign-in is lost
  return newSession(env, st, base, *answer);
}

base::Result<std::shared_ptr<Session>> Restore(std::stop_token st, std::string_view base,
                                               const Options& opts) {
  auto env = makeEnv(opts);
  auto stored = env->keychain->Get();
  if (!stored.ok() || stored->empty()) return base::Err("нет сохранённого входа");

  auto answer =
      postToken(*env, st, base, {{"grant_type", "refresh_token"}, {"refresh_token", *stored}});
  if (!answer.ok()) {
    // A token the service refused, or could not be asked about, is not tried again at the
    // next start. Only the caller's own cancellation keeps it.
    if (answer.error().code != std::errc::operation_canceled) (void)env->keychain->Delete();
    return std::move(answer).error();
  }
  (void)env->keychain->Set(answer->Refresh);
  return newSession(env, st, base, *answer);
}

}  // namespace tovi::login
