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
#include <atomic>
#include <cstdio>
#include <map>
#include <tuple>
#include <unordered_set>

#include "../wake.h"
#include "files.h"

namespace vigilet::layer {
namespace {

// Opens each record and is compared byte for byte when decoding, so a file with another number in
// this line is refused rather than misread. The array's terminating zero isn't written, hence the
// minus one where its size is taken.
constexpr char RECORD_MAGIC[] = "vigilet tree 1\n";
constexpr char RECORD_END[] = "end.";

std::string store_failure(const std::string& what, int error) {
  return "the journal store " + what + " could not be written: " + system_error_text(error);
}

// Creates dir and its missing parents (0700 for what we create).
int make_directories(const std::string& dir) {
  // The search starts after the first character, so the root slash is not taken as a folder:
  // "/a/b" makes "/a", then "/a/b". EEXIST counts as success, which lets two processes create the
  // same path at once.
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
    // An empty dir means store_directory() found no home. Failing here stops callers before they
    // build paths such as "/records/..." from it.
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
    // Closing the descriptor releases the lock. The lock file itself stays, because removing it
    // could let two processes hold locks on different files of the same name.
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

// Syncs a folder, so that a rename or a link in it lasts.
void sync_directory(const std::string& dir) {
  int dfd = open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dfd >= 0) {
    fsync(dfd);
    close(dfd);
  }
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
  sync_directory(dir);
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
  // No table yet is the normal first run: the map stays empty and volume_uuid adds the first line.
  if (!read_file(dir + "/volumes", text)) return out;
  size_t at = 0;
  while (at < text.size()) {
    size_t end = text.find('\n', at);
    if (end == std::string::npos) break;  // a line without its end was never written whole
    std::string line = text.substr(at, end - at);
    at = end + 1;
    char key[80], uuid[80];
    unsigned long long last = 0;
    // The widths of 79 leave room for the terminating zero in the 80-byte buffers. A line without
    // all three fields is skipped, and for a repeated key the later line wins.
    if (sscanf(line.c_str(), "%79s %79s %llu", key, uuid, &last) == 3) out[key] = {uuid, last};
  }
  return out;
}

int write_volumes(const std::string& dir, const Volumes& volumes) {
  std::string text;
  for (const auto& [key, volume] : volumes) text += key + " " + volume.uuid + " " + std::to_string(volume.last_id) + "\n";
  return replace_file(dir, dir + "/volumes.tmp", dir + "/volumes", text);
}

// Names the file system that holds path, not the path itself, so every path on one volume shares a
// uuid and counter. Ids 0x1a and 0x2b give "fsid-0000001a0000002b"; with both zero, device 0x803
// gives "dev-803".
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
  // getrandom may return fewer bytes than asked or be interrupted by a signal, so the loop goes on
  // from where it stopped.
  while (got < sizeof bytes) {
    ssize_t n = getrandom(bytes + got, sizeof bytes - got, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) break;
    got += size_t(n);
  }
  // These two lines set the version 4 and variant bits of a random UUID: 0xB7 in byte 6 becomes
  // 0x47, and 0xF1 in byte 8 becomes 0xB1.
  bytes[6] = (bytes[6] & 0x0F) | 0x40;
  bytes[8] = (bytes[8] & 0x3F) | 0x80;
  char out[40];
  snprintf(out, sizeof out, "%02X%02X%02X%02X-%02X%02X-%02X%02X-%02X%02X-%02X%02X%02X%02X%02X%02X", bytes[0],
           bytes[1], bytes[2], bytes[3], bytes[4], bytes[5], bytes[6], bytes[7], bytes[8], bytes[9], bytes[10],
           bytes[11], bytes[12], bytes[13], bytes[14], bytes[15]);
  return out;
}

// The uuid becomes a folder name under records, and it may come from the table on disk or from a
// caller. Allowing just hex digits and dashes keeps '/' and '.' out, so it can't lead to another
// folder.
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

// Writes the lowest byte first whatever the machine's byte order: 0x0102 becomes 02 01 followed by
// six zeros. Reader::get undoes exactly this.
void put64(std::string& out, uint64_t v) {
  for (int i = 0; i < 8; ++i) out.push_back(char(uint8_t(v >> (8 * i))));
}
void put32(std::string& out, uint32_t v) {
  for (int i = 0; i < 4; ++i) out.push_back(char(uint8_t(v >> (8 * i))));
}

void put_head(std::string& out, int64_t started_ns, const std::string& base, uint64_t count) {
  out += RECORD_MAGIC;
  put64(out, uint64_t(started_ns));
  put32(out, uint32_t(base.size()));
  out += base;
  put64(out, count);
}

void put_entry(std::string& out, const Entry& e) {
  put32(out, uint32_t(e.path.size()));
  out += e.path;
  out.push_back(char(e.type));
  put64(out, e.inode);
  put64(out, e.size);
  put64(out, uint64_t(e.ctime_ns));
  put64(out, uint64_t(e.mtime_ns));
}

void put_end(std::string& out, uint64_t count) {
  out += RECORD_END;
  put64(out, count);
}

// The fewest bytes an entry takes.
constexpr size_t ENTRY_BYTES = 4 + 1 + 4 * 8;

// What a record file is read and written through, a piece at a time.
constexpr size_t CHUNK = 64 << 10;

// Reads a record entry by entry, from bytes in memory or from a file of a
// known size, holding no more of a file than the piece it is in.
class RecordReader {
 public:
  explicit RecordReader(std::string_view bytes) : at_(bytes.data()), avail_(bytes.size()) {}
  RecordReader(int fd, uint64_t size) : fd_(fd), at_(buffer_.data()), unread_(size) {}
  RecordReader(const RecordReader&) = delete;
  RecordReader& operator=(const RecordReader&) = delete;

