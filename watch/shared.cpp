/*
 * Carries changes and notes from the threads that produce them to the reader that takes them as
 * bytes, in two stages. Sinks and note() store into pending_ and then ring the wake. take() moves
 * that state into ready_ once the previous cycle is used up, and encodes about as many records as
 * the caller's buffer can hold. Where both locks are needed, ready_lock_ is taken first and
 * pending_lock_ inside it; the reverse order could deadlock.
 */
#include "shared.h"

#include <string.h>
#include <time.h>

#include "vigilet.h"

namespace vigilet {
namespace {

void put_u32(std::vector<uint8_t>& out, uint32_t value) {
  // Shifting fixes the order as low byte first on any machine: 0x0A0B0C0D becomes 0D 0C 0B 0A.
  for (int i = 0; i < 4; ++i) out.push_back(uint8_t(value >> (8 * i)));
}

std::string span_extra(std::pair<uint64_t, uint64_t> span) {
  std::string out(16, '\0');
  for (int i = 0; i < 8; ++i) {
    out[i] = char(uint8_t(span.first >> (8 * i)));
    out[8 + i] = char(uint8_t(span.second >> (8 * i)));
  }
  return out;
}

uint64_t now_ms() {
  timespec now{};
  clock_gettime(CLOCK_REALTIME, &now);
  // A clock set before 1970 gives a negative count, which the unsigned conversion would turn into
  // a huge time.
  if (now.tv_sec < 0) return 0;
  return uint64_t(now.tv_sec) * 1000 + uint64_t(now.tv_nsec) / 1000000;
}

uint8_t record_kind(Change::Kind kind) {
  switch (kind) {
    case Change::Appeared: return WATCH_APPEARED;
    case Change::Modified: return WATCH_MODIFIED;
    case Change::Removed: return WATCH_REMOVED;
  }
  return WATCH_REMOVED;
}

}  // namespace

// A record takes 14 fixed bytes (id 4, kind 1, flag 1, two lengths of 4) plus path and extra. Its
// end offset goes into ends, which lets take() cut between records without parsing them.
void Encoder::record(uint32_t id, uint8_t kind, uint8_t flag, std::string_view path, std::string_view extra) {
  put_u32(out, id);
  out.push_back(kind);
  out.push_back(flag);
  put_u32(out, uint32_t(path.size()));
  out.insert(out.end(), path.begin(), path.end());
  put_u32(out, uint32_t(extra.size()));
  out.insert(out.end(), extra.begin(), extra.end());
  ends.push_back(out.size());
}

void Shared::ring() {
  if (!signalled_.exchange(true)) wake_.ring();
}

void Sink::events(const std::vector<Event>& events) const {
  uint64_t now = now_ms();
  {
    std::lock_guard lock(shared->pending_lock_);
    auto it = shared->pending_.watched.find(id);
    // Callbacks may still arrive after the watch was forgotten, ended or replaced, so id, active
    // and serial must all match before the batch is touched.
    if (it == shared->pending_.watched.end() || !it->second.active || it->second.serial != serial) return;
    auto& watched = it->second;
    bool kept = false;
    for (const auto& event : events) {
      auto rel = scope->kept(event.path);
      if (!rel) continue;
      watched.batch.add(*rel, event.bits);
      kept = true;
    }
    // The start stays at the first kept group and the end moves on: groups at 1000 and 1500 give
    // {1000, 1500}. A group with nothing in scope leaves the span alone.
    if (kept) watched.span = {watched.span ? watched.span->first : now, now};
  }
  shared->ring();
}

void Sink::dropped(const std::string& path, const std::string& reason) const {
  auto rel = scope->relative(path);
  // A drop outside the root or in an excluded subtree has no path to report, so it widens to the
  // empty path, the root itself.
  if (!rel || scope->excludes(*rel)) rel = std::string();
  {
    std::lock_guard lock(shared->pending_lock_);
    auto it = shared->pending_.watched.find(id);
    if (it == shared->pending_.watched.end() || !it->second.active || it->second.serial != serial) return;
    it->second.batch.drop_subtree(*rel, reason);
  }
  shared->ring();
}

Sink Shared::open(uint32_t id, ScopeRef scope) {
  std::lock_guard lock(pending_lock_);
  Watched fresh;
  fresh.scope = scope;
  fresh.serial = ++pending_.serials;
  uint64_t serial = fresh.serial;
  // Replacing the entry discards what the old watch had pending and not yet gathered, and the new
  // serial shuts out its sink.
  pending_.watched.insert_or_assign(id, std::move(fresh));
  return Sink{shared_from_this(), std::move(scope), id, serial};
}

void Shared::note(Note note) {
  {
    std::lock_guard lock(pending_lock_);
    pending_.notes.push_back(std::move(note));
  }
  ring();
}

// Changes already moved to ready_ are still delivered after this.
void Shared::forget(uint32_t id) {
  std::lock_guard lock(pending_lock_);
  pending_.watched.erase(id);
}

void Shared::encode_note(Encoder& encoder, const Note& note) {
  switch (note.kind) {
    case Note::Subscribed: encoder.record(note.id, WATCH_SUBSCRIBED, 0, {}, {}); break;
    case Note::Failed: encoder.record(note.id, WATCH_FAILED, 0, {}, note.message); break;
    case Note::Unsubscribed: encoder.record(note.id, WATCH_UNSUBSCRIBED, 0, {}, {}); break;
    case Note::Snapshotted: encoder.record(note.id, WATCH_SNAPSHOTTED, 0, {}, {}); break;
    case Note::Since:
      switch (note.since.kind) {
        // The changes themselves were encoded one by one before this record.
        case SinceResult::Changes: encoder.record(note.id, WATCH_REPLAYED, 1, {}, {}); break;
        case SinceResult::Undetermined: encoder.record(note.id, WATCH_REPLAYED, 0, {}, {}); break;
        case SinceResult::Error: encoder.record(note.id, WATCH_FAILED, 0, {}, note.since.message); break;
      }
      break;
  }
}

void Shared::gather() {
  // Cleared before the state is moved. A producer stores first and rings second, so one that
  // stores too late for this gather finds the flag down and writes a new wake byte. Cleared
  // afterwards, that ring could be swallowed and its change left waiting.
  signalled_.store(false);
  std::lock_guard lock(pending_lock_);
  for (auto& note : pending_.notes) ready_.notes.push_back(std::move(note));
  pending_.notes.clear();
  for (auto& [id, watched] : pending_.watched) {
    if (!watched.batch.touched()) continue;
    // Reset here so that the next cycle starts a new span. A watch that has only drops has none,
    // and its extra stays empty.
    auto span = std::exchange(watched.span, std::nullopt);
    ready_.gathered.push_back({id, watched.serial, watched.scope, span ? span_extra(*span) : std::string(),
                               std::exchange(watched.batch, Batch())});
  }
}

void Shared::fill(size_t want, const Presence& presence) {
  Ready& ready = ready_;
  Encoder& encoder = ready.encoder;
  auto waiting = [&] { return encoder.out.size() - ready.cursor; };
  while (waiting() < want && !ready.notes.empty()) {
    const Note& note = ready.notes.front();
    // The changes of a replay go out one per pass, so a long replay can stop when the buffer is
    // covered and resume at note_next. The closing record follows the last change.
    if (note.kind == Note::Since && note.since.kind == SinceResult::Changes &&
        ready.note_next < note.since.changes.size()) {
      const Change& change = note.since.changes[ready.note_next++];
      encoder.record(note.id, record_kind(change.kind), change.is_dir ? 1 : 0, change.path, {});
      continue;
    }
    encode_note(encoder, note);
    ready.notes.pop_front();
    ready.note_next = 0;
  }
  while (waiting() < want && !ready.gathered.empty()) {
    Gathered& watch = ready.gathered.front();
    if (watch.next < watch.batch.size()) {
      // The path is looked at now, not when the event came, and without pending_lock_, so a slow
      // lookup does not hold up the callbacks.
      auto [kind, is_dir] = watch.batch.resolve(watch.next, *watch.scope, presence);
      encoder.record(watch.id, record_kind(kind), is_dir ? 1 : 0, watch.batch.path(watch.next), watch.extra);
      ++watch.next;
      continue;
    }
    // Drops come after the watch's last change and go out together, whatever want says.
    for (const auto& [rel, reason] : watch.batch.drops()) encoder.record(watch.id, WATCH_RESCAN, 0, rel, reason);
    // 2 stands for a directory. Anything else at the root ends the watch, as its last record.
    if (presence(watch.scope->root()) != 2) {
      encoder.record(watch.id, WATCH_ENDED, 0, {}, ENDED_TEXT);
      std::lock_guard lock(pending_lock_);
      // Only the registration that was gathered ends: a subscribe of the same
      // id since then has a watch of its own.
      auto it = pending_.watched.find(watch.id);
      if (it != pending_.watched.end() && it->second.serial == watch.serial) it->second.active = false;
    }
    ready.gathered.pop_front();
  }
}

// Returns whole records only. The caller must go on until 0, because what stays in ready_ causes
// no new wake byte. 0 can also mean that the next record is larger than capacity; it is kept for a
// larger buffer.
size_t Shared::take(uint8_t* buffer, size_t capacity, const Presence& presence) {
  std::lock_guard ready_guard(ready_lock_);
  Encoder& encoder = ready_.encoder;
  if (ready_.cursor >= encoder.out.size()) {
    encoder.out.clear();
    encoder.ends.clear();
    ready_.cursor = 0;
    if (ready_.notes.empty() && ready_.gathered.empty()) gather();
  } else if (ready_.cursor > 0) {
    // What was taken goes; what is left (a record that did not fit) moves up.
    encoder.out.erase(encoder.out.begin(), encoder.out.begin() + ptrdiff_t(ready_.cursor));
    // The offsets count from the start of out, so they shift with it: with 45 bytes taken, an end
    // at 70 becomes 25.
    for (auto& end : encoder.ends) end -= ready_.cursor;
    ready_.cursor = 0;
  }
  fill(capacity, presence);

  size_t last = ready_.cursor;
  // With ends at 20, 45 and 70 and a capacity of 50, this stops at 45 and the third record waits.
  while (!encoder.ends.empty() && encoder.ends.front() - ready_.cursor <= capacity) {
    last = encoder.ends.front();
    encoder.ends.pop_front();
  }
  size_t count = last - ready_.cursor;
  if (count) memcpy(buffer, encoder.out.data() + ready_.cursor, count);
  ready_.cursor = last;
  return count;
}

}  // namespace vigilet
