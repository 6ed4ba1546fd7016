// What one watch or request covers: a root, its excluded subtrees and its depth.
// Pure byte operations: nothing here touches the file system, resolves links or
// canonicalises, so two paths are the same only when their bytes are equal.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

namespace vigilet {

class Scope {
 public:
  Scope(std::string root, bool recursive, std::vector<std::string> excludes);

  // The path relative to the root ("" for the root itself), or none when the
  // path is neither the root nor below it.
  std::optional<std::string> relative(std::string_view path) const;
  // The relative path when a watch keeps events of this path, else none.
  std::optional<std::string> kept(std::string_view path) const;
  // Whether rel lies in an excluded subtree (by whole components).
  bool excludes(std::string_view rel) const;
  std::string absolute(std::string_view rel) const;

  const std::string& root() const { return root_; }
  const std::string& base() const { return base_; }
  const std::vector<std::string>& exclude_list() const { return excludes_; }
  bool recursive() const { return recursive_; }

 private:
  std::string root_;
  std::string base_;
  std::vector<std::string> excludes_;
  std::unordered_set<std::string> excluded_;
  bool recursive_;
};

using ScopeRef = std::shared_ptr<const Scope>;

}  // namespace vigilet