  bool head(int64_t& started_ns, std::string& base, uint64_t& count) {
    size_t magic = sizeof RECORD_MAGIC - 1;
    if (!fill(magic) || memcmp(at_, RECORD_MAGIC, magic) != 0) return false;
    skip(magic);
    started_ns = int64_t(get(8));
    text(base);
    count = get(8);
    return ok_ && count <= left() / ENTRY_BYTES;
  }

  bool next(Entry& e) {
    text(e.path);
    e.type = uint8_t(get(1));
    e.inode = get(8);
    e.size = get(8);
    e.ctime_ns = int64_t(get(8));
    e.mtime_ns = int64_t(get(8));
    return ok_;
  }

  // The end mark with the count again, and nothing after it.
  bool end(uint64_t count) {
    size_t mark = sizeof RECORD_END - 1;
    if (!ok_ || !fill(mark) || memcmp(at_, RECORD_END, mark) != 0) return false;
    skip(mark);
    return get(8) == count && ok_ && left() == 0;
  }

 private:
  uint64_t left() const { return avail_ + unread_; }

  // Makes n bytes available at at_.
  bool fill(size_t n) {
    if (avail_ >= n) return true;
    if (fd_ < 0 || n > left()) return ok_ = false;
    buffer_.erase(0, size_t(at_ - buffer_.data()));
    size_t want = size_t(std::min<uint64_t>(std::max(n, CHUNK), left()));
    buffer_.resize(want);
    while (avail_ < want) {
      ssize_t got = read(fd_, buffer_.data() + avail_, want - avail_);
      if (got < 0 && errno == EINTR) continue;
      if (got <= 0) return ok_ = false;
      avail_ += size_t(got);
      unread_ -= uint64_t(got);
    }
    at_ = buffer_.data();
    return true;
  }

  void skip(size_t n) {
    at_ += n;
    avail_ -= n;
  }

  uint64_t get(int bytes) {
    if (!ok_ || !fill(size_t(bytes))) return 0;
    uint64_t v = 0;
    for (int i = 0; i < bytes; ++i) v |= uint64_t(uint8_t(at_[i])) << (8 * i);
    skip(size_t(bytes));
    return v;
  }

  void text(std::string& out) {
    uint64_t n = get(4);
    if (!ok_ || !fill(size_t(n))) {
      out.clear();
      return;
    }
    out.assign(at_, size_t(n));
    skip(size_t(n));
  }

  int fd_ = -1;
  std::string buffer_;
  const char* at_ = nullptr;
  size_t avail_ = 0;     // bytes at at_
  uint64_t unread_ = 0;  // bytes of the file not yet read
  bool ok_ = true;
};

// Writes a record entry by entry to a file; the count in its head is filled
// in once the entries are all written.
class RecordWriter {
 public:
  RecordWriter(int fd, int64_t started_ns, const std::string& base) : fd_(fd) {
    put_head(buffer_, started_ns, base, 0);
    count_at_ = buffer_.size() - 8;
  }

