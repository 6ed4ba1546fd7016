// The state that stream callbacks, request workers and the host's takes share:
// pending changes and notes under one lock, encoded records under another, and
// the wake pipe with at most one outstanding byte per drain cycle.
#pragma once

#include <atomic>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "batch.h"
#include "scope.h"
#include "wake.h"

namespace vigilet {

struct SinceResult {
  enum Kind { Changes, Undetermined, Error } kind = Undetermined;
  std::vector<Change> changes;
  std::string message;
};

struct Note {
  enum Kind { Since, Subscribed, Failed, Unsubscribed, Snapshotted } kind;
  uint32_t id;
  std::string message;  // Failed
  SinceResult since;    // Since
};

inline constexpr const char* ENDED_TEXT = "the watched directory was deleted";

struct Encoder {
  std::vector<uint8_t> out;
  std::deque<size_t> ends;

  void record(uint32_t id, uint8_t kind, uint8_t flag, std::string_view path, std::string_view extra);
};

struct Event {
  std::string path;  // absolute
  uint8_t bits;
};

class Shared;

// Where one stream's callbacks deliver. A sink carries the serial of the
// registration it was made for, so a displaced stream can never add to the
// watch that replaced it under the same id.
struct Sink {
  std::shared_ptr<Shared> shared;
  ScopeRef scope;
  uint32_t id = 0;
  uint64_t serial = 0;

  void events(const std::vector<Event>& events) const;
  void dropped(const std::string& path, const std::string& reason) const;
};

class Shared : public std::enable_shared_from_this<Shared> {
 public:
  explicit Shared(Wake wake) : wake_(wake) {}

  Sink open(uint32_t id, ScopeRef scope);
  void note(Note note);
  void forget(uint32_t id);
  size_t take(uint8_t* buffer, size_t capacity, const Presence& presence);

  int wake_descriptor() const { return wake_.read_end; }

 private:
  friend struct Sink;

  struct Watched {
    std::optional<std::pair<uint64_t, uint64_t>> span;
    Batch batch;
    ScopeRef scope;
    bool active = true;
    uint64_t serial = 0;
  };
  struct Pending {
    std::vector<Note> notes;
    std::map<uint32_t, Watched> watched;
    uint64_t serials = 0;
  };
  // One watch's batch of the current drain cycle, encoded a piece at a time.
  struct Gathered {
    uint32_t id;
    uint64_t serial;
    ScopeRef scope;
    std::string extra;  // the span
    Batch batch;
    size_t next = 0;    // the first entry not yet encoded
  };
  // The records of the current drain cycle: the notes gathered with it, then
  // the batches. Only what the host's buffer can take next is encoded, so a
  // cycle of many changes never holds them twice.
  struct Ready {
    Encoder encoder;
    size_t cursor = 0;
    std::deque<Note> notes;
    size_t note_next = 0;  // the first change of notes.front() not yet encoded
    std::deque<Gathered> gathered;
  };

  void ring();
  void gather();
  // Encodes records of the cycle until at least want bytes wait untaken or the
  // cycle is all encoded.
  void fill(size_t want, const Presence& presence);
  void encode_note(Encoder& encoder, const Note& note);

  Wake wake_;
  std::mutex pending_lock_;
  Pending pending_;
  std::mutex ready_lock_;
  Ready ready_;
  std::atomic<bool> signalled_{false};
};

}  // namespace vigilet
