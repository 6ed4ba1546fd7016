// A temporary directory for one test, removed with everything in it.
#pragma once

#include <cstdlib>
#include <stdexcept>
#include <string>

class Scratch {
 public:
  Scratch() {
    char pattern[] = "/tmp/holder-test-XXXXXX";
    if (::mkdtemp(pattern) == nullptr) throw std::runtime_error("mkdtemp failed");
    path_ = pattern;
  }
  ~Scratch() { (void)std::system(("rm -rf '" + path_ + "'").c_str()); }
  Scratch(const Scratch&) = delete;
  Scratch& operator=(const Scratch&) = delete;

  const std::string& path() const { return path_; }

 private:
  std::string path_;
};
