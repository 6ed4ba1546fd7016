// libvigilet against its peers (@parcel/watcher and inotifywait), each watcher
// a process of its own, side by side and interleaved round by round:
//  - the burst: 10,000 files created, 5,000 modified and 5,000 removed across
//    200 directories; time from the end of the burst to the last change seen,
//    the watcher's CPU time over the burst, and its peak memory;
//  - the rename storm: a tree of 50,401 entries renamed back and forth 100
//    times, then one file created; time from the end of the storm to that
//    file seen, CPU time and peak memory;
//  - 200 subscriptions of trees of 6 directories: descriptors, threads, inotify
//    instances and watches, and memory, then the same after unsubscribing;
// and snapshot plus since on a tree of 100,000 files (run under hyperfine);
// and libvigilet's snapshot and since on a tree of 1,010,000 entries, each in a
// process of its own: time and peak memory above the idle host.
// libvigilet's watcher is watch_host, a C host of the library alone, as
// inotifywait is a C program over its C library.
//   watch_burst compare DIR RUNS NODE PARCEL_JS BINDING   everything above but the snapshots
//   watch_burst big-tree DIR                              100,000 files in 1,000 folders
//   watch_burst snap DIR SNAPSHOT                         one snapshot and one since
//   watch_burst huge-tree DIR                             1,000,000 files in 10,000 folders
//   watch_burst memory DIR SNAPSHOT RUNS                  snapshot and since, time and memory
#include <dirent.h>
#include <dlfcn.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <thread>
#include <unordered_map>
#include <vector>

#include "vigilet.h"

extern char** environ;

namespace {

namespace fs = std::filesystem;

constexpr int DIRS = 200;
constexpr int RENAMES = 100;
constexpr int STORM_DIRS = 400, STORM_FILES = 125;
constexpr int SUBSCRIPTIONS = 200, SUB_DIRS = 5;

int64_t monotonic_ns() {
  timespec t;
  clock_gettime(CLOCK_MONOTONIC, &t);
  return int64_t(t.tv_sec) * 1000000000 + t.tv_nsec;
}

[[noreturn]] void die(const std::string& what) {
  fprintf(stderr, "watch_burst: %s\n", what.c_str());
  exit(1);
}

std::string name(char prefix, int i, int width = 2) {
  char out[24];
  snprintf(out, sizeof out, "%c%0*d", prefix, width, i);
  return out;
}

void write_small(const std::string& path, int flags) {
  int fd = open(path.c_str(), O_WRONLY | O_CLOEXEC | flags, 0644);
  if (fd < 0 || write(fd, "1", 1) != 1) die("cannot write " + path);
  close(fd);
}

// The three workloads, the same for every watcher.

void prepare_burst(const std::string& dir) {
  fs::remove_all(dir);
  for (int d = 0; d < DIRS; ++d) {
    std::string folder = dir + "/" + name('d', d, 3);
    fs::create_directories(folder);
    for (int i = 0; i < 25; ++i) {
      write_small(folder + "/" + name('m', i), O_CREAT | O_TRUNC);
      write_small(folder + "/" + name('r', i), O_CREAT | O_TRUNC);
    }
  }
}

void burst(const std::string& dir) {
  for (int d = 0; d < DIRS; ++d)
    for (int i = 0; i < 50; ++i) write_small(dir + "/" + name('d', d, 3) + "/" + name('n', i), O_CREAT | O_TRUNC);
  for (int d = 0; d < DIRS; ++d)
    for (int i = 0; i < 25; ++i) write_small(dir + "/" + name('d', d, 3) + "/" + name('m', i), O_APPEND);
  for (int d = 0; d < DIRS; ++d)
    for (int i = 0; i < 25; ++i) unlink((dir + "/" + name('d', d, 3) + "/" + name('r', i)).c_str());
}

// Relative path -> what the burst does to it: 'c'reate, 'm'odify, 'r'emove.
std::unordered_map<std::string, char> expected() {
  std::unordered_map<std::string, char> out;
  for (int d = 0; d < DIRS; ++d) {
    std::string folder = name('d', d, 3) + "/";
    for (int i = 0; i < 50; ++i) out[folder + name('n', i)] = 'c';
    for (int i = 0; i < 25; ++i) out[folder + name('m', i)] = 'm';
    for (int i = 0; i < 25; ++i) out[folder + name('r', i)] = 'r';
  }
  return out;
}

void prepare_storm(const std::string& dir) {
  fs::remove_all(dir);
  for (int d = 0; d < STORM_DIRS; ++d) {
    std::string folder = dir + "/t/" + name('d', d, 3);
    fs::create_directories(folder);
    for (int i = 0; i < STORM_FILES; ++i) write_small(folder + "/" + name('f', i, 3), O_CREAT | O_TRUNC);
  }
}

// Ends with the tree under its first name; the file made after it is the mark.
void storm(const std::string& dir) {
  for (int i = 0; i < RENAMES; ++i)
    if (rename((dir + (i % 2 ? "/u" : "/t")).c_str(), (dir + (i % 2 ? "/t" : "/u")).c_str()) != 0) die("rename");
}

void prepare_subscriptions(const std::string& dir) {
  fs::remove_all(dir);
  for (int r = 0; r < SUBSCRIPTIONS; ++r)
    for (int d = 0; d < SUB_DIRS; ++d) fs::create_directories(dir + "/" + name('r', r, 3) + "/" + name('s', d, 1));
}

// libvigilet as a host loads it, for the snapshot road (the watcher road is
// watch_host, a C host).

struct Vigilet {
  decltype(&::watch_open) open;
  decltype(&::watch_wake) wake;
  decltype(&::watch_snapshot) snapshot;
  decltype(&::watch_since) since;
  decltype(&::watch_take) take;
  decltype(&::watch_error) error;
  void* engine;
  int fd;
  // A host's buffer: whole records, many at a time.
  std::vector<uint8_t> buffer = std::vector<uint8_t>(64 << 10);

