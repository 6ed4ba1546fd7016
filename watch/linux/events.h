// The Linux stand-in for the platform's event streams: a live stream watches one
// tree with inotify, a replay stream replays the journal store since an event
// id, and both hand the code above them events carrying the platform's flag
// values, so that code never speaks to inotify. Live streams share the
// process's one inotify instance and its reader thread, which runs their
// callbacks; a replay runs on a thread of its own.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace vigilet::layer {

// Event flag values of the platform's stream interface.
enum : uint32_t {
  MustScanSubDirs = 0x1,
  UserDropped = 0x2,
  KernelDropped = 0x4,
  EventIdsWrapped = 0x8,
  HistoryDone = 0x10,
  RootChanged = 0x20,
  Mount = 0x40,
  Unmount = 0x80,
  ItemCreated = 0x100,
  ItemRemoved = 0x200,
  ItemInodeMetaMod = 0x400,
  ItemRenamed = 0x800,
  ItemModified = 0x1000,
  ItemIsFile = 0x10000,
  ItemIsDir = 0x20000,
};

// No history, only events from now on.
inline constexpr uint64_t SINCE_NOW = 0xFFFFFFFFFFFFFFFFull;

struct RawEvent {
  std::string path;  // absolute; bytes as the file system names them
  uint32_t flags;
};

// Callbacks of one stream never overlap; those of live streams run one at a
// time on the reader thread.
using Callback = std::function<void(const std::vector<RawEvent>&)>;

struct StreamSettings {
  std::string root;  // as the host passed it; one trailing '/' tolerated
  uint64_t since = SINCE_NOW;
  std::chrono::milliseconds latency{10};
  bool recursive = true;                 // false: only the root's own entries need watching
  std::vector<std::string> exclusions;   // absolute subtrees not to watch
  std::string label = "watch";           // a replay's thread name
};

class EventStream {
 public:
  virtual ~EventStream() = default;
  // Nothing runs until start. Null with errno set when no stream can be made.
  static std::unique_ptr<EventStream> create(StreamSettings settings, Callback callback);
  // False with errno set when the stream cannot start.
  virtual bool start() = 0;
  // When it returns no callback runs or will run. Never called from the
  // stream's own thread.
  virtual void stop() = 0;
};

}  // namespace vigilet::layer
