#include "os.h"

#include <errno.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <functional>
#include <unordered_map>

#include "linux/files.h"
#include "linux/journal.h"
#include "walk.h"

namespace vigilet {
namespace {

using namespace layer;

constexpr uint32_t MODIFIED_FLAGS = 0xF400;

const char* loss_reason(uint32_t flags) {
  if (flags & UserDropped) return USER_DROPPED_TEXT;
  if (flags & KernelDropped) return KERNEL_DROPPED_TEXT;
  return COALESCED_TEXT;
}

// The change bits of an event's flags; none when it carries no change.
uint8_t change_bits(uint32_t flags) {
  uint8_t bits;
  if (flags & ItemCreated) {
    bits = CREATED;
    if (flags & ItemRemoved) bits |= REMOVED;
    if (flags & MODIFIED_FLAGS) bits |= MODIFIED;
  } else if (flags & ItemRemoved) {
    bits = REMOVED;
    if (flags & MODIFIED_FLAGS) bits |= MODIFIED;
  } else if (flags & MODIFIED_FLAGS) {
    bits = MODIFIED;
  } else if (flags & ItemRenamed) {
    bits = 0;
  } else {
    return 0;
  }
  if (flags & ItemRenamed) bits |= RENAMED;
  return bits;
}

// Whether the event is a directory renamed into a recursive scope, whose
// entries are listed as created.
bool moved_in(const Scope& scope, uint32_t flags) {
  return (flags & ItemRenamed) && (flags & ItemIsDir) && scope.recursive();
}

// The changes of one group of events, handed on in pieces so that the paths of
// a large moved-in tree are let go of as they go.
class Group {
 public:
  Group(const Scope& scope, const std::vector<RawEvent>& events, std::function<void(std::vector<Event>&)> hand_on)
      : scope_(scope), hand_on_(std::move(hand_on)) {
    // A directory renamed back and forth within the group is listed once, at
    // its last rename: that is where it stays.
    for (size_t i = 0; i < events.size(); ++i)
      if (moved_in(scope, events[i].flags)) last_rename_[utf8_lossy(events[i].path)] = i;
  }

  // The i-th event of the group, its path made UTF-8.
  void classify(size_t i, const std::string& path, uint32_t flags) {
    uint8_t bits = change_bits(flags);
    if (!bits) return;
    add(path, bits);
    if (!moved_in(scope_, flags)) return;
    auto last = last_rename_.find(path);
    if (last != last_rename_.end() && last->second == i && presence(path) == 2)
      walk(scope_, path, [&](const std::string& entry) { add(entry, CREATED); });
  }

  void add(std::string path, uint8_t bits) {
    list_.push_back({std::move(path), bits});
    if (list_.size() >= PIECE) flush();
  }

  void flush() {
    hand_on_(list_);
    list_.clear();
  }

 private:
  static constexpr size_t PIECE = 1024;
  const Scope& scope_;
  std::function<void(std::vector<Event>&)> hand_on_;
  std::unordered_map<std::string, size_t> last_rename_;
  std::vector<Event> list_;
};

// A path with a NUL byte names no file; handed to the system it would name a
// shorter path instead.
bool names_no_file(const std::string& path) { return path.find('\0') != std::string::npos; }

class Live : public Watch {
 public:
  explicit Live(std::unique_ptr<Stream> stream) : stream_(std::move(stream)) {}
  void stop() override { stream_->close(); }

