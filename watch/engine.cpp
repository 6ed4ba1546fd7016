/*
 * Runs each request on a detached thread of its own and reports the outcome as a note in the
 * shared state, so the returned number covers the thread's creation only. Workers hold a share of
 * the inner state, which therefore outlives whatever call started them. Nothing orders two
 * requests for the same id: the lock guards the table of watches, not the sequence of the workers.
 */
#include "engine.h"

#include <pthread.h>

#include <system_error>
#include <vector>
#include <thread>

namespace vigilet {

int Engine::open(Engine*& out) {
  Wake wake;
  if (int error = Wake::create(wake)) return error;
  auto inner = std::make_shared<Inner>();
  inner->shared = std::make_shared<Shared>(wake);
  out = new Engine();
  out->inner_ = std::move(inner);
  // Engines live until the process ends; the list keeps them in reach of leak
  // checkers, which would otherwise take them for lost.
  static std::mutex lock;
  static auto* engines = new std::vector<Engine*>();
  std::lock_guard guard(lock);
  engines->push_back(out);
  return 0;
}

template <class Body>
int Engine::work(const char* name, uint32_t id, Body body) {
  try {
    std::thread worker([inner = inner_, id, name, body = std::move(body)]() mutable {
      std::string label = std::string("watch-") + name;
      // Longer names are refused whole, so "watch-unsubscribe" (17 bytes) is cut to
      // "watch-unsubscri".
      pthread_setname_np(pthread_self(), label.substr(0, 15).c_str());
      try {
        body(*inner);
      } catch (...) {
        // The host waits for one outcome per request: a fault still gives one.
        try {
          inner->shared->note({Note::Failed, id, PANIC_TEXT, {}});
        } catch (...) {
        }
      }
    });
    worker.detach();
  } catch (const std::system_error& e) {
    // A code of 0 would read as success, so EAGAIN takes its place.
    return e.code().value() ? e.code().value() : EAGAIN;
  }
  return 0;
}

int Engine::subscribe(uint32_t id, ScopeRef scope) {
  return work("subscribe", id, [id, scope = std::move(scope)](Inner& inner) {
    // The watch needs its sink at creation, so the id is opened first and must be forgotten again
    // if the watch fails.
    Sink sink = inner.shared->open(id, scope);
    auto opened = Platform::watch(std::move(sink));
    if (auto* message = std::get_if<std::string>(&opened)) {
      inner.shared->forget(id);
      inner.shared->note({Note::Failed, id, std::move(*message), {}});
      return;
    }
    std::unique_ptr<Watch> displaced;
    {
      std::lock_guard lock(inner.lock);
      auto& slot = inner.watches[id];
      // A second subscribe for an id swaps the watches under the lock; the old one is stopped
      // outside it, before Subscribed is noted.
      displaced = std::exchange(slot, std::move(std::get<std::unique_ptr<Watch>>(opened)));
    }
    if (displaced) displaced->stop();
    inner.shared->note({Note::Subscribed, id, {}, {}});
  });
}

int Engine::unsubscribe(uint32_t id) {
  return work("unsubscribe", id, [id](Inner& inner) {
    std::unique_ptr<Watch> removed;
    {
      std::lock_guard lock(inner.lock);
      auto it = inner.watches.find(id);
      if (it != inner.watches.end()) {
        removed = std::move(it->second);
        inner.watches.erase(it);
      }
    }
    if (removed) removed->stop();
    // The id's state goes only after stop has returned. An id without a watch still gets its
    // Unsubscribed note.
    inner.shared->forget(id);
    inner.shared->note({Note::Unsubscribed, id, {}, {}});
  });
}

int Engine::since(uint32_t id, ScopeRef scope, std::string path) {
  return work("since", id, [id, scope = std::move(scope), path = std::move(path)](Inner& inner) {
    // Inside a member, a plain since would find Engine::since, hence the namespace.
    inner.shared->note({Note::Since, id, {}, vigilet::since(scope, path)});
  });
}

int Engine::snapshot(uint32_t id, ScopeRef scope, std::string path) {
  return work("snapshot", id, [id, scope = std::move(scope), path = std::move(path)](Inner& inner) {
    if (auto message = vigilet::snapshot(*scope, path))
      inner.shared->note({Note::Failed, id, std::move(*message), {}});
    else
      inner.shared->note({Note::Snapshotted, id, {}, {}});
  });
}

}  // namespace vigilet
