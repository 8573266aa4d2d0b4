#include "web/web.h"

#include <memory>
#include <string>
#include <unordered_map>

#include "web/assets.h"

namespace tovi::web {
namespace {

// Scripts only from this origin (no inline script anywhere), WebAssembly for the Argon2id
// of the password challenge, workers from this origin, network only to this origin (the
// signalling WebSocket; peer-to-peer traffic is not fetched), blob: for received files.
constexpr const char* kCSP =
    "default-src 'none'; script-src 'self' 'wasm-unsafe-eval'; worker-src 'self'; "
    "style-src 'self'; img-src 'self' blob: data:; connect-src 'self'; "
    "base-uri 'none'; form-action 'none'; frame-ancestors 'none'";

void setCommonHeaders(signal::HTTPResponse& res) {
  res.headers.emplace_back("Content-Security-Policy", kCSP);
  res.headers.emplace_back("X-Content-Type-Options", "nosniff");
  res.headers.emplace_back("Referrer-Policy", "no-referrer");
  res.headers.emplace_back("Cross-Origin-Opener-Policy", "same-origin");
}

void notFound(signal::HTTPResponse& res) {
  res.status = 404;
  res.contentType = "text/plain; charset=utf-8";
  res.body = "404 page not found\n";
}

// Whether an If-None-Match header names this entity tag (or "*").
bool matches(const std::string& ifNoneMatch, std::string_view etag) {
  std::string_view s = ifNoneMatch;
  while (!s.empty()) {
    auto comma = s.find(',');
    std::string_view tag = s.substr(0, comma);
    while (!tag.empty() && (tag.front() == ' ' || tag.front() == '\t'))
      tag.remove_prefix(1);
    while (!tag.empty() && (tag.back() == ' ' || tag.back() == '\t'))
      tag.remove_suffix(1);
    if (tag.starts_with("W/")) tag.remove_prefix(2);
    if (tag == "*" || tag == etag) return true;
    if (comma == std::string_view::npos) break;
    s.remove_prefix(comma + 1);
  }
  return false;
}

void serve(const Asset& a, const signal::HTTPRequest& req, signal::HTTPResponse& res) {
  setCommonHeaders(res);
  if (req.method != "GET" && req.method != "HEAD") {
    res.status = 405;
    res.contentType = "text/plain; charset=utf-8";
    res.headers.emplace_back("Allow", "GET, HEAD");
    res.body = "405 method not allowed\n";
    return;
  }
  res.headers.emplace_back("ETag", std::string(a.etag));
  // Hashed names never change their bytes; the pages themselves are revalidated every time
  // so that a new build's asset names are picked up at once.
  res.headers.emplace_back("Cache-Control",
                           a.immutable ? "public, max-age=31536000, immutable" : "no-cache");
  res.contentType = std::string(a.contentType);
  if (auto it = req.headers.find("if-none-match");
      it != req.headers.end() && matches(it->second, a.etag)) {
    res.status = 304;
    return;
  }
  res.status = 200;
  if (req.method == "GET") res.body.assign(reinterpret_cast<const char*>(a.data), a.size);
}

}  // namespace

bool Available() {
  return !Assets().empty();
}

void Install(signal::Routes& routes) {
  if (!Available()) return;
  auto byPath = std::make_shared<std::unordered_map<std::string_view, const Asset*>>();
  for (const Asset& a : Assets())
    (*byPath)[a.path] = &a;
  // "/" is the whole tree's fallback: longer patterns (the server's and other embedders')
  // win, and whatever the pages do not know is a 404 as before.
  auto handler = [byPath](const signal::HTTPRequest& req, signal::HTTPResponse& res) {
    auto it = byPath->find(req.path);
    if (it == byPath->end()) return notFound(res);
    serve(*it->second, req, res);
  };
  routes.Handle("/", handler);
}

}  // namespace tovi::web