  void add(const Entry& e) {
    put_entry(buffer_, e);
    ++count_;
    if (buffer_.size() >= CHUNK) flush();
  }

  // 0 or the error number.
  int finish() {
    put_end(buffer_, count_);
    flush();
    if (error_) return error_;
    std::string count;
    put64(count, count_);
    for (size_t done = 0; done < count.size();) {
      ssize_t n = pwrite(fd_, count.data() + done, count.size() - done, off_t(count_at_ + done));
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) return errno;
      done += size_t(n);
    }
    return 0;
  }

 private:
  void flush() {
    if (!error_) error_ = write_all(fd_, buffer_);
    buffer_.clear();
  }

  int fd_;
  std::string buffer_;
  uint64_t count_at_ = 0;
  uint64_t count_ = 0;
  int error_ = 0;
};

// The tree below a root in the order records keep: by relative path as bytes.
// Each folder is listed whole and sorted, and what lies below a directory
// comes where its name with a '/' appended sorts among its siblings (after
// "a b" and "a.b", before "a0"), so only the folders on the way down are held.
class SortedWalk {
 public:
  SortedWalk(const std::string& root, const std::unordered_set<std::string>& skip) : skip_(skip) {
    base_ = root;
    if (!base_.empty() && base_.back() == '/') base_.pop_back();
    list({});
  }

  // The next entry; false once there is none.
  bool next(Entry& out) {
    while (!stack_.empty()) {
      Folder& f = stack_.back();
      if (f.at == f.items.size()) {
        stack_.pop_back();
        continue;
      }
      const Item& item = f.items[f.at++];
      std::string_view name(f.names.data() + item.name_at, item.name_size);
      if (item.below) {
        std::string rel = f.rel;
        rel.append(name);
        rel += '/';
        list(std::move(rel));
        continue;
      }
      out.path.assign(f.rel);
      out.path.append(name);
      out.type = item.type;
      out.inode = item.inode;
      out.size = item.size;
      out.ctime_ns = item.ctime_ns;
      out.mtime_ns = item.mtime_ns;
      return true;
    }
    return false;
  }

 private:
  struct Item {
    uint32_t name_at;
    uint32_t name_size;
    bool below;  // stands for what lies below the directory of that name
    uint8_t type;
    uint64_t inode, size;
    int64_t ctime_ns, mtime_ns;
  };
  struct Folder {
    std::string rel;    // empty, or the folder's relative path and a '/'
    std::string names;  // every name of the listing, one after another
    std::vector<Item> items;
    size_t at = 0;
  };

  void list(std::string rel) {
    Folder f;
    f.rel = std::move(rel);
    std::string abs = f.rel.empty() ? (base_.empty() ? "/" : base_) : base_ + "/" + f.rel.substr(0, f.rel.size() - 1);
    std::string child;
    list_directory(abs, true, [&](const char* name, int folder, unsigned char) {
      size_t size = strlen(name);
      if (!skip_.empty()) {
        child.assign(f.rel);
        child.append(name, size);
        if (within(skip_, child)) return;
      }
      struct stat st;
      if (fstatat(folder, name, &st, AT_SYMLINK_NOFOLLOW) != 0) return;
      Entry e;
      describe(e, st);
      Item item{uint32_t(f.names.size()), uint32_t(size), false, e.type, e.inode, e.size, e.ctime_ns, e.mtime_ns};
      f.names.append(name, size);
      f.items.push_back(item);
      if (e.type == 2) {
        item.below = true;
        f.items.push_back(item);
      }
    });
    const std::string& names = f.names;
    std::sort(f.items.begin(), f.items.end(), [&names](const Item& a, const Item& b) {
      size_t common = std::min(a.name_size, b.name_size);
      if (int order = memcmp(names.data() + a.name_at, names.data() + b.name_at, common)) return order < 0;
      // One name begins the other: what follows it decides, '/' for what lies
      // below a directory and nothing for the entry itself. Names hold no '/'.
      auto after = [&names, common](const Item& i) {
        return common < i.name_size ? int(uint8_t(names[i.name_at + common])) : i.below ? int('/') : -1;
      };
      return after(a) < after(b);
    });
    f.items.shrink_to_fit();
    f.names.shrink_to_fit();
    stack_.push_back(std::move(f));
  }

