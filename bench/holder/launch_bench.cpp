// Launches through the holder against other roads to the same launch.
//
//   holder_launch_bench [COUNT]
//
// This program starts a holder and is its logic. For /bin/true and for sleep
// it runs 3 rounds of COUNT launches on every road, the roads interleaved
// launch by launch:
//   holder       the launch frame's send until the launched frame arrives
//                (each launch on a terminal of its own);
//   posix_spawn  the bare call (it returns once the child executed);
//   pty-session  openpty, ttyname and a posix_spawn that starts a session,
//                opens the terminal as the controlling one and puts the child
//                in its foreground: the work a holder's launch has to do;
//   dtach        `dtach -n SOCKET PROGRAM...` until it exits (it waits for the
//                program's exec);
//   tmux         `tmux new-session -d PROGRAM...` against a running server
//                until the client exits (the server forks the pane before it
//                answers).
// After each launch, untimed, the launched program is let come to rest (true
// to its exit, sleep to its sleep) and the road's server (the holder, dtach's
// or tmux's) fall idle, so that on one CPU no road pays for the processor time
// of what the road before it launched.
// Prints each road's median per round, the median of the rounds, and the
// holder's median as a ratio to every other road's. A peer that is not
// installed is left out. Run it under `taskset -c N` for figures on one CPU.
#include <fcntl.h>
#include <pty.h>
#include <sched.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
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
#include <functional>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "channel.h"

namespace {

using Clock = std::chrono::steady_clock;

constexpr int rounds = 3;
constexpr int wait_ms = 20000;

struct Program {
  std::string name;
  std::vector<std::string> argv;
  bool stays;  // runs until it is killed
};

const std::vector<Program>& programs() {
  static const std::vector<Program> all = {{"/bin/true", {"/bin/true"}, false}, {"sleep", {"/bin/sleep", "60"}, true}};
  return all;
}

// Every road launches with this environment.
const std::vector<std::string>& environment() {
  static const std::vector<std::string> entries = {"PATH=/usr/bin:/bin"};
  return entries;
}

double micros_since(Clock::time_point start) {
  return std::chrono::duration<double, std::micro>(Clock::now() - start).count();
}

double median(std::vector<double> values) {
  if (values.empty()) return 0;
  std::sort(values.begin(), values.end());
  std::size_t n = values.size();
  return n % 2 ? values[n / 2] : (values[n / 2 - 1] + values[n / 2]) / 2;
}

// argv-style pointers into WORDS, which must outlive them.
std::vector<char*> c_argv(std::vector<std::string>& words) {
  std::vector<char*> out;
  for (std::string& word : words) out.push_back(word.data());
  out.push_back(nullptr);
  return out;
}

// The holder's side: a launch frame and its reply; exits and descriptors that
// arrive on the way are noted and closed.
class Holder {
 public:
  Holder() : channel_(3) {}

  bool hello() {
    std::optional<channel::Frame> frame = channel_.receive(wait_ms, &why_);
    if (!frame || !channel::hello(frame->body)) return fail("no hello: " + why_);
    close_all(*frame);
    return true;
  }

  // Microseconds from the send to the launched frame, or nothing; *LEADER is
  // the launched program's pid.
  std::optional<double> launch(const Program& program, const std::string& key, pid_t* leader) {
    std::uint32_t asked = ++id_;
    Clock::time_point start = Clock::now();
    std::optional<channel::Frame> reply =
        ask(channel::launch_terminal(asked, key, program.argv, environment(), 24, 80), asked);
    if (!reply) return std::nullopt;
    double micros = micros_since(start);
    if (reply->kind() != channel::launched_kind) {
      std::optional<channel::Refusal> no = channel::refusal(reply->body);
      fail("launch " + key + " failed: " + (no ? no->message : "unexpected reply"));
      return std::nullopt;
    }
    std::optional<channel::Record> record = channel::record(reply->body);
    if (!record) {
      fail("launch " + key + " gave no record");
      return std::nullopt;
    }
    *leader = static_cast<pid_t>(record->pid);
    held_.push_back(key);
    return micros;
  }

  // Kills, reaps and releases every execution launched so far.
  bool end_all() {
    for (const std::string& key : held_) {
      std::uint32_t asked = ++id_;
      // SIGKILL to the leader, the only process of each program here.
      if (!ask(channel::Request(channel::act_op, asked).bytes(key).u8(1).u8(3).finish(), asked)) return false;
    }
    for (const std::string& key : held_) {
      for (;;) {
        std::uint32_t asked = ++id_;
        std::optional<channel::Frame> reply = ask(channel::keyed(channel::reap_op, asked, key), asked);
        if (!reply) return false;
        if (reply->kind() == channel::reaped_kind) break;
        while (exited_.count(key) == 0)
          if (!next()) return false;
      }
      std::uint32_t asked = ++id_;
      if (!ask(channel::keyed(channel::release_op, asked, key), asked)) return false;
      exited_.erase(key);
    }
    held_.clear();
    return true;
  }

