// One facts call on a process whose argument area is 64 MiB of its own
// untouched memory (NULs, each an empty argument). Beside the time per call,
// the counters give the answer's size, the peak resident size of a call and
// what stays resident after the answers were released, both above the
// resident size before the first call.
#include "../../platform/fundamel.h"
#include "../../platform/tests/argument_area.h"

#include <benchmark/benchmark.h>

#include <fstream>
#include <string>

namespace {

// A line of /proc/self/status ("VmRSS:", "VmHWM:"), in bytes.
double status_bytes(const std::string& key) {
  std::ifstream status("/proc/self/status");
  for (std::string line; std::getline(status, line);)
    if (line.compare(0, key.size(), key) == 0) return std::stod(line.substr(key.size())) * 1024;
  return 0;
}

void FactsOfAWideArgumentArea(benchmark::State& state) {
  const fundamel_test::WideArguments wide(std::size_t{64} << 20);
  if (wide.pid <= 0 || wide.error != 0) {
    state.SkipWithError("no argument area can be moved here");
    return;
  }
  // Before the first call, so that what the calls keep shows in every run.
  static const double before = status_bytes("VmRSS:");
  // Writing 5 resets the peak to the present resident size.
  std::ofstream("/proc/self/clear_refs") << "5";
  std::size_t length = 0;
  for (auto _ : state) {
    std::uint8_t* answer = nullptr;
    if (fundamel_process_facts(&wide.pid, 1, &answer, &length) != 1) {
      state.SkipWithError(fundamel_error());
      return;
    }
    fundamel_processes_release(answer, length);
  }
  state.counters["answer_bytes"] = static_cast<double>(length);
  state.counters["peak_growth_bytes"] = status_bytes("VmHWM:") - before;
  state.counters["kept_bytes"] = status_bytes("VmRSS:") - before;
}

BENCHMARK(FactsOfAWideArgumentArea)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3)->Repetitions(3);

}  // namespace

BENCHMARK_MAIN();
