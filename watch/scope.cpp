/*
 * Splits absolute paths into root-relative ones, joins them back, and filters them by depth and
 * exclusion, all against a base and hash set built once in the constructor.
 */
#include "scope.h"

namespace vigilet {

Scope::Scope(std::string root, bool recursive, std::vector<std::string> excludes)
    : root_(std::move(root)), excludes_(std::move(excludes)), recursive_(recursive) {
  base_ = root_;
  // Root "/" gives an empty base, so "/etc" still splits into base, slash and "etc".
  if (!base_.empty() && base_.back() == '/') base_.pop_back();
  excluded_.insert(excludes_.begin(), excludes_.end());
}

std::optional<std::string> Scope::relative(std::string_view path) const {
  if (path == root_) return std::string();
  // The slash test keeps "/a/bc" from counting as below "/a/b".
  if (path.size() > base_.size() && path.substr(0, base_.size()) == base_ && path[base_.size()] == '/')
    return std::string(path.substr(base_.size() + 1));
  return std::nullopt;
}

std::optional<std::string> Scope::kept(std::string_view path) const {
  auto rel = relative(path);
  if (!rel || rel->empty()) return rel;
  if (!recursive_ && rel->find('/') != std::string::npos) return std::nullopt;
  if (excludes(*rel)) return std::nullopt;
  return rel;
}

bool Scope::excludes(std::string_view rel) const {
  if (excluded_.empty()) return false;
  std::string probe(rel);
  if (excluded_.count(probe)) return true;
  // Going right to left lets probe only shrink: "a/b/c" is tried whole, then "a/b", then "a".
  for (size_t at = rel.size(); at-- > 0;) {
    if (rel[at] != '/') continue;
    probe.resize(at);
    if (excluded_.count(probe)) return true;
  }
  return false;
}

std::string Scope::absolute(std::string_view rel) const {
  if (rel.empty()) return root_;
  std::string out;
  out.reserve(base_.size() + 1 + rel.size());
  out.append(base_).push_back('/');
  out.append(rel);
  return out;
}

}  // namespace vigilet
