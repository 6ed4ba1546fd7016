/*
 * Wraps the system calls the holder shares so that callers get a positive error number or a formed
 * message instead of reading errno themselves. Descriptors go into an Fd as soon as the kernel
 * hands them out, so an early return closes them. Reads go through pread and leave the file offset
 * alone.
 */
#include "sys.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <malloc.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

namespace sys {

int usable(int error) { return error > 0 ? error : EIO; }

int error_number() { return usable(errno); }

int check(long result) { return result < 0 ? error_number() : 0; }

std::string error_text(int error) {
  error = usable(error);
  // The description is null for a number the C library does not know. An error of 0 has become EIO
  // by now and reads "Input/output error (os error 5)".
  const char* description = strerrordesc_np(error);
  std::string text = description != nullptr ? description : "Unknown error " + std::to_string(error);
  text += " (os error " + std::to_string(error) + ")";
  return text;
}

std::string context_error(std::string_view context, int error) {
  std::string text(context);
  text += ": ";
  text += error_text(error);
  return text;
}

std::string errno_message(std::string_view context, int error) {
  std::string text(context);
  text += ": errno ";
  text += std::to_string(usable(error));
  return text;
}

Fd& Fd::operator=(Fd&& other) noexcept {
  if (this != &other) reset(other.release());
  return *this;
}

Fd::~Fd() { reset(); }

// Closes the descriptor held so far and takes ownership of FD. With the default -1 nothing is held
// afterwards, and the destructor closes nothing.
void Fd::reset(int fd) {
  if (fd_ >= 0) ::close(fd_);
  fd_ = fd;
}

Handle share(Fd fd) { return std::make_shared<Fd>(std::move(fd)); }

int socket_pair(Fd* first, Fd* second) {
  int fds[2];
  if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) < 0) return error_number();
  first->reset(fds[0]);
  second->reset(fds[1]);
  return 0;
}

int pipe(Fd* read_end, Fd* write_end) {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) < 0) return error_number();
  read_end->reset(fds[0]);
  write_end->reset(fds[1]);
  return 0;
}

int write_all(int fd, const char* data, std::size_t size) {
  while (size > 0) {
    ssize_t n = ::write(fd, data, size);
    // Interrupted before anything was written, so the same bytes are tried again. A short write
    // moves on instead: 4 of 10 bytes taken leaves 6.
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return error_number();
    if (n == 0) return EIO;
    data += n;
    size -= static_cast<std::size_t>(n);
  }
  return 0;
}

Result<Fd> open_regular(const std::string& path) {
  // Reads errno when called, so it has to run right after the failing call and before FILE is
  // closed.
  auto failed = [] {
    int error = error_number();
    return Error{error, error_text(error)};
  };
  Fd file(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY));
  if (!file) return failed();
  struct stat facts;
  if (::fstat(file.get(), &facts) < 0) return failed();
  if (!S_ISREG(facts.st_mode)) return Error{0, "not a regular file"};
  return file;
}

int read_pieces(int fd, const std::function<void(std::string_view)>& take, std::size_t limit) {
  char piece[65536];
  for (std::size_t at = 0; at < limit;) {
    // Asks for no more than is left: a limit of 100000 is read as 65536 and then 34464 bytes.
    ssize_t n = ::pread(fd, piece, std::min(sizeof piece, limit - at), static_cast<off_t>(at));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return error_number();
    if (n == 0) break;
    take(std::string_view(piece, static_cast<std::size_t>(n)));
    at += static_cast<std::size_t>(n);
  }
  return 0;
}

Result<std::string> read_all(int fd, std::optional<std::size_t> limit) {
  std::size_t most = limit.value_or(SIZE_MAX);
  std::string bytes;
  struct stat info;
  // The size is a hint for the reservation; the bytes read decide, so a failed fstat or a file
  // that grows does no harm.
  if (::fstat(fd, &info) == 0 && info.st_size > 0)
    bytes.reserve(std::min(static_cast<std::size_t>(info.st_size), most));
  if (int error = read_pieces(fd, [&](std::string_view piece) { bytes.append(piece); }, most))
    return Error{error, error_text(error)};
  return bytes;
}

int set_nonblocking(int fd) {
  // F_SETFL replaces the whole set of status flags, so the present ones are read first and kept.
  int flags = ::fcntl(fd, F_GETFL);
  if (flags < 0) return error_number();
  if (::fcntl(fd, F_SETFL, flags | O_NONBLOCK) < 0) return error_number();
  return 0;
}

std::vector<char*> c_strings(const std::vector<std::string>& texts) {
  std::vector<char*> list;
  list.reserve(texts.size() + 1);
  // exec takes pointers to non-const characters but does not write through them. The pointers
  // borrow from TEXTS.
  for (const std::string& text : texts) list.push_back(const_cast<char*>(text.c_str()));
  list.push_back(nullptr);
  return list;
}

void give_back_memory() { ::malloc_trim(0); }

}  // namespace sys
