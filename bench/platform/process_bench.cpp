// One process table of every process and one usage measurement of every
// process, in-process (the "processes" counter says how many there were).
#include "../../platform/fundamel.h"

#include <benchmark/benchmark.h>

#include <vector>

namespace {

void ProcessTable(benchmark::State& state) {
  std::int32_t count = 0;
  for (auto _ : state) {
    std::uint8_t* answer = nullptr;
    std::size_t length = 0;
    count = fundamel_process_table(FUNDAMEL_PROCESSES_ALL, nullptr, 0, nullptr, &answer, &length);
    if (count < 0) {
      state.SkipWithError(fundamel_error());
      break;
    }
    fundamel_processes_release(answer, length);
  }
  state.counters["processes"] = count;
}

void UsageAll(benchmark::State& state) {
  std::vector<FundamelProcessUsage> records(8192);
  std::int32_t total = 0;
  for (auto _ : state) {
    total = execution_usage_all(records.data(), static_cast<std::int32_t>(records.size()));
    if (total < 0) {
      state.SkipWithError("the process table could not be read");
      break;
    }
  }
  state.counters["processes"] = total;
}

BENCHMARK(ProcessTable)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(UsageAll)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
