#include "journal.h"

#include <errno.h>
#include <fcntl.h>
#include <stdlib.h>
#include <string.h>
#include <pwd.h>
#include <sys/file.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <sys/types.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <map>
#include <tuple>
#include <unordered_set>

#include "../wake.h"
#include "files.h"

namespace vigilet::layer {
namespace {

constexpr char RECORD_MAGIC[] = "vigilet tree 1\n";
constexpr char RECORD_END[] = "end.";

std::string store_failure(const std::string& what, int error) {
  return "the journal store " + what + " could not be written: " + system_error_text(error);
}

// Creates dir and its missing parents (0700 for what we create).
int make_directories(const std::string& dir) {
  std::string path;
  size_t at = 0;
  while (at != std::string::npos) {
    at = dir.find('/', at + 1);
    path = dir.substr(0, at);
    if (path.empty()) continue;
    if (mkdir(path.c_str(), 0700) != 0 && errno != EEXIST) return errno;
  }
  return 0;
}

// The store's exclusive lock, held for the life of the object.
class Locked {
 public:
  explicit Locked(const std::string& dir) {
    if (dir.empty()) {
      error_ = ENOENT;
      return;
    }
    if (int error = make_directories(dir)) {
      error_ = error;
      return;
    }
    fd_ = open((dir + "/lock").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    if (fd_ < 0) {
      error_ = errno;
      return;
    }
    while (flock(fd_, LOCK_EX) != 0) {
      if (errno == EINTR) continue;
      error_ = errno;
      close(fd_);
      fd_ = -1;
      return;
    }
  }
  ~Locked() {
    if (fd_ >= 0) close(fd_);
  }
  Locked(const Locked&) = delete;
  Locked& operator=(const Locked&) = delete;
  int error() const { return error_; }

 private:
  int fd_ = -1;
  int error_ = 0;
};

bool read_file(const std::string& path, std::string& out) {
  int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  out.clear();
  int error = read_all(fd, out);
  close(fd);
  return error == 0;
}

// Writes bytes whole to tmp, syncs, renames over path and syncs the folder.
int replace_file(const std::string& dir, const std::string& tmp, const std::string& path, const std::string& bytes) {
  int fd = open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) return errno;
  if (int error = write_all(fd, bytes)) {
    close(fd);
    unlink(tmp.c_str());
    return error;
  }
  if (fsync(fd) != 0) {
    int error = errno;
    close(fd);
    unlink(tmp.c_str());
    return error;
  }
  close(fd);
  if (rename(tmp.c_str(), path.c_str()) != 0) {
    int error = errno;
    unlink(tmp.c_str());
    return error;
  }
  int dfd = open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dfd >= 0) {
    fsync(dfd);
    close(dfd);
  }
  return 0;
}

// One line per volume: "<key> <uuid> <last id>".
struct Volume {
  std::string uuid;
  uint64_t last_id = 0;
};
using Volumes = std::map<std::string, Volume>;

Volumes read_volumes(const std::string& dir) {
  Volumes out;
  std::string text;
  if (!read_file(dir + "/volumes", text)) return out;
  size_t at = 0;
  while (at < text.size()) {
    size_t end = text.find('\n', at);
    if (end == std::string::npos) break;  // a line without its end was never written whole
    std::string line = text.substr(at, end - at);
    at = end + 1;
    char key[80], uuid[80];
    unsigned long long last = 0;
    if (sscanf(line.c_str(), "%79s %79s %llu", key, uuid, &last) == 3) out[key] = {uuid, last};
  }
  return out;
}

int write_volumes(const std::string& dir, const Volumes& volumes) {
  std::string text;
  for (const auto& [key, volume] : volumes) text += key + " " + volume.uuid + " " + std::to_string(volume.last_id) + "\n";
  return replace_file(dir, dir + "/volumes.tmp", dir + "/volumes", text);
}

std::optional<std::string> volume_key(const std::string& path) {
  struct statfs fs;
  struct stat st;
  if (statfs(path.c_str(), &fs) != 0 || stat(path.c_str(), &st) != 0) return std::nullopt;
  int ids[2];
  static_assert(sizeof ids == sizeof fs.f_fsid);
  memcpy(ids, &fs.f_fsid, sizeof ids);
  char key[64];
  if (ids[0] == 0 && ids[1] == 0)
    // Some file systems report no id; their device number stands in.
    snprintf(key, sizeof key, "dev-%llx", (unsigned long long)st.st_dev);
  else
    snprintf(key, sizeof key, "fsid-%08x%08x", unsigned(ids[0]), unsigned(ids[1]));
  return std::string(key);
}

std::string random_uuid() {
  uint8_t bytes[16] = {};
  size_t got = 0;
  while (got < sizeof bytes) {
    ssize_t n = getrandom(bytes + got, sizeof bytes - got, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) break;
    got += size_t(n);
  }
  bytes[6] = (bytes[6] & 0x0F) | 0x40;
  bytes[8] = (bytes[8] & 0x3F) | 0x80;
  char out[40];
  snprintf(out, sizeof out, "%02X%02X%02X%02X-%02X%02X-%02X%02X-%02X%02X-%02X%02X%02X%02X%02X%02X", bytes[0],
           bytes[1], bytes[2], bytes[3], bytes[4], bytes[5], bytes[6], bytes[7], bytes[8], bytes[9], bytes[10],
           bytes[11], bytes[12], bytes[13], bytes[14], bytes[15]);
  return out;
}

bool safe_uuid(const std::string& uuid) {
  return !uuid.empty() && uuid.size() <= 64 &&
         std::all_of(uuid.begin(), uuid.end(), [](char c) { return isxdigit(uint8_t(c)) || c == '-'; });
}

std::string records_dir(const std::string& uuid) { return store_directory() + "/records/" + uuid; }

int64_t nanos(const timespec& t) { return int64_t(t.tv_sec) * 1000000000 + t.tv_nsec; }

int64_t clock_ns(clockid_t clock) {
  timespec t{};
  clock_gettime(clock, &t);
  return nanos(t);
}

uint8_t type_of(mode_t mode) {
  if (S_ISREG(mode)) return 1;
  if (S_ISDIR(mode)) return 2;
  if (S_ISLNK(mode)) return 3;
  return 4;
}

// An entry as recorded: directories without a size, which moves with their entries.
void describe(Entry& e, const struct stat& st) {
  e.type = type_of(st.st_mode);
  e.inode = uint64_t(st.st_ino);
  e.size = e.type == 2 ? 0 : uint64_t(st.st_size);
  e.ctime_ns = nanos(st.st_ctim);
  e.mtime_ns = nanos(st.st_mtim);
}

void put64(std::string& out, uint64_t v) {
  for (int i = 0; i < 8; ++i) out.push_back(char(uint8_t(v >> (8 * i))));
}
void put32(std::string& out, uint32_t v) {
  for (int i = 0; i < 4; ++i) out.push_back(char(uint8_t(v >> (8 * i))));
}

struct Reader {
  std::string_view in;
  bool ok = true;
  uint64_t get(int bytes) {
    if (in.size() < size_t(bytes)) {
      ok = false;
      return 0;
    }
    uint64_t v = 0;
    for (int i = 0; i < bytes; ++i) v |= uint64_t(uint8_t(in[i])) << (8 * i);
    in.remove_prefix(bytes);
    return v;
  }
  std::string text() {
    uint64_t n = get(4);
    if (!ok || in.size() < n) {
      ok = false;
      return {};
    }
    std::string out(in.substr(0, n));
    in.remove_prefix(n);
    return out;
  }
};

}  // namespace

