// A branch-switch burst (10,000 files created, 5,000 modified and 5,000
// removed across 200 directories) watched by libvigilet and by its peers, and
// snapshot plus since on a tree of 100,000 files.
//   watch_burst compare DIR RUNS NODE PARCEL_JS BINDING   the burst, side by side
//   watch_burst vigilet DIR                               one watcher (spawned by compare)
//   watch_burst big-tree DIR                              100,000 files in 1,000 folders
//   watch_burst snap DIR SNAPSHOT                         one snapshot and one since
#include <dlfcn.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <unordered_map>
#include <thread>
#include <vector>

#include "vigilet.h"

extern char** environ;

namespace {

namespace fs = std::filesystem;

constexpr int DIRS = 200;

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
  char out[16];
  snprintf(out, sizeof out, "%c%0*d", prefix, width, i);
  return out;
}

void write_small(const std::string& path, int flags) {
  int fd = open(path.c_str(), O_WRONLY | O_CLOEXEC | flags, 0644);
  if (fd < 0 || write(fd, "1", 1) != 1) die("cannot write " + path);
  close(fd);
}

void prepare(const std::string& dir) {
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

struct Vigilet {
  decltype(&::watch_open) open;
  decltype(&::watch_wake) wake;
  decltype(&::watch_subscribe) subscribe;
  decltype(&::watch_snapshot) snapshot;
  decltype(&::watch_since) since;
  decltype(&::watch_take) take;
  decltype(&::watch_error) error;
  void* engine;
  int fd;
  std::vector<uint8_t> buffer = std::vector<uint8_t>(1 << 20);

  Vigilet() {
    void* lib = dlopen(VIGILET_LIBRARY_PATH, RTLD_NOW);
    if (!lib) die(dlerror());
    open = reinterpret_cast<decltype(open)>(dlsym(lib, "watch_open"));
    wake = reinterpret_cast<decltype(wake)>(dlsym(lib, "watch_wake"));
    subscribe = reinterpret_cast<decltype(subscribe)>(dlsym(lib, "watch_subscribe"));
    snapshot = reinterpret_cast<decltype(snapshot)>(dlsym(lib, "watch_snapshot"));
    since = reinterpret_cast<decltype(since)>(dlsym(lib, "watch_since"));
    take = reinterpret_cast<decltype(take)>(dlsym(lib, "watch_take"));
    error = reinterpret_cast<decltype(error)>(dlsym(lib, "watch_error"));
    engine = open();
    if (!engine) die(error());
    fd = wake(engine);
  }

  // Waits for the wake byte, then hands every record taken to seen(kind, path);
  // stops when seen returns true.
  template <class Seen>
  void drain(Seen seen) {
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
          std::string path(reinterpret_cast<const char*>(r + 10), p);
          std::string extra(reinterpret_cast<const char*>(r + 14 + p), e);
          at += 14 + p + e;
          if (r[4] == WATCH_FAILED) die(extra);
          if (seen(r[4], path)) return;
        }
      }
    }
  }
};

int watch_with_vigilet(const std::string& dir) {
  Vigilet v;
  auto want = expected();
  if (v.subscribe(v.engine, 1, reinterpret_cast<const uint8_t*>(dir.data()), dir.size(), 1, nullptr, 0) != 0)
    die(v.error());
  v.drain([](uint8_t kind, const std::string&) { return kind == WATCH_SUBSCRIBED; });
  printf("ready\n");
  fflush(stdout);
  v.drain([&](uint8_t kind, const std::string& path) {
    auto it = want.find(path);
    char expect = kind == WATCH_APPEARED ? 'c' : kind == WATCH_MODIFIED ? 'm' : kind == WATCH_REMOVED ? 'r' : 0;
    if (it != want.end() && it->second == expect) want.erase(it);
    return want.empty();
  });
  printf("done %lld\n", (long long)monotonic_ns());
  fflush(stdout);
  return 0;
}

struct Child {
  pid_t pid = -1;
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
};

// Spawns argv with its standard output (or, with from_stderr, its standard
// error) on a pipe.
Child spawn(const std::vector<std::string>& args, bool from_stderr = false) {
  int ends[2];
  if (pipe2(ends, O_CLOEXEC) != 0) die("pipe");
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, ends[1], from_stderr ? 2 : 1);
  std::vector<char*> argv;
  for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  Child child;
  if (posix_spawnp(&child.pid, argv[0], &actions, nullptr, argv.data(), environ) != 0) die("cannot start " + args[0]);
  posix_spawn_file_actions_destroy(&actions);
  close(ends[1]);
  child.out = ends[0];
  return child;
}