  Vigilet() {
    void* lib = dlopen(VIGILET_LIBRARY_PATH, RTLD_NOW);
    if (!lib) die(dlerror());
    auto find = [&](auto& slot, const char* symbol) {
      slot = reinterpret_cast<std::remove_reference_t<decltype(slot)>>(dlsym(lib, symbol));
      if (!slot) die(std::string("no ") + symbol);
    };
    find(open, "watch_open");
    find(wake, "watch_wake");
    find(snapshot, "watch_snapshot");
    find(since, "watch_since");
    find(take, "watch_take");
    find(error, "watch_error");
    engine = open();
    if (!engine) die(error());
    fd = wake(engine);
  }

  // Takes records as the wake byte says, until one of kind until.
  void drain(uint8_t until) {
    for (;;) {
      pollfd p{fd, POLLIN, 0};
      if (poll(&p, 1, 1000) > 0) {
        char bytes[64];
        [[maybe_unused]] ssize_t n = read(fd, bytes, sizeof bytes);
      }
      for (;;) {
        int32_t n = take(engine, buffer.data(), buffer.size());
        if (n < 0) die(error());
        if (n == 0) break;
        for (size_t at = 0; at < size_t(n);) {
          const uint8_t* r = buffer.data() + at;
          uint32_t p, e;
          memcpy(&p, r + 6, 4);
          memcpy(&e, r + 10 + p, 4);
          std::string_view extra(reinterpret_cast<const char*>(r + 14 + p), e);
          at += 14 + p + e;
          if (r[4] == WATCH_FAILED) die(std::string(extra));
          if (r[4] == until) return;
        }
      }
    }
  }
};

// The driver's side: watchers as child processes, and what /proc says of them.

struct Child {
  pid_t pid = -1;
  int in = -1;   // the child's standard input
  int out = -1;  // the child's standard output (or error) to read
  std::string pending;

  // Returns a whole line, or false at the deadline or end of stream.
  bool line(std::string& got, int64_t deadline_ns) {
    for (;;) {
      size_t nl = pending.find('\n');
      if (nl != std::string::npos) {
        got = pending.substr(0, nl);
        pending.erase(0, nl + 1);
        return true;
      }
      int64_t left = (deadline_ns - monotonic_ns()) / 1000000;
      if (left <= 0) return false;
      pollfd p{out, POLLIN, 0};
      if (poll(&p, 1, int(std::min<int64_t>(left, 1000))) <= 0) continue;
      char chunk[65536];
      ssize_t n = read(out, chunk, sizeof chunk);
      if (n <= 0) return false;
      pending.append(chunk, size_t(n));
    }
  }

  // Waits for a line starting with prefix; false at the deadline.
  bool expect(const std::string& prefix, std::string& got, int64_t deadline_ns) {
    while (line(got, deadline_ns))
      if (got.rfind(prefix, 0) == 0) return true;
    return false;
  }

