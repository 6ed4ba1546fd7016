// The library under test, loaded with dlopen as the host loads it; a call
// reads FUNDAMEL(fundamel_fd_read)(fd, buffer, length). FUNDAMEL_LIBRARY in the
// environment names another build of it.
#pragma once

#include "../fundamel.h"

#include <dlfcn.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <thread>

namespace fundamel_test {

inline void* library() {
  static void* handle = [] {
    const char* path = std::getenv("FUNDAMEL_LIBRARY");
    if (path == nullptr) path = FUNDAMEL_LIBRARY_PATH;
    void* opened = ::dlopen(path, RTLD_NOW | RTLD_LOCAL);
    if (opened == nullptr) {
      std::fprintf(stderr, "cannot load %s: %s\n", path, ::dlerror());
      std::abort();
    }
    return opened;
  }();
  return handle;
}

template <class Function>
Function* symbol(const char* name) {
  void* found = ::dlsym(library(), name);
  if (found == nullptr) {
    std::fprintf(stderr, "libfundamel lacks %s\n", name);
    std::abort();
  }
  return reinterpret_cast<Function*>(found);
}

// Polls CONDITION until it holds or several seconds have passed.
template <class Condition>
bool eventually(Condition condition, std::chrono::milliseconds limit = std::chrono::seconds(20)) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (!condition()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return true;
}

}  // namespace fundamel_test

#define FUNDAMEL(name) (::fundamel_test::symbol<decltype(name)>(#name))