  std::string base_;
  const std::unordered_set<std::string>& skip_;
  std::vector<Folder> stack_;
};

// Walks two sorted entry streams side by side, handing each difference to
// found(relative path, flags); before(e) and now(e) give the next entry or false.
template <class Before, class Now, class Found>
void compare_sorted(Before&& before, int64_t started_ns, Now&& now, Found&& found) {
  auto kind = [](uint8_t type) { return type == 2 ? uint32_t(ItemIsDir) : uint32_t(ItemIsFile); };
  Entry a, b;
  bool has_a = before(a), has_b = now(b);
  while (has_a || has_b) {
    int order = !has_a ? 1 : !has_b ? -1 : a.path.compare(b.path);
    if (order < 0) {
      found(a.path, ItemRemoved | kind(a.type));
      has_a = before(a);
    } else if (order > 0) {
      found(b.path, ItemCreated | kind(b.type));
      has_b = now(b);
    } else {
      if (a.type != b.type || (a.type == 2 && a.inode != b.inode))
        found(b.path, ItemRemoved | ItemCreated | kind(b.type));
      else if (a.type != 2 && (a.inode != b.inode || a.size != b.size || a.ctime_ns != b.ctime_ns ||
                               a.mtime_ns != b.mtime_ns || a.ctime_ns >= started_ns))
        found(b.path, ItemModified | kind(b.type));
      has_a = before(a);
      has_b = now(b);
    }
  }
}

}  // namespace

std::string encode_record(const TreeRecord& record) {
  std::string out;
  put_head(out, record.started_ns, record.base, record.entries.size());
  for (const auto& e : record.entries) put_entry(out, e);
  put_end(out, record.entries.size());
  return out;
}

std::optional<TreeRecord> decode_record(std::string_view in) {
  RecordReader r(in);
  TreeRecord record;
  uint64_t count = 0;
  if (!r.head(record.started_ns, record.base, count)) return std::nullopt;
  record.entries.reserve(count);
  for (uint64_t i = 0; i < count; ++i) {
    Entry e;
    if (!r.next(e)) return std::nullopt;
    record.entries.push_back(std::move(e));
  }
  if (!r.end(count)) return std::nullopt;
  return record;
}

namespace {

// Whether name is a record's name: an event id in decimal.
bool record_name(const char* name) {
  // strtoull alone would accept "-1", "+5" or " 7", so the first character must be a digit. The
  // checks after it turn away "12a" and numbers too large for 64 bits; temporary files such as
  // ".record.tmp" fail here too.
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
      // The modification time read here serves as the time of last use: writing a record sets it
      // and replay renews it.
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
    // A record goes if it is too old or while the total is still over the limit. With a limit of
    // 100 and sizes 60, 50 and 30, oldest first, dropping the 60 leaves 80 and the rest stay. If
    // the 60 is the one to keep, the 50 goes instead, leaving 90. The match with keep is by text,
    // so callers must build it the same way as the paths above.
    if (r.path == keep || (r.used_ns >= oldest && total <= bounds.bytes)) continue;
    // A file already gone frees its bytes as well. When unlink fails otherwise, the total stays
    // and later records make up for it.
    if (unlink(r.path.c_str()) == 0 || errno == ENOENT) total -= r.bytes;
  }
}

}  // namespace

std::string store_directory() {
  const char* state = getenv("XDG_STATE_HOME");
  std::string base;
  // A relative value is ignored, since the store would then move with the working directory.
  // "/var/s" gives "/var/s/vigilet", while a HOME of "/home/u" gives
  // "/home/u/.local/state/vigilet".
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

// Looking up and adding happen under one lock, so two processes meeting a new volume agree on one
// uuid. The uuid is returned only once it is on disk.
std::optional<std::string> volume_uuid(const std::string& path) {
  auto key = volume_key(path);
  if (!key) return std::nullopt;
  std::string dir = store_directory();
  Locked lock(dir);
  if (lock.error()) return std::nullopt;
  Volumes volumes = read_volumes(dir);
  auto it = volumes.find(*key);
  if (it != volumes.end() && safe_uuid(it->second.uuid)) return it->second.uuid;
  // Also reached when the stored uuid fails the check. The counter restarts at 0 along with the
  // new uuid, whose records go to a folder of their own.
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
    // The raised counter is written before the id is returned, so a crash can't lead to the same
    // id being given again on restart. Ids start at 1.
    uint64_t id = ++volume.last_id;
    if (int error = write_volumes(dir, volumes)) return store_failure(dir, error);
    return id;
  }
  return store_failure(dir, ENOENT);
}