  void tell() {
    [[maybe_unused]] ssize_t n = write(in, "\n", 1);
  }
};

// Spawns args with standard input and output (or, with err_too, standard error
// on a second pipe) connected.
Child spawn(const std::vector<std::string>& args, int* err = nullptr) {
  int in[2], out[2], errs[2];
  if (pipe2(in, O_CLOEXEC) != 0 || pipe2(out, O_CLOEXEC) != 0 || (err && pipe2(errs, O_CLOEXEC) != 0)) die("pipe");
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, in[0], 0);
  posix_spawn_file_actions_adddup2(&actions, out[1], 1);
  if (err) posix_spawn_file_actions_adddup2(&actions, errs[1], 2);
  std::vector<char*> argv;
  for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  Child child;
  if (posix_spawnp(&child.pid, argv[0], &actions, nullptr, argv.data(), environ) != 0) die("cannot start " + args[0]);
  posix_spawn_file_actions_destroy(&actions);
  close(in[0]);
  close(out[1]);
  child.in = in[1];
  child.out = out[0];
  if (err) {
    close(errs[1]);
    *err = errs[0];
  }
  return child;
}

std::string proc(pid_t pid, const std::string& rest) { return "/proc/" + std::to_string(pid) + "/" + rest; }

// CPU time of every thread of the process, in nanoseconds.
int64_t cpu_ns(pid_t pid) {
  int64_t total = 0;
  std::error_code ec;
  for (const auto& task : fs::directory_iterator(proc(pid, "task"), ec)) {
    std::ifstream in(task.path() / "schedstat");
    int64_t ns = 0;
    if (in >> ns) total += ns;
  }
  return total;
}

size_t count_entries(const std::string& folder) {
  size_t n = 0;
  std::error_code ec;
  for (auto it = fs::directory_iterator(folder, ec); !ec && it != fs::directory_iterator(); it.increment(ec)) ++n;
  return n;
}

// A field of /proc/PID/status in KiB.
double status_mib(pid_t pid, const std::string& field) {
  std::ifstream in(proc(pid, "status"));
  for (std::string l; std::getline(in, l);)
    if (l.rfind(field + ":", 0) == 0) return std::stod(l.substr(field.size() + 1)) / 1024.0;
  return 0;
}

struct Usage {
  double fds = 0, threads = 0, instances = 0, watches = 0, rss_mib = 0, private_mib = 0;
};

Usage usage_of(pid_t pid) {
  Usage u;
  u.fds = double(count_entries(proc(pid, "fd")));
  u.threads = double(count_entries(proc(pid, "task")));
  u.rss_mib = status_mib(pid, "VmRSS");
  u.private_mib = status_mib(pid, "RssAnon");
  std::error_code ec;
  for (const auto& fd : fs::directory_iterator(proc(pid, "fd"), ec)) {
    std::error_code link;
    if (fs::read_symlink(fd.path(), link).string() != "anon_inode:inotify") continue;
    ++u.instances;
    std::ifstream info(proc(pid, "fdinfo/" + fd.path().filename().string()));
    for (std::string l; std::getline(info, l);) u.watches += l.rfind("inotify wd:", 0) == 0;
  }
  return u;
}

struct Result {
  double latency_ms = 0, cpu_ms = 0, rss_mib = 0, private_mib = 0;
  // The lines the watcher printed until the last change waited for.
  double records = 0;
  bool ok = false;
};

// Reads the child's peak memory, then ends it. The peak is the kernel's high
// water mark of the child's own image: the rusage of a spawned child also
// counts the spawning process's memory, which the child shared until its exec.
double finish(Child& child, bool kill_it) {
  double peak = status_mib(child.pid, "VmHWM");
  if (kill_it) kill(child.pid, SIGTERM);
  close(child.in);
  int status;
  waitpid(child.pid, &status, 0);
  close(child.out);
  return peak;
}

constexpr int64_t DEADLINE_NS = 120'000'000'000;