 private:
  std::unique_ptr<Stream> stream_;
};

}  // namespace

void heard(const Handler& handler, const std::vector<RawEvent>& events) {
  if (handler.sink) {
    const Sink& sink = *handler.sink;
    const Scope& scope = *sink.scope;
    Group changes(scope, events, [&](std::vector<Event>& list) { sink.events(list); });
    for (size_t i = 0; i < events.size(); ++i) {
      std::string path = utf8_lossy(events[i].path);
      uint32_t flags = events[i].flags;
      if (flags & MustScanSubDirs) sink.dropped(path, loss_reason(flags));
      if (flags & (Mount | Unmount)) {
        sink.dropped(path, MOUNT_TEXT);
        continue;
      }
      if (flags & RootChanged) {
        changes.add(scope.root(), MODIFIED);
        continue;
      }
      changes.classify(i, path, flags);
    }
    // The last piece is handed on even when empty: the host is woken.
    changes.flush();
    return;
  }

  History& history = *handler.history;
  const Scope& scope = *handler.scope;
  std::lock_guard lock(history.lock);
  Group changes(scope, events, [&](std::vector<Event>& list) {
    for (const auto& event : list)
      if (auto rel = scope.kept(event.path)) history.batch.add(*rel, event.bits);
  });
  for (size_t i = 0; i < events.size(); ++i) {
    uint32_t flags = events[i].flags;
    if (flags & HistoryDone) {
      history.done = true;
      history.wake.notify_all();
      break;
    }
    if ((flags & (MustScanSubDirs | UserDropped | KernelDropped)) && !history.lost) history.lost = loss_reason(flags);
    if (flags & (EventIdsWrapped | RootChanged | Mount | Unmount)) {
      if (!history.lost) history.lost = JOURNAL_CHANGED_TEXT;
      continue;
    }
    changes.classify(i, utf8_lossy(events[i].path), flags);
  }
  changes.flush();
}

int presence(const std::string& path) {
  struct stat st;
  if (names_no_file(path) || lstat(path.c_str(), &st) != 0) return 0;
  // The platform's check of the stored spelling of the last component has no
  // counterpart here: names on these volumes are the bytes given.
  return S_ISDIR(st.st_mode) ? 2 : 1;
}

std::variant<std::unique_ptr<Stream>, std::string> Stream::open(const ScopeRef& scope, uint64_t since,
                                                                std::unique_ptr<Handler> handler) {
  const std::string& root = scope->root();
  struct stat st;
  if (names_no_file(root)) return root + " cannot be watched: " + system_error_text(EINVAL);
  if (lstat(root.c_str(), &st) != 0) return root + " cannot be watched: " + system_error_text(errno);
  if (!S_ISDIR(st.st_mode)) return root + " is not a directory";

  StreamSettings settings;
  settings.root = root;
  settings.since = since;
  settings.recursive = scope->recursive();
  // The layer has no limit on exclusions, so all of them save watches.
  for (const auto& rel : scope->exclude_list()) settings.exclusions.push_back(scope->absolute(rel));

  auto stream = std::unique_ptr<Stream>(new Stream());
  stream->handler_ = std::move(handler);
  const Handler* context = stream->handler_.get();
  stream->stream_ = EventStream::create(std::move(settings), [context](const std::vector<RawEvent>& events) {
    // A fault in one group of events must not end the host's process.
    try {
      heard(*context, events);
    } catch (...) {
    }
  });
  if (!stream->stream_) return "FSEvents made no stream for " + root + ": " + system_error_text(errno);
  if (!stream->stream_->start()) {
    int error = errno;
    stream->close();
    return "FSEvents did not start a stream for " + root + ": " + system_error_text(error);
  }
  return stream;
}

void Stream::close() {
  if (stream_) stream_->stop();
  stream_.reset();
  handler_.reset();
}

Stream::~Stream() { close(); }

std::variant<std::unique_ptr<Watch>, std::string> Platform::watch(Sink sink) {
  ScopeRef scope = sink.scope;
  auto handler = std::make_unique<Handler>();
  handler->sink = std::move(sink);
  auto opened = Stream::open(scope, SINCE_NOW, std::move(handler));
  if (auto* message = std::get_if<std::string>(&opened)) return std::move(*message);
  return std::unique_ptr<Watch>(new Live(std::move(std::get<std::unique_ptr<Stream>>(opened))));
}

std::variant<std::optional<std::string>, std::string> journal(const std::string& root) {
  struct stat st;
  if (names_no_file(root)) return root + " cannot be read: " + system_error_text(EINVAL);
  if (stat(root.c_str(), &st) != 0) return root + " cannot be read: " + system_error_text(errno);
  return layer::volume_uuid(root);
}

std::optional<std::string> snapshot(const Scope& scope, const std::string& path) {
  // The journal's volume is that of the root, so the root is looked at before
  // the id is taken; the record's start time covers what changes meanwhile.
  auto volume = journal(scope.root());
  if (auto* message = std::get_if<std::string>(&volume)) return *message;
  auto uuid = std::get<std::optional<std::string>>(volume);
  uint64_t id = 0;
  if (uuid) {
    auto next = layer::next_event_id(*uuid);
    if (auto* message = std::get_if<std::string>(&next)) return *message;
    id = std::get<uint64_t>(next);
    if (auto message = layer::record_tree(*uuid, id, scope.root())) return message;
  }
  std::string text = "fsevents\n" + std::to_string(id) + "\n" + uuid.value_or("") + "\n";
  auto failed = [&](int error) { return "the snapshot " + path + " could not be written: " + system_error_text(error); };
  if (names_no_file(path)) return failed(EINVAL);
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
  if (fd < 0) return failed(errno);
  if (int error = layer::write_all(fd, text)) {
    ::close(fd);
    return failed(error);
  }
  if (::close(fd) != 0) return failed(errno);
  return std::nullopt;
}

std::optional<std::pair<uint64_t, std::string>> parse_snapshot(std::string_view text) {
  std::vector<std::string_view> lines;
  while (lines.size() < 3 && !text.empty()) {
    size_t end = text.find('\n');
    std::string_view line = text.substr(0, end);
    if (end != std::string_view::npos && !line.empty() && line.back() == '\r') line.remove_suffix(1);
    lines.push_back(line);
    if (end == std::string_view::npos) break;
    text.remove_prefix(end + 1);
  }
  if (lines.size() < 3 || lines[0] != "fsevents") return std::nullopt;
  std::string_view digits = lines[1];
  if (!digits.empty() && digits[0] == '+') digits.remove_prefix(1);
  if (digits.empty()) return std::nullopt;
  uint64_t id = 0;
  for (char c : digits) {
    if (c < '0' || c > '9') return std::nullopt;
    uint64_t d = uint64_t(c - '0');
    if (id > (UINT64_MAX - d) / 10) return std::nullopt;
    id = id * 10 + d;
  }
  if (id == SINCE_NOW || lines[2].empty()) return std::nullopt;
  return std::pair{id, std::string(lines[2])};
}

std::optional<std::pair<uint64_t, std::string>> read_snapshot(const std::string& path) {
  if (names_no_file(path)) return std::nullopt;
  // Non-blocking, so a pipe without a writer cannot hold the request; only a
  // regular file of a snapshot's size is read at all.
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
  if (fd < 0) return std::nullopt;
  struct stat st;
  std::string text;
  bool read = fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && uint64_t(st.st_size) <= SNAPSHOT_BYTES &&
              layer::read_all(fd, text, SNAPSHOT_BYTES) == 0;
  ::close(fd);
  if (!read || !valid_utf8(text)) return std::nullopt;
  return parse_snapshot(text);
}

SinceResult since(const ScopeRef& scope, const std::string& path) {
  SinceResult undetermined;
  auto parsed = read_snapshot(path);
  if (!parsed) return undetermined;

  auto volume = journal(scope->root());
  if (auto* message = std::get_if<std::string>(&volume)) return {SinceResult::Error, {}, *message};
  auto uuid = std::get<std::optional<std::string>>(volume);
  if (!uuid || *uuid != parsed->second) return undetermined;

  auto history = std::make_shared<History>();
  auto handler = std::make_unique<Handler>();
  handler->scope = scope;
  handler->history = history;
  auto opened = Stream::open(scope, parsed->first, std::move(handler));
  if (auto* message = std::get_if<std::string>(&opened)) return {SinceResult::Error, {}, *message};
  auto stream = std::move(std::get<std::unique_ptr<Stream>>(opened));

  Batch batch;
  std::optional<std::string> lost;
  {
    std::unique_lock lock(history->lock);
    history->wake.wait(lock, [&] { return history->done; });
    batch = std::exchange(history->batch, Batch());
    lost = std::exchange(history->lost, std::nullopt);
    history->done = false;
  }
  stream->close();
  if (lost) return undetermined;
  return {SinceResult::Changes, std::move(batch).resolve(*scope, presence), {}};
}

}  // namespace vigilet