  bool vacate() {
    std::uint32_t asked = ++id_;
    std::optional<channel::Frame> reply = ask(channel::bare(channel::vacate_op, asked), asked);
    return reply && reply->kind() == channel::done_kind;
  }

 private:
  bool fail(const std::string& message) {
    std::fprintf(stderr, "holder_launch_bench: %s\n", message.c_str());
    return false;
  }

  static void close_all(const channel::Frame& frame) {
    for (int fd : frame.fds) ::close(fd);
  }

  // Takes one frame that answers nothing asked; false when none came.
  bool next() {
    std::optional<channel::Frame> frame = channel_.receive(wait_ms, &why_);
    if (!frame) return fail("the holder went quiet: " + why_);
    close_all(*frame);
    if (auto exit = channel::exited(frame->body)) exited_.insert(exit->first);
    return true;
  }

  std::optional<channel::Frame> ask(const std::string& frame, std::uint32_t asked) {
    if (!channel_.send(frame)) {
      fail("the holder took no request");
      return std::nullopt;
    }
    for (;;) {
      std::optional<channel::Frame> reply = channel_.receive(wait_ms, &why_);
      if (!reply) {
        fail("no reply: " + why_);
        return std::nullopt;
      }
      close_all(*reply);
      if (reply->id() == asked) return reply;
      if (auto exit = channel::exited(reply->body)) exited_.insert(exit->first);
    }
  }

  channel::Channel channel_;
  std::uint32_t id_ = 0;
  std::string why_;
  std::vector<std::string> held_;
  std::set<std::string> exited_;
};

// Children of this process that a round leaves behind.
struct Children {
  std::vector<pid_t> pids;
  std::vector<int> terminals;

  void end() {
    for (pid_t pid : pids) {
      ::kill(pid, SIGKILL);
      ::waitpid(pid, nullptr, 0);
    }
    for (int fd : terminals) ::close(fd);
    pids.clear();
    terminals.clear();
  }
};

// A program of ARGV run to its exit; microseconds from the spawn to the exit,
// or nothing when it could not run or failed.
std::optional<double> run(std::vector<std::string> argv, char** envp) {
  std::vector<char*> args = c_argv(argv);
  Clock::time_point start = Clock::now();
  pid_t pid;
  if (::posix_spawn(&pid, args[0], nullptr, nullptr, args.data(), envp) != 0) return std::nullopt;
  int status = 0;
  if (::waitpid(pid, &status, 0) != pid) return std::nullopt;
  double micros = micros_since(start);
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) return std::nullopt;
  return micros;
}

struct Context {
  Holder holder;
  std::vector<pid_t> launched;  // the processes of the last launch's program
  std::vector<pid_t> servers;   // and those of the road that serve it
  std::vector<std::string> env_words = environment();
  std::vector<char*> envp = c_argv(env_words);
  Children children;
  std::string folder;  // for the peers' sockets
  std::string dtach;   // the peers' programs, empty when missing
  std::string tmux;
  std::string tmux_socket;  // a server's own each round: a killed one may linger a while
  pid_t tmux_server = -1;
  int serial = 0;
};

std::optional<double> bare_spawn(Context& c, const Program& program) {
  std::vector<std::string> words = program.argv;
  std::vector<char*> argv = c_argv(words);
  Clock::time_point start = Clock::now();
  pid_t pid;
  if (::posix_spawn(&pid, argv[0], nullptr, nullptr, argv.data(), c.envp.data()) != 0) return std::nullopt;
  double micros = micros_since(start);
  c.children.pids.push_back(pid);
  c.launched.push_back(pid);
  return micros;
}