struct Result {
  double latency_ms = 0, cpu_ms = 0, rss_mib = 0;
  bool ok = false;
};

Result finish(Child& child, bool ok, bool kill_it) {
  if (kill_it || !ok) kill(child.pid, SIGTERM);
  int status;
  rusage usage{};
  wait4(child.pid, &status, 0, &usage);
  close(child.out);
  Result r;
  r.ok = ok;
  r.cpu_ms = (usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) * 1e3 +
             (usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e3;
  r.rss_mib = usage.ru_maxrss / 1024.0;
  return r;
}

// A watcher that prints "ready" and later "done <monotonic ns>".
Result run_reporting(const std::vector<std::string>& args, const std::string& dir) {
  prepare(dir);
  Child child = spawn(args);
  std::string line;
  int64_t deadline = monotonic_ns() + 120'000'000'000;
  if (!child.line(line, deadline) || line != "ready") return finish(child, false, true);
  int64_t start = monotonic_ns();
  burst(dir);
  bool ok = child.line(line, deadline) && line.rfind("done ", 0) == 0;
  if (!ok) fprintf(stderr, "watch_burst: %s gave \"%s\" instead of done\n", args[0].c_str(), line.c_str());
  Result r = finish(child, ok, false);
  if (ok) r.latency_ms = (std::stoll(line.substr(5)) - start) / 1e6;
  return r;
}

Result run_inotifywait(const std::string& dir) {
  prepare(dir);
  // inotifywait says on standard error when its watches stand, and prints the
  // events on standard output; both are read here.
  int ends[2], err[2];
  if (pipe2(ends, O_CLOEXEC) != 0 || pipe2(err, O_CLOEXEC) != 0) die("pipe");
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, ends[1], 1);
  posix_spawn_file_actions_adddup2(&actions, err[1], 2);
  std::vector<std::string> args = {"inotifywait", "-m", "-r", "-e", "create", "-e", "modify", "-e", "delete",
                                   "--format", "%e %w%f", dir};
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  Child child;
  if (posix_spawnp(&child.pid, "inotifywait", &actions, nullptr, argv.data(), environ) != 0) die("no inotifywait");
  close(ends[1]);
  close(err[1]);
  child.out = err[0];
  std::string line;
  int64_t deadline = monotonic_ns() + 120'000'000'000;
  bool ready = false;
  while (!ready && child.line(line, deadline)) ready = line.find("Watches established") != std::string::npos;
  child.out = ends[0];
  child.pending.clear();
  if (!ready) return finish(child, false, true);
  // Its output is read while the burst runs: a full pipe would stall it and
  // let the kernel's queue overflow.
  auto want = expected();
  int64_t last = 0;
  std::thread reader([&] {
    std::string got;
    // Lost events never come: five quiet seconds end the wait.
    const int64_t quiet = 5'000'000'000;
    while (!want.empty() && child.line(got, std::min(deadline, monotonic_ns() + quiet))) {
      int64_t now = monotonic_ns();
      size_t blank = got.find(' ');
      if (blank == std::string::npos || got.size() < blank + dir.size() + 2) continue;
      std::string events = got.substr(0, blank);
      std::string rel = got.substr(blank + 1 + dir.size() + 1);
      auto it = want.find(rel);
      if (it == want.end()) continue;
      char kind = it->second;
      if ((kind == 'c' && events.find("CREATE") != std::string::npos) ||
          (kind == 'm' && events.find("MODIFY") != std::string::npos) ||
          (kind == 'r' && events.find("DELETE") != std::string::npos)) {
        want.erase(it);
        last = now;
      }
    }
  });
  int64_t start = monotonic_ns();
  burst(dir);
  reader.join();
  int64_t done = last;
  if (!want.empty()) fprintf(stderr, "watch_burst: inotifywait: %zu changes not seen\n", want.size());
  close(err[0]);
  Result r = finish(child, want.empty(), true);
  r.latency_ms = (done - start) / 1e6;
  return r;
}

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v.empty() ? 0 : v[v.size() / 2];
}

