// The pages as the rendezvous server serves them: routes, content types, the security and
// caching headers, and that every file a page or script refers to is there.
#include "web/web.h"

#include <gtest/gtest.h>

#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <regex>
#include <set>

#include "signal/testing/test_server.h"
#include "web/assets.h"

namespace tovi::web {
namespace {

namespace net = boost::asio;
namespace beast = boost::beast;
namespace http = boost::beast::http;
using tcp = net::ip::tcp;
using signal::testing::TestServer;

// Header names are stored in lower case, so header() must be asked in lower case too. A header the
// server did not send reads as "", just like one sent empty.
struct Reply {
  unsigned status = 0;
  std::map<std::string, std::string> headers;  // names in lower case
  std::string body;
  std::string header(const std::string& name) const {
    auto it = headers.find(name);
    return it == headers.end() ? "" : it->second;
  }
};

// Sends one blocking HTTP/1.1 request over a connection of its own and returns the whole answer.
// No error_code is passed to connect, write or read, so a failure throws and ends the test.
Reply fetch(const TestServer& s, const std::string& target, http::verb verb = http::verb::get,
            const std::map<std::string, std::string>& extra = {}) {
  net::io_context ioc;
  tcp::socket sock(ioc);
  sock.connect({net::ip::make_address("127.0.0.1"), static_cast<unsigned short>(s.port())});
  http::request<http::string_body> req{verb, target, 11};
  req.set(http::field::host, s.hostPort());
  for (const auto& [k, v] : extra)
    req.set(k, v);
  // Sets Content-Length from the body; the POST cases have an empty body and so announce a length
  // of 0.
  req.prepare_payload();
  http::write(sock, req);
  beast::flat_buffer b;
  http::response_parser<http::string_body> p;
  // An answer to HEAD may state the length of a body that is never sent. Without skip the parser
  // would go on waiting for those bytes.
  p.skip(verb == http::verb::head);
  http::read(sock, b, p);
  Reply r{p.get().result_int(), {}, p.get().body()};
  for (const auto& f : p.get()) {
    std::string name(f.name_string());
    // The unsigned char cast matters: std::tolower is undefined for negative values other than
    // EOF, which a plain char can hold.
    for (auto& c : name)
      c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    // If a header is repeated, the last value wins.
    r.headers[name] = std::string(f.value());
  }
  return r;
}

class Pages : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!Available()) GTEST_SKIP() << "built without the pages (TOVI_WEB_PAGES=OFF)";
  }
  // Built with the fixture, so the server exists before SetUp decides whether to skip. In a build
  // without pages Install returns without adding a route.
  TestServer server{{.Extra = Install}};
};

// Returns capture group 1 of each match, in text order, so `re` needs a group; without one each
// entry would be an empty string.
std::vector<std::string> matches(const std::string& text, const std::regex& re) {
  std::vector<std::string> out;
  for (std::sregex_iterator it(text.begin(), text.end(), re), end; it != end; ++it)
    out.push_back((*it)[1]);
  return out;
}