std::vector<Entry> list_tree(const std::string& root, const std::vector<std::string>& excluded_rel) {
  std::unordered_set<std::string> skip(excluded_rel.begin(), excluded_rel.end());
  SortedWalk walk(root, skip);
  std::vector<Entry> out;
  for (Entry e; walk.next(e);) out.push_back(e);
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

// A record file being written: nameless where the file system allows, else
// under a name no other writer uses.
struct PendingRecord {
  int fd = -1;
  std::string tmp;  // empty while the file has no name

  ~PendingRecord() {
    if (fd >= 0) close(fd);
    if (!tmp.empty()) unlink(tmp.c_str());
  }

  // 0 or the error number.
  int open_in(const std::string& folder) {
    fd = open(folder.c_str(), O_TMPFILE | O_WRONLY | O_CLOEXEC, 0600);
    if (fd >= 0) return 0;
    if (errno != EOPNOTSUPP && errno != EISDIR && errno != EINVAL) return errno;
    // Threads of one process may write records at the same time.
    static std::atomic<uint64_t> serial{0};
    for (;;) {
      std::string name = folder + "/.record." + std::to_string(getpid()) + "." + std::to_string(serial++) + ".tmp";
      fd = open(name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
      if (fd >= 0) {
        tmp = std::move(name);
        return 0;
      }
      if (errno != EEXIST) return errno;
    }
  }

  // Puts the written file at path, over any file there. Called with the store
  // locked; 0 or the error number.
  int place(const std::string& folder, const std::string& path) {
    if (tmp.empty()) {
      // Ids are handed out once, so path is normally free and the file is
      // linked there at once; a file already there is renamed over.
      int error = link_to(path);
      if (error != EEXIST) return error;
      // The store's lock makes this name ours.
      std::string name = folder + "/.record.tmp";
      unlink(name.c_str());
      if (int error = link_to(name)) return error;
      tmp = std::move(name);
    }
    if (rename(tmp.c_str(), path.c_str()) != 0) return errno;
    tmp.clear();
    return 0;
  }

 private:
  int link_to(const std::string& name) {
    std::string self = "/proc/self/fd/" + std::to_string(fd);
    if (linkat(AT_FDCWD, self.c_str(), AT_FDCWD, name.c_str(), AT_SYMLINK_FOLLOW) == 0) return 0;
    if (errno == EEXIST) return EEXIST;
    // Without /proc, a process allowed to may still link the descriptor itself.
    if (linkat(fd, "", AT_FDCWD, name.c_str(), AT_EMPTY_PATH) == 0) return 0;
    return errno;
  }
};

}  // namespace

std::optional<std::string> record_tree(const std::string& uuid, uint64_t id, const std::string& root) {
  if (!safe_uuid(uuid)) return store_failure(store_directory(), EINVAL);
  std::string base = root;
  if (!base.empty() && base.back() == '/') base.pop_back();

  // The walk writes the record into a file of its own with the store
  // unlocked; the store is locked only to put the whole record in place.
  std::string dir = store_directory();
  if (dir.empty()) return store_failure(dir, ENOENT);
  std::string folder = records_dir(uuid), path = folder + "/" + std::to_string(id);
  if (int error = make_directories(folder)) return store_failure(dir, error);
  PendingRecord record;
  if (int error = record.open_in(folder)) return store_failure(dir, error);
  RecordWriter writer(record.fd, start_walk(), base);
  static const std::unordered_set<std::string> everything;
  SortedWalk walk(root, everything);
  for (Entry e; walk.next(e);) writer.add(e);
  if (int error = writer.finish()) return store_failure(dir, error);
  if (fsync(record.fd) != 0) return store_failure(dir, errno);

  Locked lock(dir);
  if (lock.error()) return store_failure(dir, lock.error());
  if (int error = record.place(folder, path)) return store_failure(dir, error);
  sync_directory(folder);
  prune(STORE_BOUNDS, path);
  return std::nullopt;
}

void prune_store(const StoreBounds& bounds) {
  std::string dir = store_directory();
  Locked lock(dir);
  if (!lock.error()) prune(bounds, {});
}

std::vector<std::pair<std::string, uint32_t>> differences(const std::vector<Entry>& before, int64_t started_ns,
                                                          const std::vector<Entry>& now) {
  auto from = [](const std::vector<Entry>& entries) {
    return [&entries, i = size_t(0)](Entry& e) mutable { return i < entries.size() ? (e = entries[i++], true) : false; };
  };
  std::vector<std::pair<std::string, uint32_t>> out;
  compare_sorted(from(before), started_ns, from(now),
                 [&](const std::string& path, uint32_t flags) { out.emplace_back(path, flags); });
  return out;
}

namespace {

// The record file at path, open with its size, or -1 when there is none.
int open_record(const std::string& path, uint64_t& size) {
  int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return -1;
  struct stat st;
  if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    close(fd);
    return -1;
  }
  size = uint64_t(st.st_size);
  return fd;
}

// Whether the record's last bytes are its end mark with the count of its head.
bool ends_whole(int fd, uint64_t size, uint64_t count) {
  std::string end;
  put_end(end, count);
  if (size < end.size()) return false;
  std::string got(end.size(), '\0');
  return pread(fd, got.data(), got.size(), off_t(size - end.size())) == ssize_t(got.size()) && got == end;
}

}  // namespace