std::optional<double> pty_session_spawn(Context& c, const Program& program) {
  std::vector<std::string> words = program.argv;
  std::vector<char*> argv = c_argv(words);
  Clock::time_point start = Clock::now();
  winsize size{};
  size.ws_row = 24;
  size.ws_col = 80;
  int master = -1;
  int slave = -1;
  if (::openpty(&master, &slave, nullptr, nullptr, &size) < 0) return std::nullopt;
  ::fcntl(master, F_SETFD, FD_CLOEXEC);
  ::fcntl(slave, F_SETFD, FD_CLOEXEC);
  char path[256];
  if (::ttyname_r(slave, path, sizeof path) != 0) return std::nullopt;
  posix_spawnattr_t attributes;
  posix_spawn_file_actions_t actions;
  ::posix_spawnattr_init(&attributes);
  ::posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSID | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
  sigset_t none, all;
  sigemptyset(&none);
  sigfillset(&all);
  ::posix_spawnattr_setsigmask(&attributes, &none);
  ::posix_spawnattr_setsigdefault(&attributes, &all);
  ::posix_spawn_file_actions_init(&actions);
  // A session leader without a terminal gains the first one it opens.
  ::posix_spawn_file_actions_addopen(&actions, 0, path, O_RDWR, 0);
  ::posix_spawn_file_actions_adddup2(&actions, 0, 1);
  ::posix_spawn_file_actions_adddup2(&actions, 0, 2);
  ::posix_spawn_file_actions_addtcsetpgrp_np(&actions, 0);
  ::posix_spawn_file_actions_addclosefrom_np(&actions, 3);
  pid_t pid;
  int error = ::posix_spawn(&pid, argv[0], &actions, &attributes, argv.data(), c.envp.data());
  double micros = micros_since(start);
  ::posix_spawn_file_actions_destroy(&actions);
  ::posix_spawnattr_destroy(&attributes);
  ::close(slave);
  if (error != 0) {
    ::close(master);
    return std::nullopt;
  }
  c.children.pids.push_back(pid);
  c.children.terminals.push_back(master);
  c.launched.push_back(pid);
  return micros;
}

// The content of a file under /proc; empty when it cannot be read, as when its
// process is gone (a stream would throw on that).
std::string read_proc(const std::string& path) {
  std::string content;
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return content;
  char chunk[4096];
  for (ssize_t n; (n = ::read(fd, chunk, sizeof chunk)) > 0;) content.append(chunk, static_cast<std::size_t>(n));
  ::close(fd);
  return content;
}

// The processes whose command line holds WORDS, each word whole.
std::vector<pid_t> running(const std::vector<std::string>& words) {
  std::string needle;
  for (const std::string& word : words) needle += '\0' + word;
  needle += '\0';
  std::vector<pid_t> found;
  std::error_code ignored;
  for (const auto& entry : std::filesystem::directory_iterator("/proc", ignored)) {
    std::string name = entry.path().filename();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    std::string cmdline = '\0' + read_proc(entry.path() / "cmdline");
    if (cmdline.find(needle) != std::string::npos) found.push_back(std::stoi(name));
  }
  return found;
}

std::vector<pid_t> children_of(pid_t pid) {
  std::istringstream in(read_proc("/proc/" + std::to_string(pid) + "/task/" + std::to_string(pid) + "/children"));
  std::vector<pid_t> children;
  for (pid_t child; in >> child;) children.push_back(child);
  return children;
}

std::optional<double> dtach_spawn(Context& c, const Program& program) {
  std::string socket = c.folder + "/dtach-" + std::to_string(++c.serial);
  std::vector<std::string> argv{c.dtach, "-n", socket};
  argv.insert(argv.end(), program.argv.begin(), program.argv.end());
  std::optional<double> micros = run(std::move(argv), c.envp.data());
  // The program is the child of the dtach server that kept the command line.
  for (pid_t server : running({"-n", socket})) {
    c.servers.push_back(server);
    for (pid_t child : children_of(server)) c.launched.push_back(child);
  }
  return micros;
}

std::vector<std::string> tmux_command(const Context& c, std::vector<std::string> words) {
  std::vector<std::string> argv{c.tmux, "-S", c.tmux_socket, "-f", "/dev/null"};
  argv.insert(argv.end(), words.begin(), words.end());
  return argv;
}

std::optional<double> tmux_spawn(Context& c, const Program& program) {
  std::vector<std::string> words{"new-session", "-d"};
  words.insert(words.end(), program.argv.begin(), program.argv.end());
  std::vector<pid_t> before = children_of(c.tmux_server);
  std::optional<double> micros = run(tmux_command(c, std::move(words)), c.envp.data());
  // The program is the server's new child.
  for (pid_t child : children_of(c.tmux_server))
    if (std::find(before.begin(), before.end(), child) == before.end()) c.launched.push_back(child);
  c.servers.push_back(c.tmux_server);
  return micros;
}

