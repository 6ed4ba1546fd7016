/*
 * Gathers changes as bits per relative path and turns them into kinds only when resolved. A path
 * is looked up through the hash table; a known one merges its bits, a new one extends the text,
 * the entries and the slots, which must stay in step. Resolving asks the file system only where
 * the bits leave the outcome open.
 */
#include "batch.h"

namespace vigilet {

void Batch::grow() {
  std::vector<uint32_t> slots(slots_.empty() ? 64 : slots_.size() * 2, 0);
  size_t mask = slots.size() - 1;
  for (size_t i = 0; i < entries_.size(); ++i) {
    size_t at = std::hash<std::string_view>()(path(i)) & mask;
    while (slots[at]) at = (at + 1) & mask;
    slots[at] = uint32_t(i + 1);
  }
  slots_.swap(slots);
}

void Batch::add(std::string_view rel, uint8_t bits) {
  touched_ = true;
  if (rel.empty()) return;
  // Growing first keeps a free slot to end the probe: with 64 slots the 33rd path gives 66 > 64.
  if ((entries_.size() + 1) * 2 > slots_.size()) grow();
  size_t mask = slots_.size() - 1;
  size_t at = std::hash<std::string_view>()(rel) & mask;
  for (; slots_[at]; at = (at + 1) & mask) {
    size_t i = slots_[at] - 1;
    if (path(i) == rel) {
      entries_[i].bits |= bits;
      return;
    }
  }
  slots_[at] = uint32_t(entries_.size() + 1);
  entries_.push_back({uint32_t(text_.size()), uint32_t(rel.size()), bits});
  text_.append(rel);
}

void Batch::drop_subtree(std::string_view rel, std::string_view reason) {
  touched_ = true;
  for (const auto& drop : drops_)
    if (drop.first == rel) return;
  drops_.emplace_back(std::string(rel), std::string(reason));
}

std::pair<Change::Kind, bool> Batch::resolve(size_t i, const Scope& scope, const Presence& presence) const {
  uint8_t b = bits(i);
  // Only a lone bit decides here; MODIFIED | REMOVED (6) does not tell which came last, so
  // presence settles it.
  if (b == MODIFIED || b == REMOVED) return {b == MODIFIED ? Change::Modified : Change::Removed, false};
  int p = presence(scope.absolute(path(i)));
  if (p == 0) return {Change::Removed, false};
  if (b & (CREATED | RENAMED)) return {Change::Appeared, p == 2};
  return {Change::Modified, false};
}

std::vector<Change> Batch::resolve(const Scope& scope, const Presence& presence) && {
  std::vector<Change> out;
  out.reserve(size());
  for (size_t i = 0; i < size(); ++i) {
    auto [kind, is_dir] = resolve(i, scope, presence);
    out.push_back({kind, std::string(path(i)), is_dir});
  }
  return out;
}

}  // namespace vigilet
