// FakeCloud: the cloud service on 127.0.0.1 for tests. "/authorize" redirects to the given
// redirect_uri with a code (or an error), "/token" issues rotating tokens for the
// authorization_code and refresh_token grants and checks the PKCE verifier, "/api/me",
// "/api/computers" and "/api/sessions" answer holders of an issued access token. Any path's
// handler can be replaced; every request is recorded.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "login/http_server.h"

namespace tovi::login::testing {

class FakeCloud {
 public:
  FakeCloud();
  ~FakeCloud();

  // "http://127.0.0.1:<port>".
  const std::string& Base() const { return base_; }

  // The account /api/me describes, as a raw JSON body.
  void SetMeBody(std::string body);
  // expires_in of every issued token.
  void SetExpiresIn(std::int64_t seconds);
  // A refresh token the service accepts from now on (as if issued earlier).
  void SeedRefresh(std::string token);
  // "/authorize" redirects with error=`error` instead of a code.
  void SetAuthorizeError(std::string error);
  // The body of GET /api/computers and the status of the POSTs to `path`.
  void SetComputersBody(std::string body);
  void SetPostStatus(std::string path, int status);

  // The built-in answer to `req`, for a replaced handler that answers late or only sometimes.
  ServerResponse Serve(const ServerRequest& req);

  // Replaces the handler of `path`; the request is still recorded.
  void Handle(std::string path, HttpServer::Handler handler);

  // The newest tokens issued.
  std::string LastAccess();
  std::string LastRefresh();

  // Requests seen at `path`, oldest first.
  std::vector<ServerRequest> Requests(std::string_view path);
  int Count(std::string_view path);
  // Waits (in real time) until `path` has seen at least `n` requests.
  bool WaitForCount(std::string_view path, int n,
                    std::chrono::milliseconds timeout = std::chrono::seconds(10));

  // A JSON answer.
  static ServerResponse JSON(int status, std::string body);

 private:
  void serve(const ServerRequest& req, HttpServer::Reply reply);
  ServerResponse authorize(const ServerRequest& req);
  ServerResponse token(const ServerRequest& req);
  ServerResponse api(const ServerRequest& req);
  bool authorizedLocked(const ServerRequest& req);
  ServerResponse issueLocked();

  std::mutex mu_;
  std::condition_variable cv_;
  std::map<std::string, HttpServer::Handler> handlers_;
  std::map<std::string, std::vector<ServerRequest>, std::less<>> seen_;
  std::string meBody_ = R"({"email":"anna@example.org","team":"Acme","role":"admin"})";
  std::string computersBody_ = R"({"computers":[]})";
  std::map<std::string, int> postStatus_;
  std::int64_t expiresIn_ = 3600;
  std::string authorizeError_;
  // Issued codes: code -> (challenge, redirect_uri).
  std::map<std::string, std::pair<std::string, std::string>> codes_;
  std::string refresh_;  // the one refresh token accepted; rotates with every grant
  std::set<std::string> access_;
  std::string lastAccess_;
  int serial_ = 0;

  std::unique_ptr<HttpServer> server_;
  std::string base_;
};

}  // namespace tovi::login::testing
