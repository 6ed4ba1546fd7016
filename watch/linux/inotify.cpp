// Event streams on inotify. The kernel bounds inotify instances per user, so
// every live stream of the process shares one instance and one reader thread
// (the hub): the reader routes each event by its watch descriptor to the
// streams that hold it and hands each stream its events with the stream's own
// latency. A stream keeps a watch per directory of its tree (added before the
// directory is listed, so nothing created in between is missed), watches on the
// root's ancestors for renames above it, and follows /proc/self/mountinfo for
// mounts and unmounts below it. Replays of the journal run on a thread of
// their own.
#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <string.h>
#include <sys/eventfd.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <map>
#include <mutex>
#include <set>
#include <system_error>
#include <thread>
#include <unordered_map>
#include <unordered_set>
#include <utility>

#include "events.h"
#include "files.h"
#include "journal.h"

namespace vigilet::layer {
namespace {

constexpr uint32_t TREE_MASK = IN_CREATE | IN_DELETE | IN_MODIFY | IN_ATTRIB | IN_MOVED_FROM | IN_MOVED_TO |
                               IN_DELETE_SELF | IN_MOVE_SELF | IN_ONLYDIR | IN_DONT_FOLLOW | IN_EXCL_UNLINK;
constexpr uint32_t ANCESTOR_MASK =
    IN_CREATE | IN_DELETE | IN_MOVED_FROM | IN_MOVED_TO | IN_DELETE_SELF | IN_MOVE_SELF | IN_ONLYDIR;

using Clock = std::chrono::steady_clock;

constexpr std::chrono::milliseconds RETRY_FIRST{500};
constexpr std::chrono::milliseconds RETRY_LAST{30000};
// How long the reader lets events gather before it reads again.
constexpr int GATHER_MS = 1;
// Paths that directories moved away from, kept until something arrives there.
constexpr size_t VACATED_MAX = 16384;

void name_thread(const std::string& label) {
  // Thread names hold 15 bytes; failing to name one changes nothing else.
  pthread_setname_np(pthread_self(), label.substr(0, 15).c_str());
}

std::string unescape_mount_path(std::string_view field) {
  std::string out;
  for (size_t i = 0; i < field.size(); ++i) {
    if (field[i] == '\\' && i + 3 < field.size()) {
      int value = 0;
      bool octal = true;
      for (size_t k = 1; k <= 3; ++k) {
        char c = field[i + k];
        if (c < '0' || c > '7') octal = false;
        value = value * 8 + (c - '0');
      }
      if (octal) {
        out.push_back(char(value));
        i += 3;
        continue;
      }
    }
    out.push_back(field[i]);
  }
  return out;
}

// Every mount point of the table in fd; a failed read leaves the points read so far.
std::set<std::string> read_mounts(int fd) {
  std::set<std::string> out;
  if (fd < 0 || lseek(fd, 0, SEEK_SET) < 0) return out;
  std::string text;
  read_all(fd, text);
  size_t at = 0;
  while (at < text.size()) {
    size_t end = text.find('\n', at);
    if (end == std::string::npos) end = text.size();
    std::string_view line(text.data() + at, end - at);
    at = end + 1;
    // Field 5 is the mount point, with blanks and the like octal-escaped.
    size_t field = 0, start = 0;
    for (size_t i = 0; i <= line.size() && field < 5; ++i) {
      if (i == line.size() || line[i] == ' ') {
        if (++field == 5) out.insert(unescape_mount_path(line.substr(start, i - start)));
        start = i + 1;
      }
    }
  }
  return out;
}

// One inotify event, read from the kernel or held while its stream starts.
struct Raw {
  int wd;
  uint32_t mask;
  uint32_t cookie;
  std::string_view name;
};

// Whether path is top or lies below it, by whole components.
bool under(const std::string& path, const std::string& top) {
  return path.compare(0, top.size(), top) == 0 && (path.size() == top.size() || path[top.size()] == '/');
}

const std::string& key_of(const std::string& path) { return path; }
template <class Value>
const std::string& key_of(const std::pair<const std::string, Value>& entry) {
  return entry.first;
}

// Removes from a container sorted by path every entry below top (and top's
// own, with_top), handing each to taken first.
template <class Sorted, class Taken>
void take_below(Sorted& sorted, const std::string& top, bool with_top, Taken taken) {
  auto it = with_top ? sorted.lower_bound(top) : sorted.upper_bound(top);
  while (it != sorted.end() && key_of(*it).compare(0, top.size(), top) == 0) {
    if (!under(key_of(*it), top)) {
      ++it;
      continue;
    }
    taken(*it);
    it = sorted.erase(it);
  }
}

class Tree;

class Hub {
 public:
  // The process's hub, made on first use and gone with its last stream; null
  // with errno set when it cannot be made.
  static std::shared_ptr<Hub> get();
  ~Hub();

