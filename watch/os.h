// The operating-system binding: event streams for live watches and replays,
// the callback that turns stream flags into change bits, the presence test, and
// snapshots with replay since them. The platform itself is reached only through
// the layer in linux/.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "batch.h"
#include "linux/events.h"
#include "scope.h"
#include "shared.h"

namespace vigilet {

// A running watch. Destroying one without stop leaves its stream running, so
// every path that takes a watch out of the engine calls stop.
class Watch {
 public:
  virtual ~Watch() = default;
  virtual void stop() = 0;
};

// The replay state shared by a replay stream's callback and the waiting worker.
struct History {
  std::mutex lock;
  std::condition_variable wake;
  Batch batch;
  std::optional<std::string> lost;
  bool done = false;
};

// A stream callback's context: a live watch's sink, or a replay.
struct Handler {
  std::optional<Sink> sink;
  ScopeRef scope;
  std::shared_ptr<History> history;
};

// Reason texts for lost events.
inline constexpr const char* USER_DROPPED_TEXT = "FSEvents dropped events its client did not take in time";
inline constexpr const char* KERNEL_DROPPED_TEXT = "the kernel dropped file system events";
inline constexpr const char* COALESCED_TEXT = "FSEvents coalesced too many events under this directory";
inline constexpr const char* MOUNT_TEXT = "a volume was mounted or unmounted under this directory";
inline constexpr const char* JOURNAL_CHANGED_TEXT = "the watched volume or directory changed under the journal";

// The stream callback, one call per delivered group of events.
void heard(const Handler& handler, const std::vector<layer::RawEvent>& events);

int presence(const std::string& path);

class Stream {
 public:
  static std::variant<std::unique_ptr<Stream>, std::string> open(const ScopeRef& scope, uint64_t since,
                                                                  std::unique_ptr<Handler> handler);
  void close();
  ~Stream();

 private:
  std::unique_ptr<Handler> handler_;
  std::unique_ptr<layer::EventStream> stream_;
};

struct Platform {
  static std::variant<std::unique_ptr<Watch>, std::string> watch(Sink sink);
};

// The volume UUID of the root (none when it has none), or a message.
std::variant<std::optional<std::string>, std::string> journal(const std::string& root);
std::optional<std::string> snapshot(const Scope& scope, const std::string& path);
SinceResult since(const ScopeRef& scope, const std::string& path);

// The event id of line 2 of a snapshot file with its line 3, or none when the
// text is no usable snapshot.
std::optional<std::pair<uint64_t, std::string>> parse_snapshot(std::string_view text);

// A snapshot file is three short lines; a larger file, or anything but a
// regular file, is no snapshot.
inline constexpr size_t SNAPSHOT_BYTES = 4096;
std::optional<std::pair<uint64_t, std::string>> read_snapshot(const std::string& path);

}  // namespace vigilet
