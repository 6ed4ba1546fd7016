// The coalesced changes of one watch between two takes, kept as change bits per
// relative path and resolved against the file system only when taken.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "scope.h"

namespace vigilet {

enum : uint8_t { CREATED = 1, MODIFIED = 2, REMOVED = 4, RENAMED = 8 };

// 0 absent, 1 exists and is not a directory, 2 a directory.
using Presence = std::function<int(const std::string&)>;

struct Change {
  enum Kind : uint8_t { Appeared = 1, Modified = 2, Removed = 3 };
  Kind kind;
  std::string path;
  bool is_dir = false;

  bool operator==(const Change&) const = default;
};

class Batch {
 public:
  void add(std::string_view rel, uint8_t bits);
  void drop_subtree(std::string_view rel, std::string_view reason);
  std::vector<Change> resolve(const Scope& scope, const Presence& presence) &&;

  // The paths in the order of their first add, with their bits.
  size_t size() const { return entries_.size(); }
  std::string_view path(size_t i) const { return {text_.data() + entries_[i].at, entries_[i].size}; }
  uint8_t bits(size_t i) const { return entries_[i].bits; }
  // What entry i is now: its kind, and whether it is a directory.
  std::pair<Change::Kind, bool> resolve(size_t i, const Scope& scope, const Presence& presence) const;

  bool touched() const { return touched_; }
  const std::vector<std::pair<std::string, std::string>>& drops() const { return drops_; }

 private:
  struct Entry {
    uint32_t at, size;
    uint8_t bits;
  };
  void grow();

  // A batch can hold many thousands of paths between two takes: their bytes sit
  // back to back in one text, found through an open-addressed table of entry
  // numbers (plus one; 0 is a free slot), at most half full.
  std::string text_;
  std::vector<Entry> entries_;
  std::vector<uint32_t> slots_;
  std::vector<std::pair<std::string, std::string>> drops_;
  bool touched_ = false;
};

}  // namespace vigilet