TEST_F(Pages, ServedWithTheirTypesAndAStrictPolicy) {
  struct Case {
    std::string path, type, script;
  };
  for (const Case& c : {Case{"/", "text/html; charset=utf-8", "viewer"},
                        Case{"/share", "text/html; charset=utf-8", "share"}}) {
    SCOPED_TRACE(c.path);
    auto r = fetch(server, c.path);
    EXPECT_EQ(r.status, 200u);
    EXPECT_EQ(r.header("content-type"), c.type);
    EXPECT_EQ(r.header("cache-control"), "no-cache");
    EXPECT_EQ(r.header("x-content-type-options"), "nosniff");
    const std::string csp = r.header("content-security-policy");
    EXPECT_NE(csp.find("default-src 'none'"), std::string::npos) << csp;
    // The closing semicolon is part of the check: it proves that no further source follows in
    // script-src.
    EXPECT_NE(csp.find("script-src 'self' 'wasm-unsafe-eval';"), std::string::npos) << csp;
    EXPECT_EQ(csp.find("unsafe-inline"), std::string::npos) << csp;
    // The quotes keep this from hitting the allowed 'wasm-unsafe-eval', where unsafe-eval is
    // preceded by a hyphen and not by a quote.
    EXPECT_EQ(csp.find("'unsafe-eval'"), std::string::npos) << csp;
    // The page's script by its hashed name; no inline script or handler anywhere.
    EXPECT_TRUE(
        std::regex_search(r.body, std::regex("<script type=\"module\" src=\"/assets/" + c.script +
                                             R"(\.[0-9a-f]{16}\.js"></script>)")))
        << r.body;
    // The lookahead rejects a script tag that has a src attribute before its closing bracket, so
    // what is left to match is inline script.
    EXPECT_TRUE(matches(r.body, std::regex(R"(<script(?![^>]*\ssrc=)([^>]*)>)")).empty());
    // Searches the whole body, not just tags: " onclick=" is caught, but so would be visible text
    // such as " one =".
    EXPECT_FALSE(std::regex_search(r.body, std::regex(R"(\son[a-z]+\s*=)", std::regex::icase)));
  }
}

// Walks from both pages through every reference (/assets/... in pages, './x.js' in scripts
// and styles) and fetches each: nothing is missing, each has its type and is immutable.
TEST_F(Pages, EveryReferencedFileIsServedByItsHashedName) {
  std::set<std::string> seen;
  std::vector<std::string> todo;
  for (const std::string page : {"/", "/share"})
    for (auto& ref : matches(fetch(server, page).body, std::regex(R"re("(/assets/[^"]+)")re")))
      todo.push_back(ref);
  // Captures the name after "./" in either kind of quotes; the walk puts "/assets/" in front of it
  // to get the path to fetch.
  const std::regex relative(R"re(['"]\./([^'"]+)['"])re");
  const std::regex hashed(R"(^/assets/[a-z0-9-]+\.[0-9a-f]{16}\.(js|css|svg)$)");
  while (!todo.empty()) {
    std::string path = todo.back();
    todo.pop_back();
    // A file can be referenced from several places, and modules may import each other; skipping
    // known paths makes the walk end.
    if (!seen.insert(path).second) continue;
    SCOPED_TRACE(path);
    EXPECT_TRUE(std::regex_match(path, hashed));
    auto r = fetch(server, path);
    // Fatal, unlike the checks around it: the body of a failed answer has no references to follow.
    ASSERT_EQ(r.status, 200u);
    EXPECT_EQ(r.header("cache-control"), "public, max-age=31536000, immutable");
    EXPECT_FALSE(r.header("etag").empty());
    const std::string type = r.header("content-type");
    if (path.ends_with(".js")) {
      EXPECT_EQ(type, "text/javascript; charset=utf-8");
      for (auto& ref : matches(r.body, relative))
        todo.push_back("/assets/" + ref);
    } else if (path.ends_with(".css")) {
      EXPECT_EQ(type, "text/css; charset=utf-8");
    } else {
      EXPECT_EQ(type, "image/svg+xml");
    }
  }
  // The pages' own modules, both workers and the Argon2id code are among them.
  for (const char* name :
       {"proto", "conn", "paint-worker", "capture-worker", "challenge-worker", "argon2", "host"}) {
    EXPECT_TRUE(std::any_of(seen.begin(), seen.end(), [&](const std::string& p) {
      return p.starts_with(std::string("/assets/") + name + ".");
    })) << name;
  }
  // Nothing is served that no page needs.
  std::size_t assets = 0;
  // Adds 1 for an immutable asset and 0 otherwise, which leaves out the two pages, served as
  // no-cache.
  for (const Asset& a : Assets())
    assets += a.immutable;
  // Each path in `seen` was checked above to be served as immutable, so equal counts mean that the
  // walk reached all such assets.
  EXPECT_EQ(seen.size(), assets);
}

TEST_F(Pages, RevalidationMethodsAndUnknownPaths) {
  auto page = fetch(server, "/");
  const std::string etag = page.header("etag");
  ASSERT_FALSE(etag.empty());
  struct Case {
    std::string path;
    http::verb verb;
    std::map<std::string, std::string> headers;
    unsigned status;
    std::string body;
  };
  // The second row sends a list with a weak tag: the server splits at the comma, trims the space
  // and drops W/ before comparing, so it still answers 304. Paths are looked up whole, which is
  // why "/share/" and the name without a hash are 404, while a query does not change the page
  // found.
  const Case cases[] = {
      {"/", http::verb::get, {{"If-None-Match", etag}}, 304, ""},
      {"/", http::verb::get, {{"If-None-Match", "\"other\", W/" + etag}}, 304, ""},
      {"/", http::verb::get, {{"If-None-Match", "\"other\""}}, 200, page.body},
      {"/?id=123456789", http::verb::get, {}, 200, page.body},
      {"/", http::verb::head, {}, 200, ""},
      {"/", http::verb::post, {}, 405, "405 method not allowed\n"},
      {"/index.html", http::verb::get, {}, 404, "404 page not found\n"},
      {"/share/", http::verb::get, {}, 404, "404 page not found\n"},
      {"/assets/viewer.js", http::verb::get, {}, 404, "404 page not found\n"},
      {"/assets/", http::verb::get, {}, 404, "404 page not found\n"},
      // The server's own routes are untouched.
      {"/healthz", http::verb::get, {}, 200, "ok"},
      {"/ws", http::verb::get, {}, 400, "Bad Request\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path + " " + std::string(http::to_string(c.verb)));
    auto r = fetch(server, c.path, c.verb, c.headers);
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(r.body, c.body);
  }
  // The table compares only status and body, so the Allow header of the 405 is checked here.
  EXPECT_EQ(fetch(server, "/", http::verb::post).header("allow"), "GET, HEAD");
}

// Uses no fixture, so it also runs in a build without pages. Install is never passed to this
// server, hence "/" has no handler from the pages.
TEST(PagesOff, TheServerKeepsOnlyItsOwnRoutes) {
  TestServer plain;
  EXPECT_EQ(fetch(plain, "/").status, 404u);
  EXPECT_EQ(fetch(plain, "/share").status, 404u);
  EXPECT_EQ(fetch(plain, "/healthz").body, "ok");
}

}  // namespace
}  // namespace tovi::web