std::vector<RawEvent> replay(const std::string& root, const std::vector<std::string>& exclusions, uint64_t id) {
  std::string base = root;
  if (!base.empty() && base.back() == '/') base.pop_back();
  std::vector<RawEvent> lost{{root, MustScanSubDirs}};

  auto uuid = volume_uuid(root);
  if (!uuid) return lost;
  std::string path = records_dir(*uuid) + "/" + std::to_string(id);
  uint64_t size = 0;
  int fd = open_record(path, size);
  if (fd < 0) return lost;
  struct Closer {
    int fd;
    ~Closer() { close(fd); }
  } closer{fd};

  // The record is compared with the tree as it is read, and whether it is
  // whole is known only at its end; one that does not even end as a record
  // is not taken as used.
  RecordReader reader(fd, size);
  int64_t started_ns = 0;
  std::string recorded_base;
  uint64_t count = 0;
  if (!reader.head(started_ns, recorded_base, count) || !ends_whole(fd, size, count)) return lost;
  // A replay is a use: the record moves to the end of the line to be dropped.
  const timespec used[2] = {{0, UTIME_OMIT}, {0, UTIME_NOW}};
  futimens(fd, used);

  std::string prefix;
  if (base != recorded_base) {
    if (base.size() <= recorded_base.size() || base.compare(0, recorded_base.size(), recorded_base) != 0 ||
        base[recorded_base.size()] != '/')
      return lost;
    prefix = base.substr(recorded_base.size() + 1) + "/";
  }

  std::unordered_set<std::string> skip;
  for (const auto& path : exclusions)
    if (path.size() > base.size() + 1 && path.compare(0, base.size(), base) == 0 && path[base.size()] == '/')
      skip.insert(path.substr(base.size() + 1));

  uint64_t read = 0;
  bool whole = true;
  auto before = [&](Entry& e) {
    while (whole && read < count) {
      ++read;
      if (!reader.next(e)) {
        whole = false;
        break;
      }
      if (e.path.size() <= prefix.size() || e.path.compare(0, prefix.size(), prefix) != 0) continue;
      e.path.erase(0, prefix.size());
      if (within(skip, e.path)) continue;
      return true;
    }
    return false;
  };
  SortedWalk now(root, skip);
  std::vector<RawEvent> out;
  compare_sorted(before, started_ns, [&](Entry& e) { return now.next(e); },
                 [&](const std::string& rel, uint32_t flags) { out.push_back({base + "/" + rel, flags}); });
  if (!whole || !reader.end(count)) return lost;
  return out;
}

}  // namespace vigilet::layer
