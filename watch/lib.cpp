// The C exports: argument conversion, the per-thread last error, and the
// boundary that keeps every internal fault from reaching the host.
#include <string.h>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "engine.h"
#include "vigilet.h"
#include "walk.h"

namespace vigilet {
namespace {

constexpr const char* NOT_UTF8 = "a path handed to the vigilet is not UTF-8";
constexpr const char* NO_HANDLE = "no vigilet was handed over";

// One per thread, so a failure must be read on the thread that made the call. Success does not
// clear it: the text means something only after a call has reported failure.
thread_local std::string ERROR;

// The message leaves as a C string, which an embedded NUL would cut short: "a", NUL, "b" becomes
// "a?b".
void set_error(std::string message) {
  for (char& c : message)
    if (c == '\0') c = '?';
  ERROR = std::move(message);
}

// Sets the last error and gives none when the bytes are not UTF-8.
std::optional<std::string> text(const uint8_t* bytes, size_t count) {
  // Returning before the pointer is used lets a caller pass null with a length of 0.
  if (count == 0) return std::string();
  std::string out(reinterpret_cast<const char*>(bytes), count);
  if (!valid_utf8(out)) {
    set_error(NOT_UTF8);
    return std::nullopt;
  }
  return out;
}

// Builds the scope from the root and a list of excludes separated by NUL bytes. A null result
// means the last error is already set, so callers just return -1.
ScopeRef scope(const uint8_t* root, size_t root_length, bool recursive, const uint8_t* excludes,
               size_t excludes_length) {
  auto root_text = text(root, root_length);
  if (!root_text) return nullptr;
  auto all = text(excludes, excludes_length);
  if (!all) return nullptr;
  std::vector<std::string> pieces;
  size_t at = 0;
  // For "a", NUL, "b" (size 3) the first round takes "a" and moves to 2, the second takes "b" and
  // moves to 4, which ends the loop. Empty pieces, from doubled or trailing NULs, are skipped.
  while (at <= all->size()) {
    size_t end = all->find('\0', at);
    if (end == std::string::npos) end = all->size();
    if (end > at) pieces.push_back(all->substr(at, end - at));
    at = end + 1;
  }
  return std::make_shared<const Scope>(std::move(*root_text), recursive, std::move(pieces));
}

// Callers must test the result for null, with the error then set. A handle that is not null must
// come from watch_open, since the cast takes it as it is.
Engine* engine(void* handle) {
  if (!handle) set_error(NO_HANDLE);
  return static_cast<Engine*>(handle);
}

// Turns an error number into the export's result. 0 says only that a worker was started; how the
// request ended follows as a note.
int32_t started(int error) {
  if (error == 0) return 0;
  set_error(system_error_text(error));
  return -1;
}

using JournalRequest = int (Engine::*)(uint32_t, ScopeRef, std::string);

// since and snapshot: the scope, then the snapshot path, then the handle.
int32_t journal_request(void* handle, uint32_t id, const uint8_t* root, size_t root_length, const uint8_t* excludes,
                        size_t excludes_length, const uint8_t* snapshot_path, size_t snapshot_path_length,
                        JournalRequest request) {
  // The journal requests carry no recursive argument, so their scope covers the whole tree.
  auto converted = scope(root, root_length, true, excludes, excludes_length);
  if (!converted) return -1;
  auto path = text(snapshot_path, snapshot_path_length);
  if (!path) return -1;
  Engine* e = engine(handle);
  return e ? started((e->*request)(id, std::move(converted), std::move(*path))) : -1;
}

// Exceptions must not unwind into a C caller, so any of them becomes the failed value: -1 by
// default, nullptr for watch_open. Setting the error text allocates and may throw as well; the
// inner try then swallows that, and the previous text stays.
template <class Body>
auto boundary(Body body, decltype(body()) failed = -1) -> decltype(body()) {
  try {
    return body();
  } catch (...) {
    try {
      set_error(PANIC_TEXT);
    } catch (...) {
    }
    return failed;
  }
}

}  // namespace
}  // namespace vigilet

using namespace vigilet;

extern "C" {

// The pointer reaches into the calling thread's own string: copy the text before the next call on
// that thread, which may replace it, and before the thread ends.
__attribute__((visibility("default"))) const char* watch_error(void) { return ERROR.c_str(); }

__attribute__((visibility("default"))) void* watch_open(void) {
  return boundary(
      [&]() -> void* {
        Engine* out = nullptr;
        if (int error = Engine::open(out)) {
          set_error("the vigilet could not open its wake channel: " + system_error_text(error));
          return nullptr;
        }
        return out;
      },
      nullptr);
}

__attribute__((visibility("default"))) int32_t watch_wake(void* handle) {
  return boundary([&]() -> int32_t {
    Engine* e = engine(handle);
    return e ? e->shared().wake_descriptor() : -1;
  });
}

__attribute__((visibility("default"))) int32_t watch_subscribe(void* handle, uint32_t id, const uint8_t* root,
                                                              size_t root_length, int32_t recursive,
                                                              const uint8_t* excludes, size_t excludes_length) {
  return boundary([&]() -> int32_t {
    // Any nonzero value counts as recursive.
    auto converted = scope(root, root_length, recursive != 0, excludes, excludes_length);
    if (!converted) return -1;
    Engine* e = engine(handle);
    return e ? started(e->subscribe(id, std::move(converted))) : -1;
  });
}

__attribute__((visibility("default"))) int32_t watch_unsubscribe(void* handle, uint32_t id) {
  return boundary([&]() -> int32_t {
    Engine* e = engine(handle);
    // A result of 0 does not mean the watch has stopped; the Unsubscribed note tells that.
    return e ? started(e->unsubscribe(id)) : -1;
  });
}

__attribute__((visibility("default"))) int32_t watch_since(void* handle, uint32_t id, const uint8_t* root,
                                                          size_t root_length, const uint8_t* excludes,
                                                          size_t excludes_length, const uint8_t* snapshot_path,
                                                          size_t snapshot_path_length) {
  return boundary([&]() -> int32_t {
    return journal_request(handle, id, root, root_length, excludes, excludes_length, snapshot_path,
                           snapshot_path_length, &Engine::since);
  });
}

__attribute__((visibility("default"))) int32_t watch_snapshot(void* handle, uint32_t id, const uint8_t* root,
                                                             size_t root_length, const uint8_t* excludes,
                                                             size_t excludes_length, const uint8_t* snapshot_path,
                                                             size_t snapshot_path_length) {
  return boundary([&]() -> int32_t {
    return journal_request(handle, id, root, root_length, excludes, excludes_length, snapshot_path,
                           snapshot_path_length, &Engine::snapshot);
  });
}

__attribute__((visibility("default"))) int32_t watch_take(void* handle, uint8_t* buffer, size_t capacity) {
  return boundary([&]() -> int32_t {
    Engine* e = engine(handle);
    if (!e) return -1;
    // The count travels as an int32_t.
    if (capacity > 2147483647) capacity = 2147483647;
    // As long as take returns no more than capacity, the cast cannot turn the count negative,
    // which leaves -1 free to mean failure.
    return int32_t(e->shared().take(buffer, capacity, presence));
  });
}

}  // extern "C"