// inotifywait says on standard error when its watches stand and prints the
// events on standard output.
Child start_inotifywait(const std::vector<std::string>& roots, const std::string& events, bool& ready) {
  std::vector<std::string> args = {"inotifywait", "-m", "-r"};
  for (size_t at = 0; at < events.size();) {
    size_t comma = events.find(',', at);
    if (comma == std::string::npos) comma = events.size();
    args.push_back("-e");
    args.push_back(events.substr(at, comma - at));
    at = comma + 1;
  }
  args.insert(args.end(), {"--format", "%e %w%f"});
  args.insert(args.end(), roots.begin(), roots.end());
  int err;
  Child child = spawn(args, &err);
  Child errors;
  errors.out = err;
  std::string got;
  ready = errors.expect("Watches established", got, monotonic_ns() + DEADLINE_NS);
  close(err);
  return child;
}

// The kind of a change line: "c", "m" or "r" for our watcher and the peer's
// module, inotifywait's event names for it.
char kind_of(std::string_view events) {
  if (events == "c" || events.find("CREATE") != std::string_view::npos) return 'c';
  if (events == "m" || events.find("MODIFY") != std::string_view::npos) return 'm';
  if (events == "r" || events.find("DELETE") != std::string_view::npos) return 'r';
  return 0;
}

// One watcher on one workload. Every watcher prints one line per change, the
// kind and the path (relative, or absolute below dir); the driver reads them
// while the workload runs (a full pipe would stall the watcher and let the
// kernel's queue overflow), and times the last change it waits for from the
// end of the workload.
Result run_watcher(Child child, bool ready, const std::string& dir, bool storm_mode) {
  Result r;
  if (!ready) {
    r.rss_mib = finish(child, true);
    return r;
  }
  auto want = storm_mode ? std::unordered_map<std::string, char>{{"marker", 'c'}} : expected();
  int64_t last = 0;
  std::string prefix = dir + "/";
  std::thread reader([&] {
    std::string got;
    // Lost changes never come: ten quiet seconds end the wait.
    const int64_t quiet = 10'000'000'000;
    while (!want.empty() && child.line(got, monotonic_ns() + quiet)) {
      ++r.records;
      size_t blank = got.find(' ');
      if (blank == std::string::npos) continue;
      std::string_view path = std::string_view(got).substr(blank + 1);
      if (path.substr(0, prefix.size()) == prefix) path.remove_prefix(prefix.size());
      auto it = want.find(std::string(path));
      if (it != want.end() && it->second == kind_of(std::string_view(got).substr(0, blank))) {
        want.erase(it);
        last = monotonic_ns();
      }
    }
  });
  // The kernel keeps no high water mark of private memory: it is sampled.
  std::atomic<bool> seen{false};
  std::thread sampler([&] {
    while (!seen) {
      r.private_mib = std::max(r.private_mib, status_mib(child.pid, "RssAnon"));
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
  });
  int64_t cpu = cpu_ns(child.pid);
  if (storm_mode)
    storm(dir);
  else
    burst(dir);
  int64_t end = monotonic_ns();
  if (storm_mode) write_small(dir + "/marker", O_CREAT | O_TRUNC);
  reader.join();
  seen = true;
  sampler.join();
  r.cpu_ms = double(cpu_ns(child.pid) - cpu) / 1e6;
  r.ok = want.empty();
  if (!r.ok) fprintf(stderr, "watch_burst: %s: %zu changes not seen\n", dir.c_str(), want.size());
  r.latency_ms = std::max<double>(0, double(last - end) / 1e6);
  r.rss_mib = finish(child, true);
  return r;
}

Result run_reporting(const std::vector<std::string>& args, const std::string& dir, bool storm_mode) {
  Child child = spawn(args);
  std::string got;
  bool ready = child.expect("ready", got, monotonic_ns() + DEADLINE_NS);
  return run_watcher(std::move(child), ready, dir, storm_mode);
}

Result run_inotifywait(const std::string& dir, bool storm_mode) {
  bool ready;
  // Subscribed to every event its workload makes, as the other watchers are.
  Child child = start_inotifywait({dir}, storm_mode ? "create,moved_from,moved_to" : "create,modify,delete", ready);
  return run_watcher(std::move(child), ready, dir, storm_mode);
}

// Subscribed to every root, then (where the watcher can) unsubscribed again.
struct Subscriptions {
  Usage subscribed, released;
  double peak_mib = 0;
  bool ok = false, releases = false;
};

Subscriptions run_subscriptions(const std::vector<std::string>& args) {
  Child child = spawn(args);
  Subscriptions s;
  std::string got;
  int64_t deadline = monotonic_ns() + DEADLINE_NS;
  if (!child.expect("ready", got, deadline)) {
    s.peak_mib = finish(child, true);
    return s;
  }
  s.subscribed = usage_of(child.pid);
  child.tell();
  s.releases = s.ok = child.expect("released", got, deadline);
  if (s.ok) s.released = usage_of(child.pid);
  s.peak_mib = finish(child, !s.ok);
  return s;
}

Subscriptions run_inotifywait_subscriptions(const std::string& dir) {
  std::vector<std::string> roots;
  for (int r = 0; r < SUBSCRIPTIONS; ++r) roots.push_back(dir + "/" + name('r', r, 3));
  bool ready;
  Child child = start_inotifywait(roots, "create", ready);
  Subscriptions s;
  s.ok = ready;
  if (ready) s.subscribed = usage_of(child.pid);
  s.peak_mib = finish(child, true);
  return s;
}

double idle_mib(const std::vector<std::string>& args) {
  Child child = spawn(args);
  std::string got;
  child.expect("ready", got, monotonic_ns() + DEADLINE_NS);
  return finish(child, false);
}

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v.empty() ? 0 : v[v.size() / 2];
}

