// The engine behind one handle: the shared record state, the table of running
// watches, and one short-lived detached worker thread per request.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>

#include "os.h"
#include "scope.h"
#include "shared.h"

namespace vigilet {

struct Inner {
  std::shared_ptr<Shared> shared;
  std::mutex lock;  // over watches; never held while a watch stops
  std::map<uint32_t, std::unique_ptr<Watch>> watches;
};

class Engine {
 public:
  // A new engine, or the error number of its wake pipe.
  static int open(Engine*& out);

  // Each returns 0 once the request was handed to its worker, else the error
  // number of the thread creation.
  int subscribe(uint32_t id, ScopeRef scope);
  int unsubscribe(uint32_t id);
  int since(uint32_t id, ScopeRef scope, std::string path);
  int snapshot(uint32_t id, ScopeRef scope, std::string path);

  Shared& shared() const { return *inner_->shared; }

 private:
  template <class Body>
  int work(const char* name, uint32_t id, Body body);

  std::shared_ptr<Inner> inner_;
};

inline constexpr const char* PANIC_TEXT = "a panic was contained at the vigilet boundary";

}  // namespace vigilet
