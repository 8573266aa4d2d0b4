// The flow's inner steps, shared by the package's files and its tests.
#pragma once

#include <boost/json.hpp>

#include <initializer_list>
#include <memory>
#include <stop_token>
#include <string>
#include <string_view>

#include "base/clock.h"
#include "base/result.h"
#include "login/form.h"
#include "login/http_client.h"
#include "login/keychain.h"
#include "login/login.h"

namespace tovi::login {

// What every step of one sign-in and its session use, fixed when Login or Restore starts.
struct Env {
  base::Clock& clock;
  std::shared_ptr<Keychain> keychain;
  BrowserOpener openBrowser;
  HttpClient http;
  base::Duration loginLimit;
  base::Duration refreshMargin;
};

std::shared_ptr<const Env> makeEnv(const Options& opts);

// The token endpoint's answer.
struct tokenResp {
  std::string Access;        // access_token
  std::string Refresh;       // refresh_token
  std::int64_t Expires = 0;  // expires_in, seconds
  std::string Error;         // error
};

// POSTs `form` to base + "/token" and decodes the answer whatever its status. Fails on a
// transport error, an answer that is not a token record, or one without an access token:
// "token: " and the answer's error, or "пустой ответ".
base::Result<tokenResp> postToken(const Env& env, std::stop_token st, std::string_view base,
                                  Form form);

// A session from a token answer, with its account read from /api/me; fails when that fails.
base::Result<std::shared_ptr<Session>> newSession(std::shared_ptr<const Env> env,
                                                  std::stop_token st, std::string_view base,
                                                  const tokenResp& answer);

// The members of `o` whose names match one of `keys` in any letter case, under the key's
// spelling; of several matches the last wins.
boost::json::object pickMembers(const boost::json::object& o,
                                std::initializer_list<std::string_view> keys);

// "<step>: ответ не JSON" and kin: the text of an answer that cannot be decoded.
base::Error badAnswer(std::string_view step, std::string_view why);

}  // namespace tovi::login