struct Road {
  std::string name;
  std::vector<Result> burst, storm;
  std::vector<Subscriptions> subs;
  std::vector<double> idle;
};

void print_runs(const char* title, const std::vector<Road>& roads, std::vector<Result> Road::*runs,
                const char* latency) {
  printf("\n%s\n", title);
  printf("%-24s %14s %9s %12s %12s %12s %12s\n", "watcher", latency, "records", "cpu", "peak rss", "above idle",
         "private");
  double base[5] = {};
  for (size_t p = 0; p < roads.size(); ++p) {
    const auto& results = roads[p].*runs;
    std::vector<double> m[5];
    for (const auto& r : results)
      if (r.ok)
        m[0].push_back(r.latency_ms), m[1].push_back(r.cpu_ms), m[2].push_back(r.rss_mib), m[3].push_back(r.private_mib),
            m[4].push_back(r.records);
    if (m[0].empty()) {
      printf("%-24s %s\n", roads[p].name.c_str(), results.empty() ? "not run" : "saw every change in no run");
      continue;
    }
    double idle = median(roads[p].idle);
    double v[5] = {median(m[0]), median(m[1]), median(m[2]), median(m[2]) - idle, median(m[3])};
    if (p == 0) std::copy(v, v + 5, base);
    printf("%-24s %11.1f ms %9.0f %9.1f ms %8.1f MiB %8.1f MiB %8.1f MiB", roads[p].name.c_str(), v[0], median(m[4]),
           v[1], v[2], v[3], v[4]);
    if (p > 0) {
      // A latency of a tenth of a millisecond or less reads as none.
      auto ratio = [](double a, double b) { return b > 0.1 ? a / b : 0.0; };
      printf("   (x%.2f, x%.2f, x%.2f, x%.2f, x%.2f of libvigilet)", ratio(v[0], base[0]), ratio(v[1], base[1]),
             v[2] / base[2], ratio(v[3], base[3]), v[4] / base[4]);
    }
    printf("   [idle: %.1f MiB]", idle);
    if (m[0].size() < results.size()) printf("   [%zu of %zu runs saw every change]", m[0].size(), results.size());
    printf("\n");
  }
}

void print_subscriptions(const std::vector<Road>& roads) {
  const double dirs = SUBSCRIPTIONS * (SUB_DIRS + 1);
  printf("\n%d subscriptions of trees of %d directories (%g directories); median of the runs\n", SUBSCRIPTIONS,
         SUB_DIRS + 1, dirs);
  printf("%-24s %5s %8s %9s %8s %10s %9s %9s %9s   %s\n", "watcher", "fds", "threads", "instances", "watches",
         "watch/dir", "rss", "private", "peak", "after unsubscribing all: fds, threads, rss");
  for (const auto& road : roads) {
    std::vector<double> f[9];
    for (const auto& s : road.subs) {
      if (!s.ok) continue;
      double v[9] = {s.subscribed.fds,     s.subscribed.threads, s.subscribed.instances,
                     s.subscribed.watches, s.subscribed.rss_mib, s.peak_mib,
                     s.released.fds,       s.released.threads,   s.subscribed.private_mib};
      for (int i = 0; i < 9; ++i) f[i].push_back(v[i]);
    }
    if (f[0].empty()) {
      printf("%-24s not run\n", road.name.c_str());
      continue;
    }
    printf("%-24s %5.0f %8.0f %9.0f %8.0f %10.2f %5.1f MiB %5.1f MiB %5.1f MiB", road.name.c_str(), median(f[0]),
           median(f[1]), median(f[2]), median(f[3]), median(f[3]) / dirs, median(f[4]), median(f[8]), median(f[5]));
    bool releases = std::all_of(road.subs.begin(), road.subs.end(), [](const Subscriptions& s) { return s.releases; });
    if (releases) {
      std::vector<double> rss;
      for (const auto& s : road.subs) rss.push_back(s.released.rss_mib);
      printf("   %.0f, %.0f, %.1f MiB", median(f[6]), median(f[7]), median(rss));
    } else {
      printf("   (no unsubscribe)");
    }
    printf("\n");
  }
}

