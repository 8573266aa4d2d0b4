// The account calls over loopback: the access-token fast path (alone and under contention),
// one cloud directory call, and a whole browser sign-in against the fake cloud service.
#include <benchmark/benchmark.h>

#include <thread>

#include "login/http_client.h"
#include "login/login.h"
#include "login/testing/fake_cloud.h"
#include "login/testing/memory_keychain.h"

namespace {
using namespace tovi;
using login::testing::FakeCloud;
using login::testing::MemoryKeychain;

// Puts the same refresh token in the fake cloud and in the keychain, so that Restore finds a
// stored sign-in the cloud knows. Gives null if Restore fails.
std::shared_ptr<login::Session> restored(FakeCloud& cloud) {
  cloud.SeedRefresh("r0");
  auto s = login::Restore({}, cloud.Base(), {.keychain = std::make_shared<MemoryKeychain>("r0")});
  return s.ok() ? *s : nullptr;
}

FakeCloud* sharedCloud() {
  static FakeCloud cloud;
  return &cloud;
}

void BM_AccessTokenFresh(benchmark::State& state) {
  static std::shared_ptr<login::Session> s;
  // Thread 0 alone fills the shared session. The benchmark library holds the threads at the start
  // of the loop until all have arrived, so the others read s only after it is set.
  if (state.thread_index() == 0) s = restored(*sharedCloud());
  for (auto _ : state)
    benchmark::DoNotOptimize(s->AccessToken({}));
}
BENCHMARK(BM_AccessTokenFresh)->ThreadRange(1, 8)->UseRealTime();

void BM_ListComputers(benchmark::State& state) {
  auto s = restored(*sharedCloud());
  sharedCloud()->SetComputersBody(
      R"({"computers":[{"conn_id":"123456789","name":"Office","group":"HQ","online":true}]})");
  for (auto _ : state) {
    auto list = s->ListComputers({});
    if (!list.ok()) state.SkipWithError(std::string(list.err()).c_str());
  }
}
BENCHMARK(BM_ListComputers)->UseRealTime()->Unit(benchmark::kMicrosecond);

void BM_BrowserSignIn(benchmark::State& state) {
  FakeCloud cloud;
  login::HttpClient browser(base::SystemClock(), std::chrono::seconds(10));
  auto keychain = std::make_shared<MemoryKeychain>();
  for (auto _ : state) {
    // Declared inside the loop so that its destructor joins the fetch before the next pass; the
    // thread therefore never outlives browser, and the join counts in the measured time.
    std::jthread tab;
    login::Options o{.keychain = keychain, .openBrowser = [&](const std::string& url) {
                       // The fetch gets its own thread so that openBrowser can return to Login
                       // without waiting for it; url is copied because the thread may still run
                       // after the callback's argument is gone.
                       tab = std::jthread([&browser, url] { (void)browser.Do({.url = url}, {}); });
                       return base::Ok();
                     }};
    auto s = login::Login({}, cloud.Base(), o);
    if (!s.ok()) state.SkipWithError(std::string(s.err()).c_str());
  }
}
BENCHMARK(BM_BrowserSignIn)->UseRealTime()->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