  // Over the routing, every stream's state once it runs, and each delivery.
  std::mutex lock;

  // These run with lock held.
  int add_watch(Tree* tree, const std::string& path, uint32_t mask);
  void release(Tree* tree, int wd);
  void attach(Tree* tree) { trees_.push_back(tree); }
  void detach(Tree* tree) { std::erase(trees_, tree); }

  // Wakes the reader to look at its streams again.
  void nudge();

 private:
  Hub() = default;
  bool open();
  void run();
  void route(const inotify_event& ev);
  int retry_unwatched();
  int deliver_due();

  int inotify_ = -1;
  int control_ = -1;
  int mounts_ = -1;
  bool stopping_ = false;
  // A watch went, so a directory that could not have one may get it now.
  bool freed_ = false;
  // Watches that other processes free are not seen: directories without one
  // are tried again on a back-off timer too.
  std::chrono::milliseconds backoff_ = RETRY_FIRST;
  Clock::time_point retry_at_{};
  std::unordered_map<int, std::vector<Tree*>> users_;
  std::vector<Tree*> trees_;
  std::set<std::string> mount_points_;
  std::thread reader_;
};

class Tree : public EventStream {
 public:
  Tree(StreamSettings settings, Callback callback, std::shared_ptr<Hub> hub)
      : settings_(std::move(settings)), callback_(std::move(callback)), hub_(std::move(hub)) {
    base_ = settings_.root;
    if (!base_.empty() && base_.back() == '/') base_.pop_back();
    excluded_.insert(settings_.exclusions.begin(), settings_.exclusions.end());
  }
  ~Tree() override { stop(); }

  bool start() override {
    struct stat st;
    if (lstat(settings_.root.c_str(), &st) != 0) return false;
    identity_ = {st.st_dev, st.st_ino};
    {
      std::lock_guard guard(hub_->lock);
      state_ = Starting;
      hub_->attach(this);
      int wd = hub_->add_watch(this, settings_.root, TREE_MASK);
      if (wd < 0) {
        int error = errno;
        hub_->detach(this);
        state_ = Stopped;
        errno = error;
        return false;
      }
      add_dir(wd, base_);
      root_wd_ = wd;
      watch_ancestors();
    }
    // The walk takes the hub's lock for each watch only, so other streams are
    // read meanwhile; what this stream hears in the meantime is held.
    if (settings_.recursive) add_tree(base_, false, true);
    {
      // Running from here: the lock held, what is heard meanwhile is
      // translated in turn, and watches are added under this lock.
      std::lock_guard guard(hub_->lock);
      state_ = Running;
      for (const auto& [wd, mask, cookie, name] : held_) translate({wd, mask, cookie, name});
      held_.clear();
      settle();
    }
    // What the start found (subtrees past the watch limit) goes out at once.
    hub_->nudge();
    return true;
  }

  void stop() override {
    std::lock_guard guard(hub_->lock);
    if (state_ != Starting && state_ != Running) return;
    hub_->detach(this);
    settle();
    for (const auto& [wd, dir] : dirs_) hub_->release(this, wd);
    dirs_.clear();
    paths_.clear();
    unwatched_.clear();
    vacated_.clear();
    swapped_.clear();
    ancestors_.clear();
    ancestors_missing_ = false;
    state_ = Stopped;
  }

  // The rest runs on the hub's reader with its lock held.

  void take(const Raw& ev) {
    if (state_ == Running)
      translate(ev);
    else if (state_ == Starting)
      held_.push_back({ev.wd, ev.mask, ev.cookie, std::string(ev.name)});
  }

  // The hub's mount table went from before to after. A stream hears of every
  // change once it runs, so before is the table it knew.
  void mounts_changed(const std::set<std::string>& before, const std::set<std::string>& after) {
    if (state_ != Running) return;
    auto was = below_root(before), now = below_root(after);
    std::vector<std::pair<std::string, uint32_t>> changed;
    for (const auto& point : now)
      if (!was.count(point)) changed.emplace_back(point, Mount);
    for (const auto& point : was)
      if (!now.count(point)) changed.emplace_back(point, Unmount);
    for (const auto& [point, flag] : changed) {
      out_.push_back({shown(point), flag});
      if (point == base_ || !settings_.recursive || is_excluded(point)) continue;
      // Another file system now shows at the mount point: watch what it shows.
      remove_tree(point);
      add_tree(point, false, false);
    }
  }

