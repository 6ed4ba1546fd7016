// The coalesced changes of one watch between two takes, kept as change bits per
// relative path and resolved against the file system only when taken.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <unordered_map>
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
  // The same changes handed one by one to each, without a list of them all.
  void resolve(const Scope& scope, const Presence& presence,
               const std::function<void(Change::Kind, const std::string& rel, bool is_dir)>& each) &&;

  bool touched() const { return touched_; }
  const std::vector<std::pair<std::string, std::string>>& drops() const { return drops_; }
  size_t size() const { return order_.size(); }

 private:
  using Flags = std::unordered_map<std::string, uint8_t>;
  Flags flags_;
  // The entries of flags_ in the order of their first add (their addresses
  // stay put as the map grows), so each path is kept once.
  std::vector<Flags::value_type*> order_;
  std::vector<std::pair<std::string, std::string>> drops_;
  bool touched_ = false;
};

}  // namespace vigilet