// The dtach servers of the round (found by their sockets, which are this
// run's own), then their sockets.
void end_dtach(const Context& c) {
  std::error_code ignored;
  for (const auto& entry : std::filesystem::directory_iterator("/proc", ignored)) {
    std::string name = entry.path().filename();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    std::string cmdline = read_proc(entry.path() / "cmdline");
    if (cmdline.find('\0' + c.folder + "/dtach-") != std::string::npos) ::kill(std::stoi(name), SIGKILL);
  }
  for (const auto& entry : std::filesystem::directory_iterator(c.folder, ignored))
    if (entry.path().filename().string().rfind("dtach-", 0) == 0) std::filesystem::remove(entry.path(), ignored);
}

// The state letter of PID from /proc, nothing once it is gone.
std::optional<char> state_of(pid_t pid) {
  std::string stat = read_proc("/proc/" + std::to_string(pid) + "/stat");
  std::size_t name_end = stat.rfind(')');
  if (name_end == std::string::npos || name_end + 2 >= stat.size()) return std::nullopt;
  return stat[name_end + 2];
}

// Whether PID, launched as PROGRAM, has done what it does unasked: ended, or
// fallen asleep in the program's own image.
bool at_rest(pid_t pid, const Program& program, const std::string& image) {
  std::optional<char> state = state_of(pid);
  if (!state || *state == 'Z' || *state == 'X') return true;
  if (!program.stays || *state != 'S') return false;
  std::error_code failed;
  return std::filesystem::read_symlink("/proc/" + std::to_string(pid) + "/exe", failed) == image;
}

// Whether PID waits for something to do, or is gone.
bool idle(pid_t pid) {
  std::optional<char> state = state_of(pid);
  return !state || (*state != 'R' && *state != 'D');
}

// Waits, untimed, until the last launch's program is at rest and the road's
// server has handled what the program did. It yields rather than sleeps: an
// idle processor would make the next launch pay for waking up.
bool settle(Context& c, const Program& program, const std::string& image) {
  Clock::time_point deadline = Clock::now() + std::chrono::milliseconds(wait_ms);
  auto wait = [&](const std::vector<pid_t>& pids, const std::function<bool(pid_t)>& done) {
    for (pid_t pid : pids)
      while (!done(pid)) {
        if (Clock::now() > deadline) return false;
        ::sched_yield();
      }
    return true;
  };
  bool settled = wait(c.launched, [&](pid_t pid) { return at_rest(pid, program, image); }) && wait(c.servers, idle);
  c.launched.clear();
  c.servers.clear();
  return settled;
}

struct Road {
  std::string name;
  std::function<std::optional<double>(Context&, const Program&)> launch;
};

// Writes the report to OUT, then vacates.
int logic(const std::string& out, int count, const std::string& dtach, const std::string& tmux) {
  Context c;
  if (!c.holder.hello()) return 2;
  c.dtach = dtach;
  c.tmux = tmux;
  char folder[] = "/tmp/holder-launch-peers.XXXXXX";
  if (::mkdtemp(folder) == nullptr) return 2;
  c.folder = folder;

  std::vector<Road> roads;
  roads.push_back({"holder", [](Context& c, const Program& p) {
                     pid_t leader = -1;
                     std::string key = p.name + " " + std::to_string(++c.serial);
                     std::optional<double> micros = c.holder.launch(p, key, &leader);
                     if (micros) {
                       c.launched.push_back(leader);
                       c.servers.push_back(::getppid());  // the holder of this logic
                     }
                     return micros;
                   }});
  roads.push_back({"posix_spawn", bare_spawn});
  roads.push_back({"pty-session", pty_session_spawn});
  if (!dtach.empty()) roads.push_back({"dtach", dtach_spawn});
  if (!tmux.empty()) roads.push_back({"tmux", tmux_spawn});

  std::ostringstream report;
  cpu_set_t cpus;
  int cpu_count = ::sched_getaffinity(0, sizeof cpus, &cpus) == 0 ? CPU_COUNT(&cpus) : 0;
  report << count << " launches a road in each of " << rounds << " rounds, roads interleaved, on " << cpu_count
         << (cpu_count == 1 ? " CPU" : " CPUs") << "\n";
  int status = 0;
  for (const Program& program : programs()) {
    std::error_code failed;
    std::string image = std::filesystem::canonical(program.argv[0], failed);
    std::vector<std::vector<double>> round_medians(roads.size());
    for (int round = 0; round < rounds && status == 0; ++round) {
      // A held server for tmux, as the holder is one.
      c.tmux_socket = c.folder + "/tmux-" + std::to_string(++c.serial);
      if (!tmux.empty() && !run(tmux_command(c, {"new-session", "-d", "-s", "keep", "/bin/sleep", "100000"}),
                                c.envp.data())) {
        std::fprintf(stderr, "holder_launch_bench: the tmux server did not start\n");
        status = 3;
        break;
      }
      if (!tmux.empty()) {
        std::vector<pid_t> servers = running({c.tmux_socket});
        c.tmux_server = servers.empty() ? -1 : servers.front();
      }
      std::vector<std::vector<double>> micros(roads.size());
      for (int i = 0; i < count && status == 0; ++i) {
        for (std::size_t k = 0; k < roads.size(); ++k) {
          std::size_t r = (static_cast<std::size_t>(i) + k) % roads.size();
          std::optional<double> one = roads[r].launch(c, program);
          if (!one) {
            std::fprintf(stderr, "holder_launch_bench: %s could not launch %s\n", roads[r].name.c_str(),
                         program.name.c_str());
            status = 4;
            break;
          }
          micros[r].push_back(*one);
          if (!settle(c, program, image)) {
            std::fprintf(stderr, "holder_launch_bench: %s left %s running\n", roads[r].name.c_str(),
                         program.name.c_str());
            status = 7;
            break;
          }
        }
      }
      if (!c.holder.end_all()) status = 5;
      c.children.end();
      if (!dtach.empty()) end_dtach(c);
      if (!tmux.empty()) run(tmux_command(c, {"kill-server"}), c.envp.data());
      for (std::size_t r = 0; r < roads.size(); ++r) round_medians[r].push_back(median(micros[r]));
    }
    if (status != 0) break;
    report << "\n" << program.name << "\n";
    char line[256];
    std::snprintf(line, sizeof line, "  %-12s %30s %10s %8s\n", "road", "median us of each round", "median", "holder");
    report << line;
    double holder = median(round_medians[0]);
    for (std::size_t r = 0; r < roads.size(); ++r) {
      std::string each;
      for (double m : round_medians[r]) {
        char figure[32];
        std::snprintf(figure, sizeof figure, " %9.1f", m);
        each += figure;
      }
      double overall = median(round_medians[r]);
      std::snprintf(line, sizeof line, "  %-12s %30s %10.1f %7.2fx\n", roads[r].name.c_str(), each.c_str(), overall,
                    overall > 0 ? holder / overall : 0);
      report << line;
    }
  }
  std::error_code ignored;
  std::filesystem::remove_all(c.folder, ignored);
  std::ofstream(out) << report.str();
  if (!c.holder.vacate() && status == 0) status = 6;
  return status;
}

