#include "batch.h"

namespace vigilet {

void Batch::add(std::string_view rel, uint8_t bits) {
  touched_ = true;
  if (rel.empty()) return;
  auto [it, fresh] = flags_.try_emplace(std::string(rel), bits);
  if (fresh)
    order_.push_back(it->first);
  else
    it->second |= bits;
}

void Batch::drop_subtree(std::string_view rel, std::string_view reason) {
  touched_ = true;
  for (const auto& drop : drops_)
    if (drop.first == rel) return;
  drops_.emplace_back(std::string(rel), std::string(reason));
}

std::vector<Change> Batch::resolve(const Scope& scope, const Presence& presence) && {
  std::vector<Change> out;
  out.reserve(order_.size());
  for (auto& rel : order_) {
    uint8_t bits = flags_[rel];
    if (bits == MODIFIED) {
      out.push_back({Change::Modified, std::move(rel)});
      continue;
    }
    if (bits == REMOVED) {
      out.push_back({Change::Removed, std::move(rel)});
      continue;
    }
    int p = presence(scope.absolute(rel));
    if (p == 0)
      out.push_back({Change::Removed, std::move(rel)});
    else if (bits & (CREATED | RENAMED))
      out.push_back({Change::Appeared, std::move(rel), p == 2});
    else
      out.push_back({Change::Modified, std::move(rel)});
  }
  return out;
}

}  // namespace vigilet