int compare(const std::string& dir, int runs, const std::string& node, const std::string& parcel_js,
            const std::string& binding) {
  bool parcel = !binding.empty();
  std::vector<Road> roads = {{"libvigilet", {}, {}, {}, {}}, {"@parcel/watcher 2.6.0", {}, {}, {}, {}},
                             {"inotifywait -mr", {}, {}, {}, {}}};
  struct Workload {
    const char* mode;
    std::string dir;
    void (*prepare)(const std::string&);
    std::vector<Result> Road::*results;
    bool storm;
  };
  const Workload workloads[] = {{"burst", dir + "/burst", prepare_burst, &Road::burst, false},
                                {"storm", dir + "/storm", prepare_storm, &Road::storm, true}};
  std::string subs_dir = dir + "/subs";
  prepare_subscriptions(subs_dir);
  // Round by round, each road in turn, each workload on a fresh tree.
  for (int run = 0; run < runs; ++run) {
    for (const auto& w : workloads) {
      w.prepare(w.dir);
      (roads[0].*w.results).push_back(run_reporting({WATCH_HOST_PATH, w.mode, w.dir}, w.dir, w.storm));
      if (parcel) {
        w.prepare(w.dir);
        (roads[1].*w.results).push_back(run_reporting({node, parcel_js, binding, w.mode, w.dir}, w.dir, w.storm));
      }
      w.prepare(w.dir);
      (roads[2].*w.results).push_back(run_inotifywait(w.dir, w.storm));
    }

    roads[0].subs.push_back(run_subscriptions({WATCH_HOST_PATH, "subs", subs_dir}));
    if (parcel) roads[1].subs.push_back(run_subscriptions({node, parcel_js, binding, "subs", subs_dir}));
    roads[2].subs.push_back(run_inotifywait_subscriptions(subs_dir));

    roads[0].idle.push_back(idle_mib({WATCH_HOST_PATH, "idle", dir}));
    if (parcel) roads[1].idle.push_back(idle_mib({node, parcel_js, binding, "idle", dir}));
    fs::create_directories(dir + "/empty");
    bool ready;
    Child idle = start_inotifywait({dir + "/empty"}, "create", ready);
    roads[2].idle.push_back(finish(idle, true));
  }
  fs::remove_all(dir);
  printf("Each watcher a process of its own; workloads interleaved; median of %d runs. The machine is shared,\n"
         "so the figures are noisy: read the ratios.\n",
         runs);
  print_runs("burst: 10,000 created, 5,000 modified, 5,000 removed in 200 folders", roads, &Road::burst,
             "end-to-last");
  print_runs("rename storm: a tree of 50,401 entries renamed back and forth 100 times, then one file made", roads,
             &Road::storm, "end-to-file");
  print_subscriptions(roads);
  return 0;
}

// FOLDERS folders of 100 files each, the folders named with DIGITS digits.
void make_tree(const std::string& dir, int folders, int digits) {
  fs::remove_all(dir);
  for (int d = 0; d < folders; ++d) {
    std::string folder = dir + "/" + name('d', d, digits);
    fs::create_directories(folder);
    for (int i = 0; i < 100; ++i) write_small(folder + "/" + name('f', i), O_CREAT | O_TRUNC);
  }
}

