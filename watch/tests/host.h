// The host's side of the library for the tests: loads libvigilet with dlopen,
// drains records the way a host does (poll the wake pipe, read its bytes, take
// until 0) and waits for records with generous deadlines.
#pragma once

#include <dlfcn.h>
#include <fcntl.h>
#include <poll.h>
#include <sched.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "records.h"
#include "vigilet.h"

extern char** environ;

namespace host {

struct Library {
  decltype(&::watch_error) error;
  decltype(&::watch_open) open;
  decltype(&::watch_wake) wake;
  decltype(&::watch_subscribe) subscribe;
  decltype(&::watch_unsubscribe) unsubscribe;
  decltype(&::watch_since) since;
  decltype(&::watch_snapshot) snapshot;
  decltype(&::watch_take) take;

  static const Library& get() {
    static Library library = [] {
      void* handle = dlopen(VIGILET_LIBRARY_PATH, RTLD_NOW | RTLD_LOCAL);
      if (!handle) {
        fprintf(stderr, "dlopen: %s\n", dlerror());
        abort();
      }
      Library l;
      auto find = [&](auto& slot, const char* name) {
        void* symbol = dlsym(handle, name);
        if (!symbol) {
          fprintf(stderr, "no %s in the library\n", name);
          abort();
        }
        slot = reinterpret_cast<std::remove_reference_t<decltype(slot)>>(symbol);
      };
      find(l.error, "watch_error");
      find(l.open, "watch_open");
      find(l.wake, "watch_wake");
      find(l.subscribe, "watch_subscribe");
      find(l.unsubscribe, "watch_unsubscribe");
      find(l.since, "watch_since");
      find(l.snapshot, "watch_snapshot");
      find(l.take, "watch_take");
      return l;
    }();
    return library;
  }
};

inline const uint8_t* bytes(const std::string& s) { return reinterpret_cast<const uint8_t*>(s.data()); }

using records::Record;
using records::parse;

using Clock = std::chrono::steady_clock;
inline constexpr auto DEADLINE = std::chrono::seconds(20);

class Engine {
 public:
  Engine() : lib(Library::get()) {
    handle = lib.open();
    EXPECT_NE(handle, nullptr) << lib.error();
    wake = lib.wake(handle);
  }

  // Reads the wake byte if one waits (up to timeout_ms) and takes until 0.
  // Returns whether anything was taken.
  bool drain(int timeout_ms) {
    pollfd p{wake, POLLIN, 0};
    if (poll(&p, 1, timeout_ms) > 0) {
      char sink[64];
      [[maybe_unused]] ssize_t n = read(wake, sink, sizeof sink);
    }
    bool any = false;
    std::vector<uint8_t> buffer(1 << 20);
    for (;;) {
      int32_t n = lib.take(handle, buffer.data(), buffer.size());
      EXPECT_GE(n, 0) << lib.error();
      if (n <= 0) break;
      any = true;
      for (auto& r : parse(buffer.data(), size_t(n))) records.push_back(std::move(r));
    }
    return any;
  }

  // Drains until done(records) holds or the deadline passes.
  bool wait(const std::function<bool(const std::vector<Record>&)>& done,
            std::chrono::milliseconds within = DEADLINE) {
    auto end = Clock::now() + within;
    while (!done(records)) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - Clock::now()).count();
      if (left <= 0) return false;
      drain(int(std::min<long>(left, 200)));
    }
    return true;
  }

  // Waits for the first record of id and kind after index from; returns its index or -1.
  long wait_kind(uint32_t id, uint8_t kind, size_t from = 0) {
    long found = -1;
    wait([&](const std::vector<Record>& rs) {
      for (size_t i = from; i < rs.size(); ++i)
        if (rs[i].id == id && rs[i].kind == kind) return found = long(i), true;
      return false;
    });
    return found;
  }

  // Drains for a quiet spell and returns what arrived in it.
  std::vector<Record> settle(std::chrono::milliseconds spell = std::chrono::milliseconds(300)) {
    size_t from = records.size();
    auto end = Clock::now() + spell;
    while (Clock::now() < end) drain(50);
    return {records.begin() + long(from), records.end()};
  }

  int32_t subscribe(uint32_t id, const std::string& root, bool recursive = true, const std::string& excludes = "") {
    return lib.subscribe(handle, id, bytes(root), root.size(), recursive, bytes(excludes), excludes.size());
  }
  int32_t snapshot(uint32_t id, const std::string& root, const std::string& file, const std::string& excludes = "") {
    return lib.snapshot(handle, id, bytes(root), root.size(), bytes(excludes), excludes.size(), bytes(file),
                        file.size());
  }
  int32_t since(uint32_t id, const std::string& root, const std::string& file, const std::string& excludes = "") {
    return lib.since(handle, id, bytes(root), root.size(), bytes(excludes), excludes.size(), bytes(file),
                     file.size());
  }

  // Subscribes and waits for Subscribed; fails the test otherwise.
  void watch(uint32_t id, const std::string& root, bool recursive = true, const std::string& excludes = "") {
    ASSERT_EQ(subscribe(id, root, recursive, excludes), 0) << lib.error();
    long at = -1;
    ASSERT_TRUE(wait([&](const std::vector<Record>& rs) {
      for (size_t i = 0; i < rs.size(); ++i)
        if (rs[i].id == id && (rs[i].kind == WATCH_SUBSCRIBED || rs[i].kind == WATCH_FAILED))
          return at = long(i), true;
      return false;
    }));
    ASSERT_EQ(records[at].kind, WATCH_SUBSCRIBED) << records[at].extra;
  }

  const Library& lib;
  void* handle = nullptr;
  int wake = -1;
  std::vector<Record> records;
};

