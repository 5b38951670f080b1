// What the team cap costs a call: the count of the threads that can be
// started (started, all at once, then joined), at the thread counts a call
// asks for; and a nested guard, which only keeps the outer cap.
#include <benchmark/benchmark.h>

#include <omp.h>

#include "openmp_team.h"

namespace {

void BM_OutermostGuard(benchmark::State &state) {
  const int saved = omp_get_max_threads();
  omp_set_num_threads(int(state.range(0)));
  for (auto _ : state) {
    const quindor::OpenMpTeam team;
    benchmark::DoNotOptimize(team.size());
  }
  omp_set_num_threads(saved);
}
BENCHMARK(BM_OutermostGuard)->Arg(2)->Arg(8)->Arg(15)->Unit(benchmark::kMicrosecond);

void BM_NestedGuard(benchmark::State &state) {
  const quindor::OpenMpTeam outer;
  for (auto _ : state) {
    const quindor::OpenMpTeam team;
    benchmark::DoNotOptimize(team.size());
  }
}
BENCHMARK(BM_NestedGuard)->Unit(benchmark::kMicrosecond);

}  // namespace
BENCHMARK_MAIN();
