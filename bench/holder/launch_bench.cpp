// Launches through the holder against posix_spawn of the same programs.
//
//   holder_launch_bench [COUNT]
//
// For /bin/true and for sleep, COUNT launches each: once through a holder
// (this program is its logic; each launch on a terminal of its own, one
// request in flight, timed from the launch frame's send to the launched
// frame's arrival), once by posix_spawn from a plain loop (timed around the
// call). Prints launches per second and the median time of each road and
// their ratios.
#include <fcntl.h>
#include <sys/stat.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "channel.h"

extern char** environ;

namespace {

using Clock = std::chrono::steady_clock;

struct Program {
  std::string name;
  std::vector<std::string> argv;
};

const std::vector<Program>& programs() {
  static const std::vector<Program> all = {{"/bin/true", {"/bin/true"}}, {"sleep", {"/bin/sleep", "60"}}};
  return all;
}

// One road's figures for one program.
struct Figures {
  double per_second = 0;
  double median_us = 0;
};

Figures figures(std::vector<double> micros, double total_seconds) {
  std::sort(micros.begin(), micros.end());
  Figures f;
  f.per_second = total_seconds > 0 ? static_cast<double>(micros.size()) / total_seconds : 0;
  std::size_t n = micros.size();
  f.median_us = n == 0 ? 0 : n % 2 ? micros[n / 2] : (micros[n / 2 - 1] + micros[n / 2]) / 2;
  return f;
}

double micros_since(Clock::time_point start) {
  return std::chrono::duration<double, std::micro>(Clock::now() - start).count();
}

std::vector<char*> c_argv(const std::vector<std::string>& argv) {
  std::vector<char*> out;
  for (const std::string& a : argv) out.push_back(const_cast<char*>(a.c_str()));
  out.push_back(nullptr);
  return out;
}

// The plain road: posix_spawn in a loop, the children collected afterwards.
std::optional<Figures> spawned(const Program& program, int count) {
  std::vector<char*> argv = c_argv(program.argv);
  std::vector<pid_t> children;
  std::vector<double> micros;
  Clock::time_point start = Clock::now();
  for (int i = 0; i < count; ++i) {
    Clock::time_point one = Clock::now();
    pid_t pid;
    if (::posix_spawn(&pid, argv[0], nullptr, nullptr, argv.data(), environ) != 0) break;
    micros.push_back(micros_since(one));
    children.push_back(pid);
  }
  double total = micros_since(start) / 1e6;
  for (pid_t pid : children) {
    ::kill(pid, SIGKILL);
    ::waitpid(pid, nullptr, 0);
  }
  if (static_cast<int>(micros.size()) != count) return std::nullopt;
  return figures(std::move(micros), total);
}

// The logic's side: every launch and its launched frame, one at a time.
// Writes "NAME PER_SECOND MEDIAN_US" lines to OUT, then vacates.
int logic(const std::string& out, int count) {
  channel::Channel holder(3);
  std::string why;
  std::optional<channel::Frame> hello = holder.receive(10000, &why);
  if (!hello || !channel::hello(hello->body)) {
    std::fprintf(stderr, "holder_launch_bench: no hello: %s\n", why.c_str());
    return 2;
  }
  for (int fd : hello->fds) ::close(fd);
  std::ofstream report(out);
  std::uint32_t id = 0;
  for (const Program& program : programs()) {
    std::vector<double> micros;
    Clock::time_point start = Clock::now();
    for (int i = 0; i < count; ++i) {
      std::string key = program.name + " " + std::to_string(i);
      std::uint32_t asked = ++id;
      Clock::time_point one = Clock::now();
      if (!holder.send(channel::launch_terminal(asked, key, program.argv, {"PATH=/usr/bin:/bin"}, 24, 80))) return 3;
      std::optional<channel::Frame> reply;
      while ((reply = holder.receive(10000, &why)) && reply->id() != asked)
        for (int fd : reply->fds) ::close(fd);
      if (!reply || reply->kind() != channel::launched_kind) {
        std::optional<channel::Refusal> no = reply ? channel::refusal(reply->body) : std::nullopt;
        std::fprintf(stderr, "holder_launch_bench: launch %u failed: %s\n", asked, no ? no->message.c_str() : why.c_str());
        holder.send(channel::bare(channel::vacate_op, ++id));
        return 4;
      }
      micros.push_back(micros_since(one));
      // The terminal handle is not needed here; the holder keeps its own.
      for (int fd : reply->fds) ::close(fd);
    }
    Figures f = figures(std::move(micros), micros_since(start) / 1e6);
    report << program.name << " " << f.per_second << " " << f.median_us << "\n";
  }
  report.flush();
  std::uint32_t last = ++id;
  if (!holder.send(channel::bare(channel::vacate_op, last))) return 5;
  std::optional<channel::Frame> reply;
  while ((reply = holder.receive(10000, &why)) && reply->id() != last)
    for (int fd : reply->fds) ::close(fd);
  return reply && reply->kind() == channel::done_kind ? 0 : 6;
}

// The holder's road: a holder on a fresh state directory with this program as
// its logic.
std::optional<std::map<std::string, Figures>> held(int count) {
  char self[PATH_MAX];
  ssize_t n = ::readlink("/proc/self/exe", self, sizeof self - 1);
  if (n <= 0) return std::nullopt;
  self[n] = '\0';
  char dir[] = "/tmp/holder-launch-bench.XXXXXX";
  if (::mkdtemp(dir) == nullptr) return std::nullopt;
  std::string state = std::string(dir) + "/state";
  std::string out = std::string(dir) + "/figures";
  ::mkdir(state.c_str(), 0700);
  std::vector<std::string> args = {CUSTOREL, state, self, "--logic", out, std::to_string(count)};
  std::vector<char*> argv = c_argv(args);
  pid_t pid;
  int status = -1;
  if (::posix_spawn(&pid, argv[0], nullptr, nullptr, argv.data(), environ) == 0) ::waitpid(pid, &status, 0);
  std::map<std::string, Figures> result;
  std::ifstream in(out);
  std::string name;
  Figures f;
  while (in >> name >> f.per_second >> f.median_us) result[name] = f;
  std::error_code ignored;
  std::filesystem::remove_all(dir, ignored);
  if (status != 0 || result.size() != programs().size()) {
    std::fprintf(stderr, "holder_launch_bench: the holder ended with status %d\n", status);
    return std::nullopt;
  }
  return result;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 4 && std::strcmp(argv[1], "--logic") == 0) return logic(argv[2], std::atoi(argv[3]));
  int count = argc > 1 ? std::atoi(argv[1]) : 200;
  if (count <= 0) {
    std::fprintf(stderr, "usage: holder_launch_bench [COUNT]\n");
    return 2;
  }
  std::optional<std::map<std::string, Figures>> through_holder = held(count);
  if (!through_holder) return 1;
  std::printf("%d launches of each program\n", count);
  std::printf("%-10s %-12s %12s %12s\n", "program", "road", "launches/s", "median us");
  for (const Program& program : programs()) {
    std::optional<Figures> plain = spawned(program, count);
    if (!plain) {
      std::fprintf(stderr, "holder_launch_bench: posix_spawn of %s failed\n", program.name.c_str());
      return 1;
    }
    const Figures& h = (*through_holder)[program.name];
    std::printf("%-10s %-12s %12.0f %12.1f\n", program.name.c_str(), "holder", h.per_second, h.median_us);
    std::printf("%-10s %-12s %12.0f %12.1f\n", program.name.c_str(), "posix_spawn", plain->per_second, plain->median_us);
    std::printf("%-10s ratio: posix_spawn launches %.2fx as many per second; the holder's median is %.2fx\n",
                program.name.c_str(), h.per_second > 0 ? plain->per_second / h.per_second : 0,
                plain->median_us > 0 ? h.median_us / plain->median_us : 0);
  }
  return 0;
}
