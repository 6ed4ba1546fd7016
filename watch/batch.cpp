#include "batch.h"

namespace vigilet {

void Batch::add(std::string_view rel, uint8_t bits) {
  touched_ = true;
  if (rel.empty()) return;
  auto [it, fresh] = flags_.try_emplace(std::string(rel), bits);
  if (fresh)
    order_.push_back(&*it);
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
  for (const auto* entry : order_) {
    const auto& [rel, bits] = *entry;
    if (bits == MODIFIED) {
      out.push_back({Change::Modified, rel});
      continue;
    }
    if (bits == REMOVED) {
      out.push_back({Change::Removed, rel});
      continue;
    }
    int p = presence(scope.absolute(rel));
    if (p == 0)
      out.push_back({Change::Removed, rel});
    else if (bits & (CREATED | RENAMED))
      out.push_back({Change::Appeared, rel, p == 2});
    else
      out.push_back({Change::Modified, rel});
  }
  return out;
}

}  // namespace vigilet