// The program NAME on the PATH, or empty.
std::string find_program(const std::string& name) {
  const char* path = std::getenv("PATH");
  std::istringstream folders(path ? path : "/usr/bin:/bin");
  for (std::string folder; std::getline(folders, folder, ':');) {
    std::string candidate = folder + "/" + name;
    if (!folder.empty() && ::access(candidate.c_str(), X_OK) == 0) return candidate;
  }
  return {};
}

// A holder on a fresh state directory with this program as its logic.
int held(int count) {
  char self[PATH_MAX];
  ssize_t n = ::readlink("/proc/self/exe", self, sizeof self - 1);
  if (n <= 0) return 1;
  self[n] = '\0';
  char dir[] = "/tmp/holder-launch-bench.XXXXXX";
  if (::mkdtemp(dir) == nullptr) return 1;
  std::string state = std::string(dir) + "/state";
  std::string out = std::string(dir) + "/figures";
  ::mkdir(state.c_str(), 0700);
  std::string dtach = find_program("dtach");
  std::string tmux = find_program("tmux");
  if (dtach.empty()) std::fprintf(stderr, "holder_launch_bench: dtach is not installed; its road is left out\n");
  if (tmux.empty()) std::fprintf(stderr, "holder_launch_bench: tmux is not installed; its road is left out\n");
  std::vector<std::string> args = {CUSTOREL, state, self, "--logic", out, std::to_string(count), dtach, tmux};
  std::vector<char*> argv = c_argv(args);
  pid_t pid;
  int status = -1;
  if (::posix_spawn(&pid, argv[0], nullptr, nullptr, argv.data(), environ) == 0) ::waitpid(pid, &status, 0);
  std::ifstream in(out);
  std::string report((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  std::error_code ignored;
  std::filesystem::remove_all(dir, ignored);
  if (status != 0 || report.empty()) {
    std::fprintf(stderr, "holder_launch_bench: the holder ended with status %d\n", status);
    return 1;
  }
  std::fputs(report.c_str(), stdout);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 6 && std::strcmp(argv[1], "--logic") == 0) return logic(argv[2], std::atoi(argv[3]), argv[4], argv[5]);
  int count = argc > 1 ? std::atoi(argv[1]) : 200;
  if (count <= 0) {
    std::fprintf(stderr, "usage: holder_launch_bench [COUNT]\n");
    return 2;
  }
  return held(count);
}