std::string encode_record(const TreeRecord& record) {
  std::string out = RECORD_MAGIC;
  put64(out, uint64_t(record.started_ns));
  put32(out, uint32_t(record.base.size()));
  out += record.base;
  put64(out, record.entries.size());
  for (const auto& e : record.entries) {
    put32(out, uint32_t(e.path.size()));
    out += e.path;
    out.push_back(char(e.type));
    put64(out, e.inode);
    put64(out, e.size);
    put64(out, uint64_t(e.ctime_ns));
    put64(out, uint64_t(e.mtime_ns));
  }
  out += RECORD_END;
  put64(out, record.entries.size());
  return out;
}

std::optional<TreeRecord> decode_record(std::string_view in) {
  size_t magic = sizeof RECORD_MAGIC - 1;
  if (in.substr(0, magic) != RECORD_MAGIC) return std::nullopt;
  Reader r{in.substr(magic)};
  TreeRecord record;
  record.started_ns = int64_t(r.get(8));
  record.base = r.text();
  uint64_t count = r.get(8);
  if (!r.ok || count > r.in.size() / 37) return std::nullopt;
  record.entries.reserve(count);
  for (uint64_t i = 0; i < count && r.ok; ++i) {
    Entry e;
    e.path = r.text();
    e.type = uint8_t(r.get(1));
    e.inode = r.get(8);
    e.size = r.get(8);
    e.ctime_ns = int64_t(r.get(8));
    e.mtime_ns = int64_t(r.get(8));
    record.entries.push_back(std::move(e));
  }
  if (!r.ok || r.in.substr(0, 4) != RECORD_END) return std::nullopt;
  r.in.remove_prefix(4);
  if (r.get(8) != count || !r.ok || !r.in.empty()) return std::nullopt;
  return record;
}

