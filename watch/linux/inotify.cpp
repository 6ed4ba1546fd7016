// Event streams on inotify: one instance per stream, a watch per directory of
// the tree (added before the directory is listed, so nothing created in
// between is missed), watches on the root's ancestors for renames above it, and
// /proc/self/mountinfo for mounts and unmounts below it.
#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <string.h>
#include <sys/eventfd.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>
#include <dirent.h>

#include <map>
#include <set>
#include <thread>
#include <unordered_map>
#include <unordered_set>

#include "events.h"
#include "files.h"
#include "journal.h"

namespace vigilet::layer {
namespace {

constexpr uint32_t TREE_MASK = IN_CREATE | IN_DELETE | IN_MODIFY | IN_ATTRIB | IN_MOVED_FROM | IN_MOVED_TO |
                               IN_DELETE_SELF | IN_MOVE_SELF | IN_ONLYDIR | IN_DONT_FOLLOW | IN_EXCL_UNLINK;
constexpr uint32_t ANCESTOR_MASK =
    IN_CREATE | IN_DELETE | IN_MOVED_FROM | IN_MOVED_TO | IN_DELETE_SELF | IN_MOVE_SELF | IN_ONLYDIR;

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

class Stream : public EventStream {
 public:
  Stream(StreamSettings settings, Callback callback) : settings_(std::move(settings)), callback_(std::move(callback)) {
    base_ = settings_.root;
    if (!base_.empty() && base_.back() == '/') base_.pop_back();
    excluded_.insert(settings_.exclusions.begin(), settings_.exclusions.end());
  }
  ~Stream() override {
    stop();
    for (int fd : {inotify_, stop_, mounts_})
      if (fd >= 0) close(fd);
  }

  bool init() {
    stop_ = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (stop_ < 0) return false;
    if (settings_.since != SINCE_NOW) return true;
    inotify_ = inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
    return inotify_ >= 0;
  }

  bool start() override {
    if (settings_.since == SINCE_NOW) {
      struct stat st;
      if (lstat(settings_.root.c_str(), &st) != 0) return false;
      identity_ = {st.st_dev, st.st_ino};
      int wd = inotify_add_watch(inotify_, settings_.root.c_str(), TREE_MASK);
      if (wd < 0) return false;
      add_dir(wd, base_);
      root_wd_ = wd;
      watch_ancestors();
      if (settings_.recursive) add_tree(base_, false, true);
      mounts_ = open("/proc/self/mountinfo", O_RDONLY | O_CLOEXEC);
      if (mounts_ >= 0) mount_points_ = read_mounts();
    }
    try {
      worker_ = std::thread([this] { run(); });
    } catch (const std::system_error& e) {
      errno = e.code().value();
      return false;
    }
    return true;
  }

  void stop() override {
    if (!worker_.joinable()) return;
    uint64_t one = 1;
    [[maybe_unused]] ssize_t n = write(stop_, &one, sizeof one);
    worker_.join();
  }

 private:
  struct Dir {
    std::string path;   // absolute, without a trailing '/'
    bool ancestor = false;
    std::string next;   // for an ancestor: the name of the component below it on the way to the root
  };

  void add_dir(int wd, const std::string& path) {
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

  void watch_ancestors() {
    std::string path = base_;
    while (!path.empty()) {
      size_t slash = path.rfind('/');
      std::string next = path.substr(slash + 1);
      std::string parent = slash == 0 ? "/" : path.substr(0, slash);
      int wd = inotify_add_watch(inotify_, parent.c_str(), ANCESTOR_MASK);
      if (wd >= 0 && !dirs_.count(wd)) {
        dirs_[wd] = Dir{parent, true, next};
        ancestors_.push_back(wd);
      }
      path = slash == 0 ? std::string() : parent;
    }
  }

  void unwatch_ancestors() {
    for (int wd : ancestors_) {
      inotify_rm_watch(inotify_, wd);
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
        int wd = inotify_add_watch(inotify_, dir.c_str(), TREE_MASK);
        if (wd < 0) {
          // Past the per-user watch limit the subtree is lost to us: say so.
          if (errno == ENOSPC || errno == ENOMEM) out_.push_back({shown(dir), MustScanSubDirs | KernelDropped});
          first = false;
          continue;
        }
        add_dir(wd, dir);
      }
      first = false;
      list_directory(dir, true, [&](const char* name, int folder, unsigned char type) {
        std::string path = child(dir, name);
        if (is_excluded(path)) return;
        bool is_dir = type == DT_DIR;
        if (type == DT_UNKNOWN) {
          struct stat st;
          if (fstatat(folder, name, &st, AT_SYMLINK_NOFOLLOW) != 0) return;
          is_dir = S_ISDIR(st.st_mode);
        }
        if (report) out_.push_back({path, ItemCreated | (is_dir ? ItemIsDir : ItemIsFile)});
        if (is_dir) stack.push_back(std::move(path));
      });
    }
  }

