#include "login/http_client.h"

#include <curl/curl.h>

#include <atomic>
#include <cctype>
#include <chrono>
#include <cstdio>
#include <memory>
#include <mutex>

#include "login/constants.h"

namespace tovi::login {
namespace {

constexpr char kUserAgent[] = "Tovi";
// curl_multi_poll wakes at least this often even when nothing happens; the stop token and
// the time limit wake it at once through curl_multi_wakeup, so this only bounds a lost wakeup.
constexpr int kPollMillis = 5000;

void globalInit() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

// What the stop callback and the limit timer share with the transfer loop. They may fire on
// other threads at any moment, also while the transfer is being torn down.
struct Wake {
  std::mutex mu;
  CURLM* multi = nullptr;  // null once the transfer has ended
  std::atomic<bool> canceled{false};
  std::atomic<bool> timedOut{false};

  void Poke() {
    std::lock_guard lk(mu);
    if (multi) curl_multi_wakeup(multi);
  }
  bool Abort() const { return canceled || timedOut; }
};

struct Transfer {
  Wake* wake = nullptr;
  bool readBody = true;
  std::string body;
  bool tooLarge = false;
  // Header parsing, for ending a body-less request as soon as the final headers are in.
  int status = 0;
  Headers headers;
  bool sawLocation = false;
  bool headersDone = false;
};

bool startsWithFold(std::string_view s, std::string_view prefix) {
  if (s.size() < prefix.size()) return false;
  for (std::size_t i = 0; i < prefix.size(); ++i) {
    if (std::tolower(static_cast<unsigned char>(s[i])) != prefix[i]) return false;
  }
  return true;
}

bool isRedirect(int status) {
  return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

std::size_t onHeader(char* data, std::size_t size, std::size_t n, void* user) {
  auto* t = static_cast<Transfer*>(user);
  const std::size_t len = size * n;
  std::string_view line(data, len);
  if (line.starts_with("HTTP/")) {
    // "HTTP/1.1 200 OK": a new answer starts (after a 1xx or a followed redirect).
    t->sawLocation = false;
    t->status = 0;
    t->headers.clear();
    auto sp = line.find(' ');
    if (sp != std::string_view::npos) {
      for (std::size_t i = sp + 1;
           i < line.size() && std::isdigit(static_cast<unsigned char>(line[i])); ++i)
        t->status = t->status * 10 + (line[i] - '0');
    }
  } else if (line == "\r\n" || line == "\n") {
    const bool interim = t->status < 200 || (isRedirect(t->status) && t->sawLocation);
    if (!interim && !t->readBody) {
      // The caller wants the status only: end the transfer here, before any body byte.
      t->headersDone = true;
      return 0;
    }
  } else if (auto colon = line.find(':'); colon != std::string_view::npos) {
    if (startsWithFold(line, "location:")) t->sawLocation = true;
    auto value = line.substr(colon + 1);
    while (!value.empty() && (value.front() == ' ' || value.front() == '\t'))
      value.remove_prefix(1);
    while (!value.empty() && std::isspace(static_cast<unsigned char>(value.back())))
      value.remove_suffix(1);
    t->headers.emplace_back(std::string(line.substr(0, colon)), std::string(value));
  }
  return len;
}

std::size_t onBody(char* data, std::size_t size, std::size_t n, void* user) {
  auto* t = static_cast<Transfer*>(user);
  const std::size_t len = size * n;
  if (!t->readBody) return len;  // a body the caller does not want is dropped
  if (t->body.size() + len > kMaxAnswerBytes) {
    t->tooLarge = true;
    return CURL_WRITEFUNC_ERROR;
  }
  t->body.append(data, len);
  return len;
}

int onProgress(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
  return static_cast<Transfer*>(user)->wake->Abort() ? 1 : 0;
}

std::string limitText(base::Duration d) {
  using namespace std::chrono;
  auto ms = duration_cast<milliseconds>(d).count();
  if (ms % 1000 == 0) return std::to_string(ms / 1000) + "s";
  return std::to_string(ms) + "ms";
}

struct EasyDeleter {
  void operator()(CURL* h) const { curl_easy_cleanup(h); }
};
struct MultiDeleter {
  void operator()(CURLM* m) const { curl_multi_cleanup(m); }
};
struct SlistDeleter {
  void operator()(curl_slist* l) const { curl_slist_free_all(l); }
};

}  // namespace

base::Error Canceled() {
  return base::Err("context canceled", std::make_error_code(std::errc::operation_canceled));
}

HttpClient::HttpClient(base::Clock& clock, base::Duration limit) : clock_(clock), limit_(limit) {
  globalInit();
}

base::Result<HttpResponse> HttpClient::Do(const HttpRequest& req, std::stop_token st) const {
  const std::string what = req.method + " " + req.url + ": ";
  auto fail = [&](std::string cause, std::error_code code = {}) {
    return base::Err(what + cause, code);
  };
  if (st.stop_requested()) return Canceled().Wrap(what);

  std::unique_ptr<CURL, EasyDeleter> easy(curl_easy_init());
  std::unique_ptr<CURLM, MultiDeleter> multi(curl_multi_init());
  if (!easy || !multi) return fail("cannot start the HTTP client");

  auto wake = std::make_shared<Wake>();
  Transfer t{.wake = wake.get(), .readBody = req.readBody};
  char errbuf[CURL_ERROR_SIZE] = {};

  std::unique_ptr<curl_slist, SlistDeleter> headers;
  auto addHeader = [&](const std::string& line) {
    headers.reset(curl_slist_append(headers.release(), line.c_str()));
  };
  for (const auto& [k, v] : req.headers)
    addHeader(k + ": " + v);
  addHeader("Expect:");  // no 100-continue round trip for the small bodies sent here

  CURL* h = easy.get();
  curl_easy_setopt(h, CURLOPT_URL, req.url.c_str());
  curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
  // Requests go straight to the service: a proxy from the environment never sees the tokens.
  curl_easy_setopt(h, CURLOPT_PROXY, "");
  curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(h, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, 1L);
  curl_easy_setopt(h, CURLOPT_MAXREDIRS, kMaxRedirects);
  curl_easy_setopt(h, CURLOPT_ACCEPT_ENCODING, "");
  curl_easy_setopt(h, CURLOPT_USERAGENT, kUserAgent);
  curl_easy_setopt(h, CURLOPT_ERRORBUFFER, errbuf);
  curl_easy_setopt(h, CURLOPT_HTTPHEADER, headers.get());
  curl_easy_setopt(h, CURLOPT_HEADERFUNCTION, &onHeader);
  curl_easy_setopt(h, CURLOPT_HEADERDATA, &t);
  curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, &onBody);
  curl_easy_setopt(h, CURLOPT_WRITEDATA, &t);
  curl_easy_setopt(h, CURLOPT_NOPROGRESS, 0L);
  curl_easy_setopt(h, CURLOPT_XFERINFOFUNCTION, &onProgress);
  curl_easy_setopt(h, CURLOPT_XFERINFODATA, &t);
  // The clock's timer below enforces the limit; libcurl's own timer is a backstop in real time.
  curl_easy_setopt(
      h, CURLOPT_TIMEOUT_MS,
      static_cast<long>(std::chrono::duration_cast<std::chrono::milliseconds>(limit_).count()));
  if (req.method == "GET") {
    curl_easy_setopt(h, CURLOPT_HTTPGET, 1L);
  } else {
    if (req.method != "POST") curl_easy_setopt(h, CURLOPT_CUSTOMREQUEST, req.method.c_str());
    curl_easy_setopt(h, CURLOPT_POSTFIELDS, req.body.data());
    curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(req.body.size()));
  }