namespace {

// Whether name is a record's name: an event id in decimal.
bool record_name(const char* name) {
  if (!isdigit(uint8_t(name[0]))) return false;
  char* end = nullptr;
  errno = 0;
  strtoull(name, &end, 10);
  return errno == 0 && *end == '\0';
}

// Applies the bounds to the records of every volume, keeping the record at
// keep. Called with the store locked.
void prune(const StoreBounds& bounds, const std::string& keep) {
  struct Record {
    int64_t used_ns;
    std::string path;
    uint64_t bytes;
  };
  std::vector<Record> records;
  std::string top = store_directory() + "/records";
  list_directory(top, true, [&](const char* volume, int, unsigned char) {
    std::string folder = top + "/" + volume;
    list_directory(folder, true, [&](const char* name, int dir, unsigned char) {
      struct stat st;
      if (!record_name(name) || fstatat(dir, name, &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISREG(st.st_mode)) return;
      records.push_back({nanos(st.st_mtim), folder + "/" + name, uint64_t(st.st_size)});
    });
  });
  // Least recently used first; a tie goes to the path, which is as good as any.
  std::sort(records.begin(), records.end(),
            [](const Record& a, const Record& b) { return std::tie(a.used_ns, a.path) < std::tie(b.used_ns, b.path); });
  uint64_t total = 0;
  for (const auto& r : records) total += r.bytes;
  int64_t oldest = clock_ns(CLOCK_REALTIME) - bounds.unused_seconds * 1000000000;
  for (const auto& r : records) {
    if (r.path == keep || (r.used_ns >= oldest && total <= bounds.bytes)) continue;
    if (unlink(r.path.c_str()) == 0 || errno == ENOENT) total -= r.bytes;
  }
}

}  // namespace

std::string store_directory() {
  const char* state = getenv("XDG_STATE_HOME");
  std::string base;
  if (state && state[0] == '/') {
    base = state;
  } else {
    const char* home = getenv("HOME");
    std::string dir = home && home[0] == '/' ? home : "";
    if (dir.empty()) {
      // Without HOME the account's own home serves. A shared folder such as
      // /tmp would let other users plant the store's files for us to write.
      passwd entry;
      passwd* found = nullptr;
      std::vector<char> buffer(16384);
      if (getpwuid_r(getuid(), &entry, buffer.data(), buffer.size(), &found) == 0 && found && found->pw_dir &&
          found->pw_dir[0] == '/')
        dir = found->pw_dir;
    }
    // No home at all: no store, and every since is undetermined.
    if (dir.empty()) return {};
    base = dir + "/.local/state";
  }
  return base + "/vigilet";
}

std::optional<std::string> volume_uuid(const std::string& path) {
  auto key = volume_key(path);
  if (!key) return std::nullopt;
  std::string dir = store_directory();
  Locked lock(dir);
  if (lock.error()) return std::nullopt;
  Volumes volumes = read_volumes(dir);
  auto it = volumes.find(*key);
  if (it != volumes.end() && safe_uuid(it->second.uuid)) return it->second.uuid;
  volumes[*key] = {random_uuid(), 0};
  if (write_volumes(dir, volumes) != 0) return std::nullopt;
  return volumes[*key].uuid;
}

std::variant<uint64_t, std::string> next_event_id(const std::string& uuid) {
  std::string dir = store_directory();
  Locked lock(dir);
  if (lock.error()) return store_failure(dir, lock.error());
  Volumes volumes = read_volumes(dir);
  for (auto& [key, volume] : volumes) {
    if (volume.uuid != uuid) continue;
    // The last id before the counter wraps to "since now" is never handed out.
    if (volume.last_id >= SINCE_NOW - 1) volume.last_id = 0;
    uint64_t id = ++volume.last_id;
    if (int error = write_volumes(dir, volumes)) return store_failure(dir, error);
    return id;
  }
  return store_failure(dir, ENOENT);
}

std::vector<Entry> list_tree(const std::string& root, const std::vector<std::string>& excluded_rel) {
  std::unordered_set<std::string> skip(excluded_rel.begin(), excluded_rel.end());
  std::vector<Entry> out;
  std::vector<std::string> stack{std::string()};
  std::string base = root;
  if (!base.empty() && base.back() == '/') base.pop_back();
  while (!stack.empty()) {
    std::string rel = std::move(stack.back());
    stack.pop_back();
    std::string abs = rel.empty() ? (base.empty() ? "/" : base) : base + "/" + rel;
    list_directory(abs, true, [&](const char* name, int folder, unsigned char) {
      std::string child = rel.empty() ? std::string(name) : rel + "/" + name;
      if (within(skip, child)) return;
      struct stat st;
      if (fstatat(folder, name, &st, AT_SYMLINK_NOFOLLOW) != 0) return;
      Entry e{child, 0, 0, 0, 0, 0};
      describe(e, st);
      if (e.type == 2) stack.push_back(child);
      out.push_back(std::move(e));
    });
  }
  std::sort(out.begin(), out.end(), [](const Entry& a, const Entry& b) { return a.path < b.path; });
  return out;
}

namespace {

// Change times come from the kernel's coarse clock, or a finer one once a
// file's times were looked at; with multigrain timestamps even the coarse
// stamps follow the finest one handed out, so they may lead
// CLOCK_REALTIME_COARSE. Every stamp is at or below CLOCK_REALTIME read after
// it, so the start comes from that clock and nothing written before it reads
// as changed. The walk begins only once CLOCK_REALTIME_COARSE has passed the
// start: every change from then on is stamped after the start, so one made
// after its entry was read never repeats the recorded times.
int64_t start_walk() {
  int64_t started = clock_ns(CLOCK_REALTIME);
  // A tick is a few milliseconds; a clock set back meanwhile is not waited for.
  int64_t give_up = clock_ns(CLOCK_MONOTONIC) + 100000000;
  while (clock_ns(CLOCK_REALTIME_COARSE) <= started && clock_ns(CLOCK_MONOTONIC) < give_up) {
    timespec pause{0, 500000};
    nanosleep(&pause, nullptr);
  }
  return started;
}

}  // namespace

std::optional<std::string> record_tree(const std::string& uuid, uint64_t id, const std::string& root) {
  if (!safe_uuid(uuid)) return store_failure(store_directory(), EINVAL);
  TreeRecord record;
  record.base = root;
  if (!record.base.empty() && record.base.back() == '/') record.base.pop_back();
  record.started_ns = start_walk();
  record.entries = list_tree(root, {});
  std::string bytes = encode_record(record);

  std::string dir = store_directory();
  Locked lock(dir);
  if (lock.error()) return store_failure(dir, lock.error());
  std::string folder = records_dir(uuid);
  if (int error = make_directories(folder)) return store_failure(dir, error);
  if (int error = replace_file(folder, folder + "/.record.tmp", folder + "/" + std::to_string(id), bytes))
    return store_failure(dir, error);
  prune(STORE_BOUNDS, folder + "/" + std::to_string(id));
  return std::nullopt;
}

void prune_store(const StoreBounds& bounds) {
  std::string dir = store_directory();
  Locked lock(dir);
  if (!lock.error()) prune(bounds, {});
}

std::vector<std::pair<std::string, uint32_t>> differences(const std::vector<Entry>& before, int64_t started_ns,
                                                          const std::vector<Entry>& now) {
  auto kind = [](uint8_t type) { return type == 2 ? uint32_t(ItemIsDir) : uint32_t(ItemIsFile); };
  std::vector<std::pair<std::string, uint32_t>> out;
  size_t i = 0, j = 0;
  while (i < before.size() || j < now.size()) {
    int order = i == before.size() ? 1 : j == now.size() ? -1 : before[i].path.compare(now[j].path);
    if (order < 0) {
      out.emplace_back(before[i].path, ItemRemoved | kind(before[i].type));
      ++i;
    } else if (order > 0) {
      out.emplace_back(now[j].path, ItemCreated | kind(now[j].type));
      ++j;
    } else {
      const Entry& a = before[i];
      const Entry& b = now[j];
      if (a.type != b.type || (a.type == 2 && a.inode != b.inode))
        out.emplace_back(b.path, ItemRemoved | ItemCreated | kind(b.type));
      else if (a.type != 2 && (a.inode != b.inode || a.size != b.size || a.ctime_ns != b.ctime_ns ||
                               a.mtime_ns != b.mtime_ns || a.ctime_ns >= started_ns))
        out.emplace_back(b.path, ItemModified | kind(b.type));
      ++i;
      ++j;
    }
  }
  return out;
}

std::vector<RawEvent> replay(const std::string& root, const std::vector<std::string>& exclusions, uint64_t id) {
  std::string base = root;
  if (!base.empty() && base.back() == '/') base.pop_back();
  std::vector<RawEvent> lost{{root, MustScanSubDirs}};

  auto uuid = volume_uuid(root);
  if (!uuid) return lost;
  std::string bytes;
  std::string path = records_dir(*uuid) + "/" + std::to_string(id);
  if (!read_file(path, bytes)) return lost;
  auto record = decode_record(bytes);
  if (!record) return lost;
  // A replay is a use: the record moves to the end of the line to be dropped.
  const timespec used[2] = {{0, UTIME_OMIT}, {0, UTIME_NOW}};
  utimensat(AT_FDCWD, path.c_str(), used, 0);

  std::string prefix;
  if (base != record->base) {
    if (base.size() <= record->base.size() || base.compare(0, record->base.size(), record->base) != 0 ||
        base[record->base.size()] != '/')
      return lost;
    prefix = base.substr(record->base.size() + 1) + "/";
  }

  std::vector<std::string> excluded_rel;
  for (const auto& path : exclusions)
    if (path.size() > base.size() + 1 && path.compare(0, base.size(), base) == 0 && path[base.size()] == '/')
      excluded_rel.push_back(path.substr(base.size() + 1));
  std::unordered_set<std::string> skip(excluded_rel.begin(), excluded_rel.end());

  std::vector<Entry> before;
  for (auto& e : record->entries) {
    if (e.path.size() <= prefix.size() || e.path.compare(0, prefix.size(), prefix) != 0) continue;
    e.path.erase(0, prefix.size());
    if (within(skip, e.path)) continue;
    before.push_back(std::move(e));
  }
  auto now = list_tree(root, excluded_rel);
  std::vector<RawEvent> out;
  for (auto& [rel, flags] : differences(before, record->started_ns, now)) out.push_back({base + "/" + rel, flags});
  return out;
}

}  // namespace vigilet::layer