  void remove_tree(const std::string& top) {
    for (auto it = paths_.lower_bound(top); it != paths_.end() && it->first.compare(0, top.size(), top) == 0;) {
      if (it->first.size() != top.size() && it->first[top.size()] != '/') {
        ++it;
        continue;
      }
      inotify_rm_watch(inotify_, it->second);
      dirs_.erase(it->second);
      it = paths_.erase(it);
    }
  }

  void remove_all() {
    for (auto& [path, wd] : paths_) {
      inotify_rm_watch(inotify_, wd);
      dirs_.erase(wd);
    }
    paths_.clear();
    root_wd_ = -1;
  }

  // The root or a directory above it moved or went away.
  void root_changed() {
    out_.push_back({settings_.root, RootChanged});
    struct stat st;
    bool same = lstat(settings_.root.c_str(), &st) == 0 && S_ISDIR(st.st_mode) &&
                std::pair{st.st_dev, st.st_ino} == identity_;
    if (same && root_wd_ >= 0) return;
    // The watches now follow directories that are no longer below the root.
    remove_all();
    unwatch_ancestors();
    watch_ancestors();
    if (lstat(settings_.root.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return;
    // Another directory took the root's place: watch it, and report its content.
    int wd = inotify_add_watch(inotify_, settings_.root.c_str(), TREE_MASK);
    if (wd < 0) return;
    identity_ = {st.st_dev, st.st_ino};
    root_wd_ = wd;
    add_dir(wd, base_);
    if (settings_.recursive)
      add_tree(base_, true, true);
    else
      add_tree_shallow();
  }

  void add_tree_shallow() {
    list_directory(settings_.root, false, [&](const char* name, int, unsigned char type) {
      out_.push_back({child(base_, name), ItemCreated | (type == DT_DIR ? ItemIsDir : ItemIsFile)});
    });
  }

  void translate(const inotify_event& ev) {
    if (ev.mask & IN_Q_OVERFLOW) {
      out_.push_back({settings_.root, MustScanSubDirs | KernelDropped});
      // Folders made while events were lost have no watch yet.
      if (settings_.recursive && root_wd_ >= 0) add_tree(base_, false, true);
      return;
    }
    auto found = dirs_.find(ev.wd);
    if (found == dirs_.end()) return;
    Dir dir = found->second;
    std::string_view name = ev.len ? std::string_view(ev.name) : std::string_view();
    if (dir.ancestor) {
      if (ev.mask & IN_IGNORED) {
        dirs_.erase(ev.wd);
        std::erase(ancestors_, ev.wd);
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
    }
    if (ev.mask & IN_DELETE) out_.push_back({path, ItemRemoved | kind});
    if (ev.mask & IN_MODIFY) out_.push_back({path, ItemModified | kind});
    if (ev.mask & IN_ATTRIB) out_.push_back({path, ItemInodeMetaMod | kind});
    if (ev.mask & IN_MOVED_FROM) {
      out_.push_back({path, ItemRenamed | kind});
      if (is_dir) remove_tree(path);
    }
    if (ev.mask & IN_MOVED_TO) {
      // The code above lists a moved-in directory itself; here it only gains watches.
      if (is_dir && settings_.recursive && !is_excluded(path)) add_tree(path, false, false);
      out_.push_back({path, ItemRenamed | kind});
    }
  }

  std::set<std::string> read_mounts() {
    std::set<std::string> out;
    if (lseek(mounts_, 0, SEEK_SET) < 0) return out;
    std::string text;
    // A failed read leaves the points read so far.
    read_all(mounts_, text);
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
          if (++field == 5) {
            std::string point = unescape_mount_path(line.substr(start, i - start));
            if (point == base_ || (point.size() > base_.size() && point.compare(0, base_.size(), base_) == 0 &&
                                   point[base_.size()] == '/'))
              out.insert(point);
          }
          start = i + 1;
        }
      }
    }
    return out;
  }

