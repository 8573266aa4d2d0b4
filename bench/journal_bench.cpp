// The journal window lists the newest 500 sessions on the UI thread: List(500) over a
// journal of 10,000 sessions, with a full listing and an append for scale.
#include <stdlib.h>

#include <benchmark/benchmark.h>
#include <filesystem>

#include "journal/journal.h"

namespace {
using namespace tovi;
using namespace std::chrono_literals;
namespace fs = std::filesystem;

class JournalFile {
 public:
  explicit JournalFile(int lines) {
    std::string tmpl = (fs::temp_directory_path() / "tovi-bench-XXXXXX").string();
    // mkdtemp overwrites the six X's in place, so it needs the writable tmpl; dir_ keeps a copy of
    // the finished path.
    dir_ = ::mkdtemp(tmpl.data());
    store_ = std::make_unique<journal::Store>(dir_ / "sessions.jsonl");
    const auto t0 = std::chrono::system_clock::now() - std::chrono::hours(24 * 365);
    for (int i = 0; i < lines; ++i) {
      // Starts lie 37 minutes apart, counted from a year ago: entry 9,999 begins 369,963 minutes
      // in, about 257 days, so a journal of 10,000 sessions lies wholly in the past and in time
      // order.
      const auto start = t0 + std::chrono::minutes(i * 37);
      // The four flags repeat with periods 2, 3, 5 and 7, so their mix recurs only after 210
      // entries; one entry in four ends with the lost-connection reason.
      journal::Entry e{.Peer = "Иван Петров " + std::to_string(i % 97),
                       .Start = journal::Time::Local(start + 123456789ns),
                       .End = journal::Time::Local(start + 725s + 987654321ns),
                       .Control = i % 2 == 0,
                       .Clipboard = i % 3 == 0,
                       .Files = i % 5 == 0,
                       .Relayed = i % 7 == 0,
                       .Reason = i % 4 ? "завершена пользователем" : "связь потеряна"};
      // A journal short of entries would falsify the listing figures, so a failed append ends the
      // whole program.
      if (!store_->Append(e).ok()) std::abort();
    }
  }
  ~JournalFile() { fs::remove_all(dir_); }
  journal::Store& store() { return *store_; }
  std::uintmax_t bytes() const { return fs::file_size(store_->path()); }

 private:
  fs::path dir_;
  std::unique_ptr<journal::Store> store_;
};

void BM_List(benchmark::State& state) {
  JournalFile file(10'000);
  const int limit = static_cast<int>(state.range(0));
  for (auto _ : state) {
    auto list = file.store().List(limit);
    if (!list.ok()) state.SkipWithError("list failed");
    benchmark::DoNotOptimize(list);
  }
  state.counters["file_KiB"] = static_cast<double>(file.bytes()) / 1024;
}
BENCHMARK(BM_List)->Arg(500)->Arg(0)->Unit(benchmark::kMillisecond);

void BM_Append(benchmark::State& state) {
  JournalFile file(0);
  // Built once before timing starts, so the loop measures Append alone, on a journal that grows
  // with each pass.
  journal::Entry e{.Peer = "Иван",
                   .Start = journal::Time::Local(std::chrono::system_clock::now()),
                   .End = journal::Time::Local(std::chrono::system_clock::now() + 725s),
                   .Control = true,
                   .Reason = "завершена пользователем"};
  for (auto _ : state) {
    if (!file.store().Append(e).ok()) state.SkipWithError("append failed");
  }
}
BENCHMARK(BM_Append)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
