// fundamel_group_state with 200 and 2,000 sleeping children beside what the
// machine runs already. The group asked has no member, so every process is
// read: the cost of one whole scan (the "processes" counter says how many
// were listed).
#include "../../platform/fundamel.h"

#include <benchmark/benchmark.h>

#include <dirent.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <vector>

namespace {

// Children that only sleep; killed and reaped when the set shrinks or ends.
class Sleepers {
 public:
  ~Sleepers() { resize(0); }

  void resize(std::size_t count) {
    while (pids_.size() > count) {
      ::kill(pids_.back(), SIGKILL);
      ::waitpid(pids_.back(), nullptr, 0);
      pids_.pop_back();
    }
    while (pids_.size() < count) {
      const pid_t pid = ::fork();
      if (pid < 0) {
        std::perror("fork");
        std::exit(1);
      }
      if (pid == 0) {
        for (;;) ::pause();
      }
      pids_.push_back(pid);
    }
  }

 private:
  std::vector<pid_t> pids_;
};

Sleepers sleepers;

std::size_t listed_processes() {
  std::size_t count = 0;
  DIR* proc = ::opendir("/proc");
  if (proc == nullptr) return 0;
  while (const dirent* entry = ::readdir(proc))
    if (entry->d_name[0] >= '1' && entry->d_name[0] <= '9') ++count;
  ::closedir(proc);
  return count;
}

// A group id that names no process: a child that has been reaped.
pid_t vanished_group() {
  const pid_t pid = ::fork();
  if (pid == 0) ::_exit(0);
  ::waitpid(pid, nullptr, 0);
  return pid;
}

void GroupStateScan(benchmark::State& state) {
  sleepers.resize(static_cast<std::size_t>(state.range(0)));
  const pid_t group = vanished_group();
  for (auto _ : state) {
    const int answer = fundamel_group_state(group, group, 0);
    if (answer != 0) state.SkipWithError("the vanished group has a member");
    benchmark::DoNotOptimize(answer);
  }
  state.counters["processes"] = static_cast<double>(listed_processes());
}

BENCHMARK(GroupStateScan)->Arg(200)->Arg(2000)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
