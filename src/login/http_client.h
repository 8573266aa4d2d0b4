// HttpClient: the cloud calls' HTTP client over libcurl. One overall time limit per request
// (connecting, sending and reading together) measured on the injected clock, cancellation from
// the caller's stop token, the system's trusted roots, and no proxy.
#pragma once

#include <stop_token>
#include <string>

#include "base/clock.h"
#include "base/result.h"
#include "login/http_server.h"

namespace tovi::login {

struct HttpRequest {
  std::string method = "GET";
  std::string url;
  Headers headers;
  std::string body;
  // False: the answer ends with its headers and its body is never read, so a service that
  // stalls after the status line cannot hold the caller.
  bool readBody = true;
};

struct HttpResponse {
  int status = 0;
  Headers headers;  // of the final answer
  std::string body;
};

class HttpClient {
 public:
  // `clock` must outlive the client.
  HttpClient(base::Clock& clock, base::Duration limit);

  // Sends `req` and waits for its answer, any status. Fails on a transport error, when `st` is
  // stopped (code operation_canceled), when the limit passes (code timed_out) or when the answer
  // is larger than kMaxAnswerBytes. Error texts start with the method and the URL.
  base::Result<HttpResponse> Do(const HttpRequest& req, std::stop_token st) const;

 private:
  base::Clock& clock_;
  base::Duration limit_;
};

// The error a cancelled call returns.
base::Error Canceled();

}  // namespace tovi::login
