// The Linux stand-in for the platform's per-volume event journal: a per-user
// store under $XDG_STATE_HOME/vigilet (else ~/.local/state/vigilet) holding a
// random UUID and an event-id counter per volume, and one recorded tree state
// per snapshot. Replay since an id compares that record with the tree now.
//
// Every change of the store happens under an exclusive flock of its lock file,
// and every file is written whole to a temporary name, synced and renamed, so a
// killed process leaves the store as it was.
//
// The records of all volumes together are bounded by size and age, not by
// their number: a record is used when it is written and each time a since
// replays it (its modification time is its last use). After every snapshot,
// records unused for STORE_BOUNDS.unused_seconds are dropped, and then, while
// the records hold more than STORE_BOUNDS.bytes, the least recently used
// record goes; the record just written always stays. A since whose record was
// dropped is undetermined.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "events.h"

namespace vigilet::layer {

struct StoreBounds {
  uint64_t bytes;
  int64_t unused_seconds;
};
inline constexpr StoreBounds STORE_BOUNDS{512ull << 20, 30 * 24 * 3600};

std::string store_directory();

// The UUID of the volume holding path (links followed), upper-case 8-4-4-4-12,
// made the first time the volume is seen. None when the store cannot be used.
std::optional<std::string> volume_uuid(const std::string& path);

// Moves the volume's counter on and returns the new event id, or a message.
std::variant<uint64_t, std::string> next_event_id(const std::string& uuid);

// Records the whole tree below root (no exclusions) as the state at id, or a message.
std::optional<std::string> record_tree(const std::string& uuid, uint64_t id, const std::string& root);

// Drops records of the store as a snapshot does, to the bounds given.
void prune_store(const StoreBounds& bounds);

// The events that lead from the state recorded at id to the tree below root
// now, in path order; a lone MustScanSubDirs on the root when the record is
// missing or root lies outside the recorded root.
std::vector<RawEvent> replay(const std::string& root, const std::vector<std::string>& exclusions, uint64_t id);

// One recorded entry; the path is relative to the recorded root.
struct Entry {
  std::string path;
  uint8_t type;  // 1 file, 2 directory, 3 symbolic link, 4 other
  uint64_t inode;
  uint64_t size;
  int64_t ctime_ns;
  int64_t mtime_ns;
};

// The whole-list forms of the streaming walk, record and compare that
// snapshot and replay use, for the tests and fuzz targets.

// A recorded tree state as the store keeps it.
struct TreeRecord {
  std::string base;  // the recorded root without a trailing '/'
  int64_t started_ns = 0;
  std::vector<Entry> entries;
};

std::string encode_record(const TreeRecord& record);
// None unless the bytes are one whole record.
std::optional<TreeRecord> decode_record(std::string_view bytes);

// The differences between two sorted entry lists as (relative path, flags).
// An entry whose change time is at or after started_ns may have changed while
// it was recorded, so it counts as modified.
std::vector<std::pair<std::string, uint32_t>> differences(const std::vector<Entry>& before, int64_t started_ns,
                                                          const std::vector<Entry>& now);

// The tree below root, sorted by path, with excluded subtrees (relative
// paths) left out.
std::vector<Entry> list_tree(const std::string& root, const std::vector<std::string>& excluded_rel);

}  // namespace vigilet::layer
