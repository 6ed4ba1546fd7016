#include "posix/succession.h"

#include <cerrno>
#include <fcntl.h>
#include <unistd.h>

#include "posix/backend.h"

namespace succession {

std::variant<sys::Fd, Failure> written(const std::string& state_dir, std::string_view bytes, bool nameless) {
  std::string path = state_dir + "/.holder-table-" + std::to_string(::getpid());
  if (path.find('\0') != std::string::npos) return Failure{posix::lossy(path) + " carries a NUL", FailureKind::invalid};
  sys::Fd file;
  if (nameless) file.reset(::open(state_dir.c_str(), O_TMPFILE | O_RDWR | O_CLOEXEC, 0600));
  if (!file) {
    file.reset(::open(path.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0600));
    if (!file && errno == EEXIST) {
      ::unlink(path.c_str());
      file.reset(::open(path.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0600));
    }
    if (!file) return sys::failure(errno, "the holder table could not be created");
    if (::unlink(path.c_str()) < 0) return sys::failure(errno, "the holder table could not be unlinked");
  }
  if (int error = sys::write_all(file.get(), bytes.data(), bytes.size()))
    return sys::failure(error, "the holder table could not be written");
  return file;
}

sys::Result<std::string> table(int fd) {
  std::string bytes;
  char chunk[65536];
  for (;;) {
    ssize_t n = ::pread(fd, chunk, sizeof chunk, static_cast<off_t>(bytes.size()));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      int error = sys::error_number();
      return sys::Error{error, sys::errno_message("the carried table could not be read", error)};
    }
    if (n == 0) return bytes;
    bytes.append(chunk, static_cast<std::size_t>(n));
  }
}

}  // namespace succession