  if (curl_multi_add_handle(multi.get(), h) != CURLM_OK) return fail("cannot start the request");
  {
    std::lock_guard lk(wake->mu);
    wake->multi = multi.get();
  }
  auto timer = clock_.AfterFunc(limit_, [wake] {
    wake->timedOut = true;
    wake->Poke();
  });
  std::stop_callback onStop(st, [wake] {
    wake->canceled = true;
    wake->Poke();
  });

  CURLcode rc = CURLE_OK;
  bool done = false;
  while (!wake->Abort()) {
    int running = 0;
    if (CURLMcode mc = curl_multi_perform(multi.get(), &running); mc != CURLM_OK) {
      rc = CURLE_FAILED_INIT;
      std::snprintf(errbuf, sizeof errbuf, "%s", curl_multi_strerror(mc));
      done = true;
      break;
    }
    int left = 0;
    while (CURLMsg* m = curl_multi_info_read(multi.get(), &left)) {
      if (m->msg == CURLMSG_DONE) {
        rc = m->data.result;
        done = true;
      }
    }
    if (done) break;
    curl_multi_poll(multi.get(), nullptr, 0, kPollMillis, nullptr);
  }
  {
    std::lock_guard lk(wake->mu);
    wake->multi = nullptr;
  }
  timer->Stop();
  curl_multi_remove_handle(multi.get(), h);

  if (wake->canceled) return Canceled().Wrap(what);
  if (wake->timedOut || rc == CURLE_OPERATION_TIMEDOUT) {
    return fail("timed out after " + limitText(limit_), std::make_error_code(std::errc::timed_out));
  }
  if (t.tooLarge) return fail("answer larger than " + std::to_string(kMaxAnswerBytes) + " bytes");
  if (rc != CURLE_OK && !(rc == CURLE_WRITE_ERROR && t.headersDone)) {
    return fail(errbuf[0] ? std::string(errbuf) : std::string(curl_easy_strerror(rc)));
  }
  long status = 0;
  curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &status);
  return HttpResponse{.status = static_cast<int>(status),
                      .headers = std::move(t.headers),
                      .body = std::move(t.body)};
}

}  // namespace tovi::login