int compare(const std::string& dir, int runs, const std::string& node, const std::string& parcel_js,
            const std::string& binding) {
  std::string self = fs::read_symlink("/proc/self/exe");
  struct Peer {
    const char* name;
    std::vector<Result> results;
  };
  std::vector<Peer> peers = {{"libvigilet", {}}, {"@parcel/watcher 2.6.0", {}}, {"inotifywait -mr", {}}};
  for (int run = 0; run < runs; ++run) {
    peers[0].results.push_back(run_reporting({self, "vigilet", dir}, dir));
    if (!binding.empty()) peers[1].results.push_back(run_reporting({node, parcel_js, binding, "burst", dir}, dir));
    peers[2].results.push_back(run_inotifywait(dir));
  }
  fs::remove_all(dir);
  printf("burst: 10,000 created, 5,000 modified, 5,000 removed in 200 folders; median of %d runs\n", runs);
  printf("%-24s %14s %12s %12s\n", "watcher", "first-to-last", "cpu", "peak rss");
  double base[3] = {};
  for (size_t p = 0; p < peers.size(); ++p) {
    std::vector<double> latency, cpu, rss;
    size_t complete = 0;
    for (const auto& r : peers[p].results) {
      if (!r.ok) continue;
      ++complete;
      latency.push_back(r.latency_ms);
      cpu.push_back(r.cpu_ms);
      rss.push_back(r.rss_mib);
    }
    if (!complete) {
      printf("%-24s %s\n", peers[p].name, peers[p].results.empty() ? "not run" : "saw every change in no run");
      continue;
    }
    double m[3] = {median(latency), median(cpu), median(rss)};
    if (p == 0) std::copy(m, m + 3, base);
    printf("%-24s %11.1f ms %9.1f ms %8.1f MiB", peers[p].name, m[0], m[1], m[2]);
    if (p > 0) printf("   (x%.2f, x%.2f, x%.2f of libvigilet)", m[0] / base[0], m[1] / base[1], m[2] / base[2]);
    if (complete < peers[p].results.size())
      printf("   [%zu of %zu runs saw every change]", complete, peers[p].results.size());
    printf("\n");
  }
  return 0;
}

void big_tree(const std::string& dir) {
  fs::remove_all(dir);
  for (int d = 0; d < 1000; ++d) {
    std::string folder = dir + "/" + name('d', d, 4);
    fs::create_directories(folder);
    for (int i = 0; i < 100; ++i) write_small(folder + "/" + name('f', i), O_CREAT | O_TRUNC);
  }
}

int snap(const std::string& dir, const std::string& file) {
  Vigilet v;
  auto bytes = [](const std::string& s) { return reinterpret_cast<const uint8_t*>(s.data()); };
  int64_t start = monotonic_ns();
  if (v.snapshot(v.engine, 1, bytes(dir), dir.size(), nullptr, 0, bytes(file), file.size()) != 0) die(v.error());
  v.drain([](uint8_t kind, const std::string&) { return kind == WATCH_SNAPSHOTTED; });
  int64_t middle = monotonic_ns();
  if (v.since(v.engine, 2, bytes(dir), dir.size(), nullptr, 0, bytes(file), file.size()) != 0) die(v.error());
  v.drain([](uint8_t kind, const std::string&) { return kind == WATCH_REPLAYED; });
  fprintf(stderr, "snapshot %.1f ms, since %.1f ms\n", (middle - start) / 1e6, (monotonic_ns() - middle) / 1e6);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::string> a(argv + 1, argv + argc);
  if (a.size() == 2 && a[0] == "vigilet") return watch_with_vigilet(a[1]);
  if (a.size() >= 3 && a[0] == "compare")
    return compare(a[1], std::stoi(a[2]), a.size() > 3 ? a[3] : "", a.size() > 4 ? a[4] : "", a.size() > 5 ? a[5] : "");
  if (a.size() == 2 && a[0] == "big-tree") {
    big_tree(a[1]);
    return 0;
  }
  if (a.size() == 3 && a[0] == "snap") return snap(a[1], a[2]);
  fprintf(stderr, "usage: watch_burst compare DIR RUNS [NODE PARCEL_JS BINDING] | vigilet DIR | big-tree DIR | snap DIR SNAPSHOT\n");
  return 2;
}
