// The cloud directory: the team's address book and the reports of finished sessions.
#include "base/json.h"
#include "login/internal.h"

namespace tovi::login {
namespace json = boost::json;

namespace {

// Absent and null data mean an empty list: null, {} and {"computers":null} succeed with no
// computers. Data of the wrong type fails the whole answer, so a caller never gets part of a list.
base::Result<std::vector<Computer>> decodeComputers(std::string_view body) {
  constexpr std::string_view kStep = "/api/computers";
  auto v = base::ParseJSON(body);
  if (!v) return badAnswer(kStep, "ответ не JSON");
  std::vector<Computer> out;
  if (v->is_null()) return out;
  if (!v->is_object()) return badAnswer(kStep, "ответ не JSON-объект");
  // Member names match without regard to case, so "Computers" is found here too, and unknown
  // members are ignored.
  auto top = pickMembers(v->get_object(), {"computers"});
  base::JSONFields f(top);
  const json::array* list = f.Array("computers");
  // Must come before the null check below: a null list alone does not tell a wrong type from a
  // missing member.
  if (!f.ok()) return badAnswer(kStep, "поле «computers» неверного типа");
  if (!list) return out;
  for (const auto& e : *list) {
    // A null element stays in the list as a Computer with default fields, while a number such as 7
    // is an error.
    Computer c;
    if (e.is_object()) {
      auto o = pickMembers(e.get_object(), {"conn_id", "name", "group", "online"});
      base::JSONFields cf(o);
      cf.Str("conn_id", c.ConnID);
      cf.Str("name", c.Name);
      cf.Str("group", c.Group);
      cf.Bool("online", c.Online);
      if (!cf.ok()) return badAnswer(kStep, "поле «" + cf.firstBad() + "» неверного типа");
    } else if (!e.is_null()) {
      return badAnswer(kStep, "элемент «computers» не JSON-объект");
    }
    out.push_back(std::move(c));
  }
  return out;
}

}  // namespace

// Boost.JSON keeps insertion order, so the order of these calls is the order of the text sent.
// Peer and both times are written even when empty or zero; the flags and the reason appear only
// when set.
std::string Marshal(const SessionReport& r) {
  json::object o;
  o.emplace("peer", r.Peer);
  o.emplace("started", r.Started);
  o.emplace("ended", r.Ended);
  if (r.Control) o.emplace("control", true);
  if (r.Clipboard) o.emplace("clipboard", true);
  if (r.Files) o.emplace("files", true);
  if (r.Relayed) o.emplace("relayed", true);
  if (!r.Reason.empty()) o.emplace("reason", r.Reason);
  return json::serialize(o);
}

// Gets the token first, which may refresh it, and returns that error without sending the request.
// The status is left for the callers to judge.
base::Result<HttpResponse> Session::call(std::stop_token st, const char* method,
                                         std::string_view path, std::string body, bool readBody) {
  auto token = AccessToken(st);
  if (!token.ok()) return std::move(token).error();
  HttpRequest req{.method = method,
                  .url = base_ + std::string(path),
                  .headers = {{"Authorization", "Bearer " + *token}},
                  .body = std::move(body),
                  .readBody = readBody};
  if (!req.body.empty()) req.headers.emplace_back("Content-Type", "application/json");
  return env_->http.Do(req, st);
}

base::Result<std::vector<Computer>> Session::ListComputers(std::stop_token st) {
  // The only call here that reads the body. The two POST calls pass false, so the client ends the
  // transfer once the final headers are in.
  auto res = call(st, "GET", kComputersPath, {}, true);
  if (!res.ok()) return std::move(res).error();
  // Checked before decoding, so an error page is reported by its status and not as bad JSON. Other
  // 2xx codes count as failures too.
  if (res->status != 200) return base::Err("/api/computers: статус " + std::to_string(res->status));
  return decodeComputers(res->body);
}

base::Status Session::AddComputer(std::stop_token st, std::string_view deviceKey,
                                  std::string_view connID, std::string_view name,
                                  std::string_view group) {
  // Keys go in alphabetically, not in parameter order; the tests compare the exact text.
  json::object o;
  o.emplace("conn_id", connID);
  o.emplace("device_key", deviceKey);
  o.emplace("group", group);
  o.emplace("name", name);
  auto res = call(st, "POST", kComputersPath, json::serialize(o), false);
  if (!res.ok()) return std::move(res).error();
  if (res->status != 200) {
    return base::Err("добавление компьютера: статус " + std::to_string(res->status));
  }
  return base::Ok();
}

base::Status Session::ReportSession(std::stop_token st, const SessionReport& report) {
  auto res = call(st, "POST", kSessionsPath, Marshal(report), false);
  if (!res.ok()) return std::move(res).error();
  if (res->status != 200) return base::Err("репорт сессии: статус " + std::to_string(res->status));
  return base::Ok();
}

}  // namespace tovi::login
