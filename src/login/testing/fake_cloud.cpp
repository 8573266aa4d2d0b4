/*
 * Answers login and API requests over real HTTP from within the test process. Each request enters
 * through serve, which records it, wakes the waiting tests and passes it to a replaced handler or
 * to Serve, where the path picks the built-in answer. Codes and tokens are numbered from one
 * shared counter, and a grant replaces the refresh token while earlier access tokens stay valid.
 * Tests and server callbacks share this state under mu_; methods ending in Locked expect the
 * caller to hold it.
 */
#include "login/testing/fake_cloud.h"

#include <boost/json.hpp>

#include <cstdlib>
#include <stdexcept>

#include "login/form.h"
#include "pkce/pkce.h"

namespace tovi::login::testing {

FakeCloud::FakeCloud() {
  // Port 0 lets the system pick a free port, so several clouds can run side by side. The address
  // is therefore read after listening has begun.
  auto s = HttpServer::Listen(
      "127.0.0.1", 0,
      [this](const ServerRequest& req, HttpServer::Reply reply) { serve(req, std::move(reply)); });
  if (!s.ok()) throw std::runtime_error("fake cloud: " + s.error().text);
  server_ = std::move(*s);
  base_ = "http://" + server_->Address();
}

FakeCloud::~FakeCloud() {
  // The server's handler uses this object, so the server is closed before any member is destroyed.
  server_->Close();
}

ServerResponse FakeCloud::JSON(int status, std::string body) {
  return ServerResponse{
      .status = status, .headers = {{"Content-Type", "application/json"}}, .body = std::move(body)};
}

void FakeCloud::SetMeBody(std::string body) {
  std::lock_guard lk(mu_);
  meBody_ = std::move(body);
}

void FakeCloud::SetExpiresIn(std::int64_t seconds) {
  std::lock_guard lk(mu_);
  expiresIn_ = seconds;
}

// Takes the place of the token accepted so far, which is refused from then on.
void FakeCloud::SeedRefresh(std::string token) {
  std::lock_guard lk(mu_);
  refresh_ = std::move(token);
}

void FakeCloud::SetAuthorizeError(std::string error) {
  std::lock_guard lk(mu_);
  authorizeError_ = std::move(error);
}

void FakeCloud::SetComputersBody(std::string body) {
  std::lock_guard lk(mu_);
  computersBody_ = std::move(body);
}

void FakeCloud::SetPostStatus(std::string path, int status) {
  std::lock_guard lk(mu_);
  postStatus_[std::move(path)] = status;
}

void FakeCloud::Handle(std::string path, HttpServer::Handler handler) {
  std::lock_guard lk(mu_);
  handlers_[std::move(path)] = std::move(handler);
}

std::string FakeCloud::LastAccess() {
  std::lock_guard lk(mu_);
  return lastAccess_;
}

std::string FakeCloud::LastRefresh() {
  std::lock_guard lk(mu_);
  return refresh_;
}

// Returns a copy, so the caller can read it without the lock while new requests come in.
std::vector<ServerRequest> FakeCloud::Requests(std::string_view path) {
  std::lock_guard lk(mu_);
  auto it = seen_.find(path);
  return it == seen_.end() ? std::vector<ServerRequest>{} : it->second;
}

int FakeCloud::Count(std::string_view path) {
  return static_cast<int>(Requests(path).size());
}

bool FakeCloud::WaitForCount(std::string_view path, int n, std::chrono::milliseconds timeout) {
  std::unique_lock lk(mu_);
  // The condition is checked before the first wait, so requests that have already arrived count.
  // The result is false when the time runs out.
  return cv_.wait_for(lk, timeout, [&] {
    auto it = seen_.find(path);
    return it != seen_.end() && static_cast<int>(it->second.size()) >= n;
  });
}

void FakeCloud::serve(const ServerRequest& req, HttpServer::Reply reply) {
  HttpServer::Handler custom;
  {
    std::lock_guard lk(mu_);
    // Recorded before it is answered, so tests can also wait for a request whose handler never
    // replies.
    seen_[req.Path()].push_back(req);
    // The handler is copied out and run after the lock is released: it may call Serve, which locks
    // mu_ itself, and a std::mutex cannot be locked twice by one thread.
    if (auto it = handlers_.find(req.Path()); it != handlers_.end()) custom = it->second;
  }
  cv_.notify_all();
  if (custom) return custom(req, std::move(reply));
  reply(Serve(req), nullptr);
}

ServerResponse FakeCloud::Serve(const ServerRequest& req) {
  const std::string path = req.Path();
  if (path == "/authorize") return authorize(req);
  if (path == "/token") return token(req);
  if (path.starts_with("/api/")) return api(req);
  return JSON(404, R"({"error":"not_found"})");
}

ServerResponse FakeCloud::authorize(const ServerRequest& req) {
  const Form q = ParseQuery(req.Query());
  const std::string redirect = FormValue(q, "redirect_uri");
  std::lock_guard lk(mu_);
  Form back;
  // The error redirect issues no code. Both redirects return the client's state, by which it can
  // match the answer to its request.
  if (!authorizeError_.empty()) {
    back = {{"error", authorizeError_}, {"state", FormValue(q, "state")}};
  } else {
    std::string code = "code-" + std::to_string(++serial_);
    // The code is tied to the challenge and redirect address of this request; token compares both
    // when the code is exchanged.
    codes_[code] = {FormValue(q, "code_challenge"), redirect};
    back = {{"code", code}, {"state", FormValue(q, "state")}};
  }
  return ServerResponse{.status = 302,
                        .headers = {{"Location", redirect + "?" + EncodeForm(back)}}};
}

// Starting from serial_ 0, the first grant gives "access-1" and "refresh-1". After an
// authorization that took "code-1", it would give "access-2" and "refresh-2".
ServerResponse FakeCloud::issueLocked() {
  ++serial_;
  lastAccess_ = "access-" + std::to_string(serial_);
  refresh_ = "refresh-" + std::to_string(serial_);
  access_.insert(lastAccess_);
  boost::json::object o;
  o["access_token"] = lastAccess_;
  o["refresh_token"] = refresh_;
  o["expires_in"] = expiresIn_;
  o["token_type"] = "Bearer";
  return JSON(200, boost::json::serialize(o));
}

ServerResponse FakeCloud::token(const ServerRequest& req) {
  const Form f = ParseQuery(req.body);
  const std::string grant = FormValue(f, "grant_type");
  std::lock_guard lk(mu_);
  if (grant == "authorization_code") {
    auto it = codes_.find(FormValue(f, "code"));
    if (it == codes_.end()) return JSON(400, R"({"error":"invalid_grant"})");
    // Copied, not referenced, because the entry is erased on the next line. Erasing comes before
    // the checks, so a wrong verifier uses up the code too.
    auto [challenge, redirect] = it->second;
    codes_.erase(it);  // a code is good once
    if (pkce::Challenge(FormValue(f, "code_verifier")) != challenge ||
        FormValue(f, "redirect_uri") != redirect)
      return JSON(400, R"({"error":"invalid_grant"})");
    return issueLocked();
  }
  if (grant == "refresh_token") {
    // Before a token has been seeded or issued refresh_ is empty, and even a request with an empty
    // refresh_token is refused.
    if (refresh_.empty() || FormValue(f, "refresh_token") != refresh_) {
      return JSON(400, R"({"error":"invalid_grant"})");
    }
    return issueLocked();
  }
  return JSON(400, R"({"error":"unsupported_grant_type"})");
}

bool FakeCloud::authorizedLocked(const ServerRequest& req) {
  const std::string auth = req.Header("Authorization");
  // 7 is the length of "Bearer ", so the rest is the token looked up among those issued.
  return auth.starts_with("Bearer ") && access_.count(auth.substr(7)) > 0;
}

ServerResponse FakeCloud::api(const ServerRequest& req) {
  const std::string path = req.Path();
  std::lock_guard lk(mu_);
  // Checked ahead of the path, so an unknown /api/ path gives 401 without a token and 404 with
  // one.
  if (!authorizedLocked(req)) return JSON(401, R"({"error":"unauthorized"})");
  if (path == "/api/me" && req.method == "GET") return JSON(200, meBody_);
  if (path == "/api/computers" && req.method == "GET") return JSON(200, computersBody_);
  if ((path == "/api/computers" || path == "/api/sessions") && req.method == "POST") {
    // Paths without a status set by SetPostStatus answer 200.
    auto it = postStatus_.find(path);
    return JSON(it == postStatus_.end() ? 200 : it->second, "{}");
  }
  return JSON(404, R"({"error":"not_found"})");
}

}  // namespace tovi::login::testing
