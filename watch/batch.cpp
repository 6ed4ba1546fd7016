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

void Batch::resolve(const Scope& scope, const Presence& presence,
                    const std::function<void(Change::Kind, const std::string& rel, bool is_dir)>& each) && {
  for (const auto* entry : order_) {
    const auto& [rel, bits] = *entry;
    if (bits == MODIFIED || bits == REMOVED) {
      each(bits == MODIFIED ? Change::Modified : Change::Removed, rel, false);
      continue;
    }
    int p = presence(scope.absolute(rel));
    if (p == 0)
      each(Change::Removed, rel, false);
    else if (bits & (CREATED | RENAMED))
      each(Change::Appeared, rel, p == 2);
    else
      each(Change::Modified, rel, false);
  }
}

std::vector<Change> Batch::resolve(const Scope& scope, const Presence& presence) && {
  std::vector<Change> out;
  out.reserve(order_.size());
  std::move(*this).resolve(scope, presence,
                           [&](Change::Kind kind, const std::string& rel, bool is_dir) { out.push_back({kind, rel, is_dir}); });
  return out;
}

}  // namespace vigilet
