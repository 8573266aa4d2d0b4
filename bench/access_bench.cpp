// The password derivation runs on a viewer's connect path and in the settings dialog: its
// time and peak memory, and how libargon2's threads over the four lanes change the time.
#include <argon2.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <benchmark/benchmark.h>

#include "access/access.h"
#include "access/constants.h"

namespace {
using namespace tovi;

const base::Bytes kSalt(access::kSaltBytes, 0x5A);

void BM_Verifier(benchmark::State& state) {
  for (auto _ : state) {
    auto v = access::Verifier("correct horse battery staple", kSalt);
    benchmark::DoNotOptimize(v);
  }
}
BENCHMARK(BM_Verifier)->Unit(benchmark::kMillisecond)->MeasureProcessCPUTime()->UseRealTime();

// The same derivation with a chosen number of threads; the lanes (and so the result) stay.
void BM_Argon2Threads(benchmark::State& state) {
  const std::string pw = "correct horse battery staple";
  base::Bytes out(access::kVerifierBytes);
  for (auto _ : state) {
    argon2_context ctx{};
    ctx.out = out.data();
    ctx.outlen = static_cast<uint32_t>(out.size());
    ctx.pwd = reinterpret_cast<uint8_t*>(const_cast<char*>(pw.data()));
    ctx.pwdlen = static_cast<uint32_t>(pw.size());
    ctx.salt = const_cast<uint8_t*>(kSalt.data());
    ctx.saltlen = static_cast<uint32_t>(kSalt.size());
    ctx.t_cost = access::kArgonPasses;
    ctx.m_cost = access::kArgonMemoryKiB;
    ctx.lanes = access::kArgonLanes;
    ctx.threads = static_cast<uint32_t>(state.range(0));
    ctx.version = ARGON2_VERSION_13;
    if (argon2_ctx(&ctx, Argon2_id) != ARGON2_OK) state.SkipWithError("argon2 failed");
    benchmark::DoNotOptimize(out.data());
  }
}
BENCHMARK(BM_Argon2Threads)
    ->Arg(1)
    ->Arg(2)
    ->Arg(4)
    ->Unit(benchmark::kMillisecond)
    ->MeasureProcessCPUTime()
    ->UseRealTime();

// Peak resident memory of a fresh process that derives once, against one that does not.
long childPeakKiB(bool derive) {
  const pid_t pid = ::fork();
  if (pid == 0) {
    if (derive && !access::Verifier("pw", kSalt).ok()) ::_exit(1);
    ::_exit(0);
  }
  int status = 0;
  struct rusage ru {};
  if (::wait4(pid, &status, 0, &ru) != pid || !WIFEXITED(status) || WEXITSTATUS(status) != 0) {
    return -1;
  }
  return ru.ru_maxrss;
}

void BM_VerifierPeakMemory(benchmark::State& state) {
  long base = 0, peak = 0;
  for (auto _ : state) {
    base = childPeakKiB(false);
    peak = childPeakKiB(true);
  }
  state.counters["baseline_MiB"] = static_cast<double>(base) / 1024;
  state.counters["peak_MiB"] = static_cast<double>(peak) / 1024;
  state.counters["extra_MiB"] = static_cast<double>(peak - base) / 1024;
}
BENCHMARK(BM_VerifierPeakMemory)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
