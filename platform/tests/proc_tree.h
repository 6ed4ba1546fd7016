// A folder laid out like /proc, for the library's readers: each process is a
// folder named by its pid holding the files a test gives it.
#pragma once

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

namespace fundamel_test {

// The fields of a /proc/PID/stat line that the readers use; the rest are 0.
struct StatLine {
  int pid = 0;
  std::string name = "sleep";
  char state = 'S';
  int parent = 1;
  int group = 0;    // the pid when 0
  unsigned tty = 0;  // field 7, as the kernel encodes the device
  unsigned long long user = 0, system = 0, children_user = 0, children_system = 0;  // ticks
  int threads = 1;
  unsigned long long start = 100;  // ticks since boot

  std::string text() const {
    std::string line = std::to_string(pid) + " (" + name + ") " + state + ' ' + std::to_string(parent) + ' ' +
                       std::to_string(group != 0 ? group : pid) + ' ' + std::to_string(group != 0 ? group : pid) +
                       ' ' + std::to_string(tty) + " -1 4194304 0 0 0 0 " + std::to_string(user) + ' ' +
                       std::to_string(system) + ' ' + std::to_string(children_user) + ' ' +
                       std::to_string(children_system) + " 20 0 " + std::to_string(threads) + " 0 " +
                       std::to_string(start);
    for (int field = 23; field <= 52; ++field) line += " 0";
    return line + '\n';
  }
};

class ProcTree {
 public:
  ProcTree() {
    char folder[] = "/tmp/fundamel-proc-XXXXXX";
    if (::mkdtemp(folder) == nullptr) std::abort();
    root_ = folder;
  }
  ~ProcTree() {
    std::error_code ignored;
    std::filesystem::remove_all(root_, ignored);
  }
  ProcTree(const ProcTree&) = delete;
  ProcTree& operator=(const ProcTree&) = delete;

  const char* root() const { return root_.c_str(); }
  std::string path(const std::string& relative) const { return root_ + '/' + relative; }

  // Writes RELATIVE (making its folders) with exactly CONTENT.
  void file(const std::string& relative, const std::string& content) const {
    const std::filesystem::path target = path(relative);
    std::filesystem::create_directories(target.parent_path());
    std::ofstream out(target, std::ios::binary | std::ios::trunc);
    out.write(content.data(), static_cast<std::streamsize>(content.size()));
    ASSERT_TRUE(out.good()) << target;
  }

  void link(const std::string& relative, const std::string& target) const {
    const std::filesystem::path at = path(relative);
    std::filesystem::create_directories(at.parent_path());
    ASSERT_EQ(::symlink(target.c_str(), at.c_str()), 0) << at;
  }

  // A process with its stat line alone.
  void stat(const StatLine& line) const { file(std::to_string(line.pid) + "/stat", line.text()); }

  // A process with its stat line and the status lines that name it a process
  // (not another thread of one), followed by EXTRA.
  void process(const StatLine& line, const std::string& extra = "") const {
    stat(line);
    file(std::to_string(line.pid) + "/status", "Name:\t" + line.name + "\nUmask:\t0022\nState:\tS (sleeping)\nTgid:\t" +
                                                  std::to_string(line.pid) + "\nPid:\t" + std::to_string(line.pid) +
                                                  '\n' + extra);
  }

 private:
  std::string root_;
};

}  // namespace fundamel_test