// One snapshot or since request with the library open, in this process alone:
// prints its time, the peak memory before it (the idle host) and after it.
int one_request(const std::string& mode, const std::string& dir, const std::string& file) {
  Vigilet v;
  auto bytes = [](const std::string& s) { return reinterpret_cast<const uint8_t*>(s.data()); };
  double idle = status_mib(getpid(), "VmHWM");
  int64_t start = monotonic_ns();
  if (mode == "snapshot-one") {
    if (v.snapshot(v.engine, 1, bytes(dir), dir.size(), nullptr, 0, bytes(file), file.size()) != 0) die(v.error());
    v.drain(WATCH_SNAPSHOTTED);
  } else {
    if (v.since(v.engine, 2, bytes(dir), dir.size(), nullptr, 0, bytes(file), file.size()) != 0) die(v.error());
    v.drain(WATCH_REPLAYED);
  }
  printf("%.3f %.3f %.3f\n", (monotonic_ns() - start) / 1e6, idle, status_mib(getpid(), "VmHWM"));
  return 0;
}

int memory(const std::string& dir, const std::string& file, int runs) {
  std::string self = fs::read_symlink("/proc/self/exe");
  const char* modes[] = {"snapshot-one", "since-one"};
  std::vector<double> figures[2][3];
  for (int run = 0; run < runs; ++run)
    for (int m = 0; m < 2; ++m) {
      Child child = spawn({self, modes[m], dir, file});
      std::string got;
      if (!child.line(got, monotonic_ns() + DEADLINE_NS)) die(std::string(modes[m]) + " gave no figures");
      double ms, idle, peak;
      if (sscanf(got.c_str(), "%lf %lf %lf", &ms, &idle, &peak) != 3) die(modes[m] + (": " + got));
      figures[m][0].push_back(ms);
      figures[m][1].push_back(idle);
      figures[m][2].push_back(peak);
      finish(child, false);
    }
  printf("\nsnapshot and since of an unchanged tree of 1,010,000 entries, each request in a process of its own;\n"
         "median of %d runs (goal: under 64 MiB above idle)\n",
         runs);
  printf("%-10s %12s %12s %12s %12s\n", "request", "time", "idle", "peak rss", "above idle");
  for (int m = 0; m < 2; ++m) {
    std::vector<double> above;
    for (size_t i = 0; i < figures[m][0].size(); ++i) above.push_back(figures[m][2][i] - figures[m][1][i]);
    printf("%-10s %9.1f ms %8.1f MiB %8.1f MiB %8.1f MiB\n", m ? "since" : "snapshot", median(figures[m][0]),
           median(figures[m][1]), median(figures[m][2]), median(above));
  }
  return 0;
}

int snap(const std::string& dir, const std::string& file) {
  Vigilet v;
  auto bytes = [](const std::string& s) { return reinterpret_cast<const uint8_t*>(s.data()); };
  int64_t start = monotonic_ns();
  if (v.snapshot(v.engine, 1, bytes(dir), dir.size(), nullptr, 0, bytes(file), file.size()) != 0) die(v.error());
  v.drain(WATCH_SNAPSHOTTED);
  int64_t middle = monotonic_ns();
  if (v.since(v.engine, 2, bytes(dir), dir.size(), nullptr, 0, bytes(file), file.size()) != 0) die(v.error());
  v.drain(WATCH_REPLAYED);
  fprintf(stderr, "snapshot %.1f ms, since %.1f ms\n", (middle - start) / 1e6, (monotonic_ns() - middle) / 1e6);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::string> a(argv + 1, argv + argc);
  if (a.size() >= 3 && a[0] == "compare")
    return compare(a[1], std::stoi(a[2]), a.size() > 3 ? a[3] : "", a.size() > 4 ? a[4] : "", a.size() > 5 ? a[5] : "");
  if (a.size() == 2 && a[0] == "big-tree") {
    make_tree(a[1], 1000, 4);
    return 0;
  }
  if (a.size() == 3 && a[0] == "snap") return snap(a[1], a[2]);
  if (a.size() == 2 && a[0] == "huge-tree") {
    make_tree(a[1], 10000, 5);
    return 0;
  }
  if (a.size() == 4 && a[0] == "memory") return memory(a[1], a[2], std::stoi(a[3]));
  if (a.size() == 3 && (a[0] == "snapshot-one" || a[0] == "since-one")) return one_request(a[0], a[1], a[2]);
  fprintf(stderr,
          "usage: watch_burst compare DIR RUNS [NODE PARCEL_JS BINDING] | big-tree DIR | snap DIR SNAPSHOT |\n"
          "       huge-tree DIR | memory DIR SNAPSHOT RUNS\n");
  return 2;
}