  void mounts_changed() {
    auto now = read_mounts();
    std::vector<std::pair<std::string, uint32_t>> changed;
    for (const auto& point : now)
      if (!mount_points_.count(point)) changed.emplace_back(point, Mount);
    for (const auto& point : mount_points_)
      if (!now.count(point)) changed.emplace_back(point, Unmount);
    mount_points_ = std::move(now);
    for (const auto& [point, flag] : changed) {
      out_.push_back({shown(point), flag});
      if (point == base_ || !settings_.recursive || is_excluded(point)) continue;
      // Another file system now shows at the mount point: watch what it shows.
      remove_tree(point);
      add_tree(point, false, false);
    }
  }

  void deliver() {
    if (out_.empty()) return;
    std::vector<RawEvent> batch;
    batch.swap(out_);
    callback_(batch);
  }

  void replay_history() {
    out_ = replay(settings_.root, settings_.exclusions, settings_.since);
    deliver();
    out_.push_back({settings_.root, HistoryDone});
    deliver();
  }

  void run() {
    name_thread(settings_.label);
    if (settings_.since != SINCE_NOW) {
      replay_history();
      pollfd p{stop_, POLLIN, 0};
      while (poll(&p, 1, -1) < 0 && errno == EINTR) {
      }
      return;
    }
    deliver();  // what the start found: subtrees past the watch limit
    alignas(inotify_event) char buffer[65536];
    for (;;) {
      pollfd fds[3] = {{stop_, POLLIN, 0}, {inotify_, POLLIN, 0}, {mounts_, POLLPRI, 0}};
      int n = poll(fds, mounts_ >= 0 ? 3 : 2, -1);
      if (n < 0) {
        if (errno == EINTR) continue;
        return;
      }
      if (fds[0].revents) return;
      if (fds[2].revents & (POLLPRI | POLLERR)) mounts_changed();
      if (fds[1].revents & POLLIN) {
        for (;;) {
          ssize_t got = read(inotify_, buffer, sizeof buffer);
          if (got <= 0) break;
          for (ssize_t at = 0; at < got;) {
            auto* ev = reinterpret_cast<inotify_event*>(buffer + at);
            translate(*ev);
            at += ssize_t(sizeof(inotify_event) + ev->len);
          }
        }
      }
      deliver();
      // The first event after a quiet spell goes out at once; what follows
      // within the latency is gathered into the next group.
      pollfd p{stop_, POLLIN, 0};
      if (poll(&p, 1, int(settings_.latency.count())) > 0) return;
    }
  }

  StreamSettings settings_;
  Callback callback_;
  std::string base_;
  std::unordered_set<std::string> excluded_;
  int inotify_ = -1;
  int stop_ = -1;
  int mounts_ = -1;
  int root_wd_ = -1;
  std::pair<dev_t, ino_t> identity_{};
  std::unordered_map<int, Dir> dirs_;
  std::map<std::string, int> paths_;
  std::vector<int> ancestors_;
  std::set<std::string> mount_points_;
  std::vector<RawEvent> out_;
  std::thread worker_;
};

}  // namespace

std::unique_ptr<EventStream> EventStream::create(StreamSettings settings, Callback callback) {
  auto stream = std::make_unique<Stream>(std::move(settings), std::move(callback));
  if (!stream->init()) return nullptr;
  return stream;
}

}  // namespace vigilet::layer
