/*
 * Keeps two inotify watches on one non-blocking descriptor: one on /tmp for the socket folder's
 * own coming and going, one on the folder for its entries. readChanges empties the queue into a
 * single yes or no and sets the folder watch again when the folder is made or moved in.
 */
#include "socket_watch.h"

#include <cerrno>
#include <cstring>
#include <sys/inotify.h>
#include <unistd.h>

namespace tactilo::x11 {
namespace {
constexpr const char* parentPath = "/tmp";
constexpr const char* folderName = ".X11-unix";
constexpr const char* folderPath = "/tmp/.X11-unix";
}  // namespace

SocketWatch::SocketWatch() : fd_(inotify_init1(IN_NONBLOCK | IN_CLOEXEC)) {
  if (fd_ < 0) return;
  // The folder itself may be made (or remade) after start.
  parent_ = inotify_add_watch(fd_, parentPath, IN_CREATE | IN_MOVED_TO | IN_DELETE | IN_MOVED_FROM | IN_ONLYDIR);
  watchFolder();
}

void SocketWatch::watchFolder() {
  folder_ = inotify_add_watch(fd_, folderPath,
                              IN_CREATE | IN_DELETE | IN_MOVED_FROM | IN_MOVED_TO | IN_ATTRIB |
                                  IN_DELETE_SELF | IN_MOVE_SELF | IN_ONLYDIR);
}

bool SocketWatch::readChanges() {
  if (fd_ < 0) return false;
  bool changed = false;
  alignas(inotify_event) char buffer[16384];
  for (;;) {
    ssize_t n = ::read(fd_, buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    for (ssize_t at = 0; at < n;) {
      auto* e = reinterpret_cast<inotify_event*>(buffer + at);
      // The step covers the header and the variable-length name, and comes before the tests so
      // that the continue below cannot read the same event twice.
      at += static_cast<ssize_t>(sizeof(inotify_event) + e->len);
      if (e->wd == parent_) {
        if (e->len == 0 || std::strcmp(e->name, folderName) != 0) continue;
        changed = true;
        if (e->mask & (IN_CREATE | IN_MOVED_TO)) watchFolder();
      } else if (e->wd == folder_) {
        changed = true;
        if (e->mask & IN_IGNORED) folder_ = -1;
      }
    }
  }
  return changed;
}

}  // namespace tactilo::x11
