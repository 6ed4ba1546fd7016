/*
 * Thin helpers over POSIX calls that hide interrupted calls, partial reads and writes, and file
 * systems that do not report entry types.
 */
#include "files.h"

#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>

namespace vigilet::layer {

bool list_directory(const std::string& path, bool nofollow,
                    const std::function<void(const char* name, int folder, unsigned char type)>& found) {
  int fd = open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC | (nofollow ? O_NOFOLLOW : 0));
  if (fd < 0) return false;
  // On success the listing owns fd and closedir closes it, so found may use the descriptor only
  // during its call.
  DIR* listing = fdopendir(fd);
  if (!listing) {
    close(fd);
    return false;
  }
  while (dirent* entry = readdir(listing)) {
    if (!strcmp(entry->d_name, ".") || !strcmp(entry->d_name, "..")) continue;
    found(entry->d_name, fd, entry->d_type);
  }
  closedir(listing);
  return true;
}

std::optional<bool> listed_directory(int folder, const char* name, unsigned char type) {
  if (type != DT_UNKNOWN) return type == DT_DIR;
  struct stat st;
  if (fstatat(folder, name, &st, AT_SYMLINK_NOFOLLOW) != 0) return std::nullopt;
  return S_ISDIR(st.st_mode);
}

bool within(const std::unordered_set<std::string>& tops, std::string_view path) {
  if (tops.empty()) return false;
  if (tops.count(std::string(path))) return true;
  // Cuts at each slash from the right: "/a/b/c" tries "/a/b", "/a", then "". So "/ab" is not
  // within "/a".
  for (size_t at = path.size(); at-- > 0;)
    if (path[at] == '/' && tops.count(std::string(path.substr(0, at)))) return true;
  return false;
}

int read_all(int fd, std::string& out, size_t limit) {
  // Read straight into the text: a buffer on the stack would stay resident
  // with the stacks that threads leave behind.
  size_t got = 0;
  for (;;) {
    size_t have = out.size();
    // At least 4096 bytes of room are offered, so a read of 0 can only mean the end.
    out.resize(std::max(out.capacity(), have + 4096));
    ssize_t n = read(fd, out.data() + have, out.size() - have);
    // Drops the unused room before any return; a failed read counts as 0 bytes.
    out.resize(have + size_t(std::max<ssize_t>(n, 0)));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return errno;
    if (n == 0) return 0;
    got += size_t(n);
    // Counts this call's bytes only, not what out held before: with a limit of 10, 10 bytes pass
    // and 11 give EFBIG.
    if (got > limit) return EFBIG;
  }
}

int write_all(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    ssize_t n = write(fd, bytes.data(), bytes.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return errno;
    bytes.remove_prefix(size_t(n));
  }
  return 0;
}

}  // namespace vigilet::layer