// A temporary folder, removed with everything in it.
struct TempDir {
  std::string path;
  TempDir() {
    std::string pattern = std::filesystem::temp_directory_path() / "vigilet-test.XXXXXX";
    char* made = mkdtemp(pattern.data());
    if (!made) abort();
    path = made;
  }
  ~TempDir() {
    std::error_code ignored;
    std::filesystem::remove_all(path, ignored);
  }
  std::string operator/(const std::string& rel) const { return path + "/" + rel; }
};

inline void write_file(const std::string& path, const std::string& content) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << content;
}

inline void make_dirs(const std::string& path) { std::filesystem::create_directories(path); }

// The journal store of this test process lives in a folder of its own. Set
// before any engine exists, so no library thread reads the environment then.
struct StateHome : ::testing::Environment {
  TempDir dir;
  void SetUp() override { setenv("XDG_STATE_HOME", dir.path.c_str(), 1); }
};

// Lowered kernel limits for a test: the test program runs again as
//   PROGRAM --namespace WATCHES INSTANCES --gtest_filter=InNamespace.NAME
// in a user and mount namespace of its own, where it may set the inotify
// limits of its user (/proc/sys/user/max_inotify_*) without touching the
// machine's. The InNamespace tests run only there.
namespace limited {

inline bool inside = false;
constexpr int REFUSED = 77;

inline bool put(const std::string& path, const std::string& text) {
  int fd = ::open(path.c_str(), O_WRONLY | O_CLOEXEC);
  if (fd < 0) return false;
  bool ok = ::write(fd, text.data(), text.size()) == ssize_t(text.size());
  ::close(fd);
  return ok;
}

// Called first thing in main, while the process has one thread. Returns
// whether main goes on; the arguments lose the namespace options.
inline bool enter(int& argc, char** argv) {
  if (argc < 4 || std::string(argv[1]) != "--namespace") {
    // Run alone, the program leaves out what needs the namespace.
    ::testing::GTEST_FLAG(filter) = "-InNamespace.*";
    return true;
  }
  uid_t uid = getuid();
  gid_t gid = getgid();
  if (unshare(CLONE_NEWUSER | CLONE_NEWNS) != 0 || !put("/proc/self/setgroups", "deny") ||
      !put("/proc/self/uid_map", "0 " + std::to_string(uid) + " 1\n") ||
      !put("/proc/self/gid_map", "0 " + std::to_string(gid) + " 1\n") ||
      !put("/proc/sys/user/max_inotify_watches", argv[2]) || !put("/proc/sys/user/max_inotify_instances", argv[3])) {
    fprintf(stderr, "no user namespace with lowered limits here: %s\n", strerror(errno));
    exit(REFUSED);
  }
  inside = true;
  for (int i = 4; i <= argc; ++i) argv[i - 3] = argv[i];
  argc -= 3;
  return true;
}

// Runs InNamespace.name under the limits and expects it to pass; skips where
// the namespace is refused.
inline void run(const std::string& name, long watches, long instances) {
  std::string self = std::filesystem::read_symlink("/proc/self/exe");
  std::string filter = "--gtest_filter=InNamespace." + name;
  std::string w = std::to_string(watches), i = std::to_string(instances);
  const char* argv[] = {self.c_str(), "--namespace", w.c_str(), i.c_str(), filter.c_str(), nullptr};
  int ends[2];
  ASSERT_EQ(pipe2(ends, O_CLOEXEC), 0);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, ends[1], 1);
  posix_spawn_file_actions_adddup2(&actions, ends[1], 2);
  pid_t child;
  int spawned = posix_spawn(&child, self.c_str(), &actions, nullptr, const_cast<char**>(argv), environ);
  posix_spawn_file_actions_destroy(&actions);
  close(ends[1]);
  ASSERT_EQ(spawned, 0);
  std::string output;
  char chunk[4096];
  for (ssize_t n; (n = read(ends[0], chunk, sizeof chunk)) > 0;) output.append(chunk, size_t(n));
  close(ends[0]);
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status)) << "status " << status << "\n" << output;
  if (WEXITSTATUS(status) == REFUSED) GTEST_SKIP() << output;
  EXPECT_EQ(WEXITSTATUS(status), 0) << output;
  EXPECT_NE(output.find("[  PASSED  ] 1 test"), std::string::npos) << output;
}

}  // namespace limited

}  // namespace host