  // After every read: directories that moved away and arrived nowhere in the
  // tree left it, and their watches go. Whatever comes back to their place is
  // no directory followed all along.
  void settle() {
    for (auto& [cookie, away] : moving_) {
      for (const auto& [path, wd] : away.watched)
        if (!dirs_.count(wd)) unwatch(wd);
      if (auto it = vacated_.find(away.path); it != vacated_.end()) it->second = -1;
    }
    moving_.clear();
    if (!swapped_.empty()) rewatch(std::exchange(swapped_, {}));
  }

  bool unwatched() const { return state_ == Running && (!unwatched_.empty() || unsure_of_root()); }

  // Tries again the directories that could not get a watch, reporting a Rescan
  // of each that gets one; returns how many did. full: the watch limit still
  // holds, and trying further is no use.
  size_t retry(bool& full) {
    size_t watched = 0;
    if (unsure_of_root()) {
      // Only what is missing is added: a watch given up here would be heard
      // freed and bring the next try at once.
      struct stat st;
      bool there = lstat(settings_.root.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
      if (root_wd_ >= 0 && !(there && std::pair{st.st_dev, st.st_ino} == identity_)) {
        root_changed();
      } else if (root_wd_ < 0 && there) {
        // Tried alone first: at the watch limit nothing is given up for it.
        int wd = watch(settings_.root, TREE_MASK);
        if (wd >= 0) {
          root_changed();
          if (wd != root_wd_ && !dirs_.count(wd)) unwatch(wd);
        } else if (errno == ENOSPC || errno == ENOMEM) {
          full = true;
          return watched;
        }
      }
      if (ancestors_missing_) watch_ancestors();
      watched += !unsure_of_root();
    }
    std::vector<std::string> waiting(unwatched_.begin(), unwatched_.end());
    for (const auto& dir : waiting) {
      if (!unwatched_.count(dir)) continue;  // watched with a folder above it
      int wd = watch(dir, TREE_MASK);
      if (wd < 0) {
        if (errno == ENOSPC || errno == ENOMEM) {
          full = true;
          return watched;
        }
        // Gone or no longer readable: what comes of it is heard from its parent.
        unwatched_.erase(dir);
        continue;
      }
      add_dir(wd, dir);
      add_tree(dir, false, true);
      out_.push_back({shown(dir), MustScanSubDirs | KernelDropped});
      ++watched;
    }
    return watched;
  }

  // Hands out what gathered if the stream's latency allows; otherwise the
  // milliseconds until it does, -1 with nothing to hand out.
  int deliver(Clock::time_point now) {
    if (state_ != Running || out_.empty()) return -1;
    if (now < quiet_until_)
      return int(std::chrono::ceil<std::chrono::milliseconds>(quiet_until_ - now).count());
    // The first event after a quiet spell goes out at once; what follows within
    // the latency is gathered into the next group.
    quiet_until_ = now + settings_.latency;
    std::vector<RawEvent> batch;
    batch.swap(out_);
    callback_(batch);
    return -1;
  }

 private:
  enum State { Idle, Starting, Running, Stopped };

  struct Dir {
    std::string path;  // absolute, without a trailing '/'
    bool ancestor = false;
    std::string next;  // for an ancestor: the name of the component below it on the way to the root
  };
  struct Held {
    int wd;
    uint32_t mask;
    uint32_t cookie;
    std::string name;
  };

  // A watch for this stream; while it starts the hub's lock is taken here, later
  // the reader holds it already.
  int watch(const std::string& path, uint32_t mask) {
    if (state_ != Starting) return hub_->add_watch(this, path, mask);
    std::lock_guard guard(hub_->lock);
    return hub_->add_watch(this, path, mask);
  }

  void unwatch(int wd) { hub_->release(this, wd); }

  void add_dir(int wd, const std::string& path) {
    unwatched_.erase(path);
    auto& dir = dirs_[wd];
    if (!dir.path.empty() && dir.path != path) forget_path(dir.path, wd);
    dir.path = path;
    dir.ancestor = false;
    paths_[path] = wd;
  }

  void forget_path(const std::string& path, int wd) {
    auto it = paths_.find(path);
    if (it != paths_.end() && it->second == wd) paths_.erase(it);
  }

  bool is_excluded(const std::string& path) const { return within(excluded_, path); }

  std::string child(const std::string& dir, std::string_view name) const {
    std::string out = dir;
    out.push_back('/');
    out.append(name);
    return out;
  }

  // The path as the code above names it: the root as the host passed it.
  const std::string& shown(const std::string& path) const { return path == base_ ? settings_.root : path; }

  // Paths here carry no trailing '/', so the root "/" is the empty path; the
  // system names it "/".
  static const std::string& on_disk(const std::string& path) {
    static const std::string slash = "/";
    return path.empty() ? slash : path;
  }

  std::set<std::string> below_root(const std::set<std::string>& all) const {
    std::set<std::string> out;
    for (const auto& listed : all) {
      std::string point = listed == "/" ? std::string() : listed;
      if (under(point, base_)) out.insert(std::move(point));
    }
    return out;
  }

  // Those that get no watch are tried again with the directories past the
  // watch limit; until then the root is looked at on the same timer.
  void watch_ancestors() {
    ancestors_missing_ = false;
    std::string path = base_;
    while (!path.empty()) {
      size_t slash = path.rfind('/');
      std::string next = path.substr(slash + 1);
      std::string parent = slash == 0 ? "/" : path.substr(0, slash);
      int wd = hub_->add_watch(this, parent, ANCESTOR_MASK);
      if (wd < 0) ancestors_missing_ = true;
      if (wd >= 0 && !dirs_.count(wd)) {
        dirs_[wd] = Dir{parent, true, next};
        ancestors_.push_back(wd);
      }
      path = slash == 0 ? std::string() : parent;
    }
  }

  // Nothing may hear the root go or another directory take its place.
  bool unsure_of_root() const { return ancestors_missing_ || root_wd_ < 0; }

  void unwatch_ancestors() {
    for (int wd : ancestors_) {
      unwatch(wd);
      dirs_.erase(wd);
    }
    ancestors_.clear();
  }

  // Watches every directory below top (top itself too unless it is watched
  // already); with report, lists what it finds as created.
  void add_tree(const std::string& top, bool report, bool top_watched) {
    std::vector<std::string> stack{top};
    bool first = true;
    while (!stack.empty()) {
      std::string dir = std::move(stack.back());
      stack.pop_back();
      if (!(first && top_watched)) {
        int wd = watch(on_disk(dir), TREE_MASK);
        if (wd < 0) {
          no_watch(dir);
          first = false;
          continue;
        }
        add_dir(wd, dir);
      }
      first = false;
      list_directory(on_disk(dir), true, [&](const char* name, int folder, unsigned char type) {
        std::string path = child(dir, name);
        if (is_excluded(path)) return;
        auto is_dir = listed_directory(folder, name, type);
        if (!is_dir) return;
        if (report) out_.push_back({path, ItemCreated | (*is_dir ? ItemIsDir : ItemIsFile)});
        if (*is_dir) stack.push_back(std::move(path));
      });
    }
  }

  // The directory's watch was refused (errno tells why).
  void no_watch(const std::string& dir) {
    // Past the per-user watch limit the subtree is lost to us until a watch is
    // free again: say so, and try it again later.
    if (errno == ENOSPC || errno == ENOMEM) {
      out_.push_back({shown(dir), MustScanSubDirs | KernelDropped});
      unwatched_.insert(dir);
    } else if (errno == ENOENT || errno == ENOTDIR) {
      // Listed a moment ago, so it moved on (or a directory above it did): the
      // rename, heard from a watched parent, carries the entry along to where
      // it is tried again. One that went for good is taken out with it.
      unwatched_.insert(dir);
    }
  }

  void remove_tree(const std::string& top) {
    take_below(vacated_, top, false, [](auto&&) {});
    take_below(unwatched_, top, true, [](auto&&) {});
    take_below(paths_, top, true, [&](const auto& entry) {
      unwatch(entry.second);
      dirs_.erase(entry.second);
    });
  }

  // A directory moved away from path, with what was known below it. Until it
  // arrives somewhere in the tree its watches are heard no more: they no longer
  // name paths of the tree.
  struct Away {
    std::string path;
    std::vector<std::pair<std::string, int>> watched;
    std::vector<std::string> unwatched;
    std::vector<std::pair<std::string, int>> vacated;
  };

  Away depart(const std::string& path) {
    Away away{path, {}, {}, {}};
    take_below(paths_, path, true, [&](const auto& entry) {
      away.watched.emplace_back(entry.first, entry.second);
      dirs_.erase(entry.second);
    });
    take_below(unwatched_, path, true, [&](const auto& dir) { away.unwatched.push_back(dir); });
    take_below(vacated_, path, false, [&](const auto& entry) { away.vacated.push_back(entry); });
    return away;
  }

  // The directory arrived at path: its watches follow it, so only their paths
  // change, and nothing needs listing again.
  void land(const Away& away, const std::string& path) {
    auto moved = [&](const std::string& was) { return path + was.substr(away.path.size()); };
    for (const auto& [was, wd] : away.watched) add_dir(wd, moved(was));
    for (const auto& was : away.unwatched) unwatched_.insert(moved(was));
    for (const auto& [was, wd] : away.vacated) remember_vacated(moved(was), wd);
  }

  // A directory moved from was to path within the tree: what no exclude
  // covers any more has no watch yet.
  void came_into_scope(const std::string& was, const std::string& path) {
    if (is_excluded(was)) {
      add_tree(path, false, false);
      return;
    }
    for (const auto& exclude : excluded_) {
      if (exclude == was || !under(exclude, was)) continue;
      std::string now = path + exclude.substr(was.size());
      struct stat st;
      if (!is_excluded(now) && lstat(now.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) add_tree(now, false, false);
    }
  }

  // Watches every directory at and below tops again, from the file system,
  // and has the host read each top again: the watches that named paths there
  // may have changed places.
  void rewatch(const std::set<std::string>& tops) {
    auto below = [&](const std::string& path) {
      return std::any_of(tops.begin(), tops.end(), [&](const std::string& top) { return under(path, top); });
    };
    std::vector<int> before;
    for (const auto& [wd, dir] : dirs_)
      if (!dir.ancestor && wd != root_wd_ && below(dir.path)) before.push_back(wd);
    for (int wd : before) dirs_.erase(wd);
    for (const auto& top : tops) {
      take_below(paths_, top, true, [](auto&&) {});
      take_below(unwatched_, top, true, [](auto&&) {});
      take_below(vacated_, top, false, [](auto&&) {});
    }
    for (const auto& top : tops) {
      struct stat st;
      if (!is_excluded(top) && lstat(top.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) add_tree(top, false, false);
    }
    for (int wd : before)
      if (!dirs_.count(wd)) unwatch(wd);
    for (const auto& top : tops) out_.push_back({shown(top), MustScanSubDirs});
  }

  // Whether the directory the tree follows at path still stands there. Then
  // a directory leaving path is the other one of an exchange, dealt with when
  // this one arrived.
  bool still_here(const std::string& path) {
    auto it = paths_.find(path);
    if (it == paths_.end()) return false;
    int wd = watch(path, TREE_MASK);
    if (wd >= 0 && wd != it->second && !dirs_.count(wd)) unwatch(wd);
    return wd == it->second;
  }

  // A directory moved in from outside the tree. One that left in this read and
  // comes back still has its watches, but what it heard meanwhile went unheard.
  void moved_in(const std::string& path) {
    int wd = watch(path, TREE_MASK);
    if (wd < 0) {
      no_watch(path);
      return;
    }
    // Another directory the tree follows stands here still: exchanged with
    // one from outside (or replaced by it, and going).
    if (auto there = paths_.find(path); there != paths_.end() && there->second != wd) swapped_.insert(path);
    auto back = std::find_if(moving_.begin(), moving_.end(), [&](const auto& entry) {
      const Away& away = entry.second;
      return !away.watched.empty() && away.watched.front() == std::pair{away.path, wd};
    });
    if (back == moving_.end()) {
      add_dir(wd, path);
      add_tree(path, false, true);
      return;
    }
    land(back->second, path);
    moving_.erase(back);
    // Directories made while it was away, or that a listing left unwatched
    // because it moved on meanwhile, have no watch yet.
    add_tree(path, false, true);
    out_.push_back({path, MustScanSubDirs});
  }

  // A directory moved away from path: remembered with the descriptor of its
  // watch (-1: it had none), which stands for its identity.
  void vacate(const std::string& path) {
    if (!settings_.recursive) return;
    auto it = paths_.find(path);
    remember_vacated(path, it == paths_.end() ? -1 : it->second);
  }

  // A path forgotten at the bound is read again now: whatever comes there
  // later then finds the host knowing nothing below it.
  void remember_vacated(const std::string& path, int wd) {
    if (!vacated_.count(path) && vacated_.size() >= VACATED_MAX) {
      auto forgotten = vacated_.begin();
      out_.push_back({forgotten->first, MustScanSubDirs});
      vacated_.erase(forgotten);
    }
    vacated_[path] = wd;
  }

  // Something arrived at path. A directory other than the one that moved away
  // from there leaves stale what the host knew below the path (the old
  // entries are nowhere reported gone): it reads the directory again. A
  // non-directory only passes: the host may take only once a directory stands
  // there again.
  void arrived(const std::string& path, bool is_dir) {
    if (!is_dir) return;
    auto it = vacated_.find(path);
    if (it == vacated_.end()) return;
    int left = it->second;
    vacated_.erase(it);
    auto now = paths_.find(path);
    if (left < 0 || now == paths_.end() || now->second != left) out_.push_back({path, MustScanSubDirs});
  }

  void remove_all() {
    for (auto& [path, wd] : paths_) {
      unwatch(wd);
      dirs_.erase(wd);
    }
    paths_.clear();
    unwatched_.clear();
    vacated_.clear();
    root_wd_ = -1;
  }

  // The root or a directory above it moved or went away.
  void root_changed() {
    out_.push_back({settings_.root, RootChanged});
    struct stat st;
    bool there = lstat(settings_.root.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
    if (there && std::pair{st.st_dev, st.st_ino} == identity_ && root_wd_ >= 0) return;
    // The watches now follow directories that are no longer below the root.
    remove_all();
    unwatch_ancestors();
    // The root's own watch comes first: at the watch limit it matters most.
    int wd = there ? watch(settings_.root, TREE_MASK) : -1;
    watch_ancestors();
    if (wd < 0) return;
    // Another directory took the root's place: watch it, and report its content.
    identity_ = {st.st_dev, st.st_ino};
    root_wd_ = wd;
    add_dir(wd, base_);
    if (settings_.recursive)
      add_tree(base_, true, true);
    else
      add_tree_shallow();
    // What the host knew of the old root's entries is stale.
    out_.push_back({settings_.root, MustScanSubDirs});
  }

  void add_tree_shallow() {
    list_directory(settings_.root, false, [&](const char* name, int, unsigned char type) {
      out_.push_back({child(base_, name), ItemCreated | (type == DT_DIR ? ItemIsDir : ItemIsFile)});
    });
  }

  void translate(const Raw& ev) {
    if (ev.mask & IN_Q_OVERFLOW) {
      out_.push_back({settings_.root, MustScanSubDirs | KernelDropped});
      // Folders made while events were lost have no watch yet.
      if (settings_.recursive && root_wd_ >= 0) add_tree(base_, false, true);
      return;
    }
    auto found = dirs_.find(ev.wd);
    if (found == dirs_.end()) return;
    Dir dir = found->second;
    std::string_view name = ev.name;
    if (dir.ancestor) {
      if (ev.mask & IN_IGNORED) {
        dirs_.erase(ev.wd);
        std::erase(ancestors_, ev.wd);
        ancestors_missing_ = true;
        return;
      }
      if ((ev.mask & (IN_MOVE_SELF | IN_DELETE_SELF)) || (!name.empty() && name == dir.next)) root_changed();
      return;
    }
    if (ev.mask & IN_IGNORED) {
      // A folder held open loses its watch only when closed; by then another
      // folder of the same name may have a watch of its own.
      forget_path(dir.path, ev.wd);
      dirs_.erase(ev.wd);
      if (ev.wd == root_wd_) {
        root_wd_ = -1;
        root_changed();
      }
      return;
    }
    if (ev.mask & (IN_DELETE_SELF | IN_MOVE_SELF)) {
      if (ev.wd == root_wd_) root_changed();
      return;
    }
    if (name.empty()) {
      // A folder's own changes reach its parent's watch too, by name; the
      // root's parent is watched for renames only.
      if (ev.wd == root_wd_ && (ev.mask & (IN_MODIFY | IN_ATTRIB)))
        out_.push_back({settings_.root, ItemInodeMetaMod | ItemIsDir});
      return;
    }
    std::string path = child(dir.path, name);
    bool is_dir = ev.mask & IN_ISDIR;
    uint32_t kind = is_dir ? ItemIsDir : ItemIsFile;
    if (ev.mask & IN_CREATE) {
      out_.push_back({path, ItemCreated | kind});
      if (is_dir && settings_.recursive && !is_excluded(path)) add_tree(path, true, false);
      arrived(path, is_dir);
    }
    if (ev.mask & IN_DELETE) {
      out_.push_back({path, ItemRemoved | kind});
      if (is_dir) take_below(unwatched_, path, true, [](auto&&) {});
    }
    if (ev.mask & IN_MODIFY) out_.push_back({path, ItemModified | kind});
    if (ev.mask & IN_ATTRIB) out_.push_back({path, ItemInodeMetaMod | kind});
    if (ev.mask & IN_MOVED_FROM) {
      out_.push_back({path, ItemRenamed | kind});
      // Where it went shows with the rename's other half, in this read or not at all.
      if (is_dir && !still_here(path)) {
        vacate(path);
        moving_[ev.cookie] = depart(path);
      }
    }
    if (ev.mask & IN_MOVED_TO) {
      // The code above lists a moved-in directory itself; here it only gains watches.
      auto from = is_dir ? moving_.extract(ev.cookie) : decltype(moving_)::node_type();
      bool kept = is_dir && settings_.recursive && !is_excluded(path);
      if (from && kept) {
        // A directory the tree follows still stands where this one arrived:
        // the two were exchanged, or that one is replaced and goes. Which
        // watch names which path is read from the file system once the
        // read is through.
        if (paths_.count(path)) {
          swapped_.insert(path);
          swapped_.insert(from.mapped().path);
        }
        land(from.mapped(), path);
        came_into_scope(from.mapped().path, path);
      } else {
        // Moved where the tree keeps no watches: its own go at the end of the read.
        if (from) moving_.insert(std::move(from));
        if (kept) moved_in(path);
      }
      out_.push_back({path, ItemRenamed | kind});
      arrived(path, is_dir);
    }
  }

  StreamSettings settings_;
  Callback callback_;
  std::shared_ptr<Hub> hub_;
  State state_ = Idle;
  std::string base_;
  std::unordered_set<std::string> excluded_;
  int root_wd_ = -1;
  std::pair<dev_t, ino_t> identity_{};
  std::unordered_map<int, Dir> dirs_;
  std::map<std::string, int> paths_;
  std::set<std::string> unwatched_;  // directories past the watch limit
  // Directories moved away in this read, by the rename's cookie.
  std::unordered_map<uint32_t, Away> moving_;
  std::map<std::string, int> vacated_;
  // Paths that directories arrived at while another stood there, in this read.
  std::set<std::string> swapped_;
  std::vector<int> ancestors_;
  bool ancestors_missing_ = false;
  std::vector<Held> held_;
  std::vector<RawEvent> out_;
  Clock::time_point quiet_until_{};
};

std::shared_ptr<Hub> Hub::get() {
  // Never destroyed: a stream may still stop while the process exits.
  static auto* made_lock = new std::mutex;
  static auto* made = new std::weak_ptr<Hub>;
  std::lock_guard guard(*made_lock);
  if (auto hub = made->lock()) return hub;
  std::shared_ptr<Hub> hub(new Hub());
  if (!hub->open()) {
    int error = errno;
    hub.reset();
    errno = error;
    return nullptr;
  }
  *made = hub;
  return hub;
}

bool Hub::open() {
  inotify_ = inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
  if (inotify_ < 0) return false;
  control_ = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (control_ < 0) return false;
  // Without the mount table mounts below a root go unseen; nothing else fails.
  mounts_ = ::open("/proc/self/mountinfo", O_RDONLY | O_CLOEXEC);
  mount_points_ = read_mounts(mounts_);
  try {
    reader_ = std::thread([this] { run(); });
  } catch (const std::system_error& e) {
    errno = e.code().value();
    return false;
  }
  return true;
}

Hub::~Hub() {
  if (reader_.joinable()) {
    {
      std::lock_guard guard(lock);
      stopping_ = true;
    }
    nudge();
    reader_.join();
  }
  for (int fd : {inotify_, control_, mounts_})
    if (fd >= 0) close(fd);
}

void Hub::nudge() {
  uint64_t one = 1;
  [[maybe_unused]] ssize_t n = write(control_, &one, sizeof one);
}

int Hub::add_watch(Tree* tree, const std::string& path, uint32_t mask) {
  // Another stream may watch the same directory: the kernel then hands out the
  // same descriptor, and the masks add up.
  int wd = inotify_add_watch(inotify_, path.c_str(), mask | IN_MASK_ADD);
  if (wd < 0) return wd;
  auto& users = users_[wd];
  if (std::find(users.begin(), users.end(), tree) == users.end()) users.push_back(tree);
  return wd;
}

void Hub::release(Tree* tree, int wd) {
  auto it = users_.find(wd);
  if (it == users_.end()) return;
  std::erase(it->second, tree);
  if (!it->second.empty()) return;
  users_.erase(it);
  inotify_rm_watch(inotify_, wd);
  freed_ = true;
}

void Hub::route(const inotify_event& ev) {
  Raw raw{ev.wd, ev.mask, ev.cookie, ev.len ? std::string_view(ev.name) : std::string_view()};
  if (ev.mask & IN_Q_OVERFLOW) {
    for (Tree* tree : trees_) tree->take(raw);
    return;
  }
  auto it = users_.find(ev.wd);
  if (it == users_.end()) return;
  // A stream's translation may add and release watches: walk a copy.
  std::vector<Tree*> users = it->second;
  // The kernel dropped this watch itself: nothing is left to release.
  if (ev.mask & IN_IGNORED) {
    users_.erase(it);
    freed_ = true;
  }
  for (Tree* tree : users) tree->take(raw);
}

int Hub::retry_unwatched() {
  auto now = Clock::now();
  bool waiting = std::any_of(trees_.begin(), trees_.end(), [](Tree* tree) { return tree->unwatched(); });
  if (!waiting) {
    backoff_ = RETRY_FIRST;
    retry_at_ = {};
    freed_ = false;
    return -1;
  }
  if (retry_at_ == Clock::time_point{}) retry_at_ = now + backoff_;
  if (freed_ || now >= retry_at_) {
    freed_ = false;
    bool full = false;
    size_t watched = 0;
    for (Tree* tree : trees_)
      if (!full && tree->unwatched()) watched += tree->retry(full);
    // While nothing gets a watch the timer slows down.
    backoff_ = watched ? RETRY_FIRST : std::min(backoff_ * 2, RETRY_LAST);
    retry_at_ = now + backoff_;
  }
  return int(std::chrono::ceil<std::chrono::milliseconds>(retry_at_ - now).count());
}

int Hub::deliver_due() {
  int timeout = -1;
  auto now = Clock::now();
  for (Tree* tree : trees_) {
    int wait = tree->deliver(now);
    if (wait >= 0 && (timeout < 0 || wait < timeout)) timeout = wait;
  }
  return timeout;
}

void Hub::run() {
  name_thread("watch");
  // Room for some hundreds of events a read; more would only stay resident.
  std::vector<char> buffer(16384);
  int timeout = -1;
  bool heard = false;
  for (;;) {
    // While events keep coming, they are let gather for a moment: a wake-up
    // per event costs far more than the events.
    if (heard && timeout != 0) {
      pollfd control{control_, POLLIN, 0};
      poll(&control, 1, timeout < 0 ? GATHER_MS : std::min(timeout, GATHER_MS));
    }
    pollfd fds[3] = {{control_, POLLIN, 0}, {inotify_, POLLIN, 0}, {mounts_, POLLPRI, 0}};
    int n = poll(fds, mounts_ >= 0 ? 3 : 2, timeout);
    if (n < 0 && errno != EINTR) return;
    std::lock_guard guard(lock);
    if (stopping_) return;
    if (fds[0].revents & POLLIN) {
      uint64_t count;
      [[maybe_unused]] ssize_t got = read(control_, &count, sizeof count);
    }
    if (n > 0 && (fds[2].revents & (POLLPRI | POLLERR))) {
      auto before = std::exchange(mount_points_, read_mounts(mounts_));
      for (Tree* tree : trees_) tree->mounts_changed(before, mount_points_);
    }
    heard = n > 0 && (fds[1].revents & POLLIN);
    if (heard) {
      for (;;) {
        ssize_t got = read(inotify_, buffer.data(), buffer.size());
        if (got <= 0) break;
        for (ssize_t at = 0; at < got;) {
          auto* ev = reinterpret_cast<const inotify_event*>(buffer.data() + at);
          route(*ev);
          at += ssize_t(sizeof(inotify_event) + ev->len);
        }
      }
      for (Tree* tree : trees_) tree->settle();
    }
    int retry = retry_unwatched();
    timeout = deliver_due();
    if (retry >= 0 && (timeout < 0 || retry < timeout)) timeout = retry;
  }
}

// A replay of the journal store since an event id, then the end of the history.
class Replay : public EventStream {
 public:
  Replay(StreamSettings settings, Callback callback) : settings_(std::move(settings)), callback_(std::move(callback)) {}
  ~Replay() override { stop(); }

  bool start() override {
    try {
      worker_ = std::thread([this] {
        name_thread(settings_.label);
        auto events = replay(settings_.root, settings_.exclusions, settings_.since);
        if (!events.empty()) callback_(events);
        callback_({{settings_.root, HistoryDone}});
      });
    } catch (const std::system_error& e) {
      errno = e.code().value();
      return false;
    }
    return true;
  }

  void stop() override {
    if (worker_.joinable()) worker_.join();
  }

 private:
  StreamSettings settings_;
  Callback callback_;
  std::thread worker_;
};

}  // namespace

std::unique_ptr<EventStream> EventStream::create(StreamSettings settings, Callback callback) {
  if (settings.since != SINCE_NOW) return std::make_unique<Replay>(std::move(settings), std::move(callback));
  auto hub = Hub::get();
  if (!hub) return nullptr;
  return std::make_unique<Tree>(std::move(settings), std::move(callback), std::move(hub));
}

}  // namespace vigilet::layer
