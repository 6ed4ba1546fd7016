// Small system primitives shared by every part of the holder: owned and
// reference-counted descriptors, close-on-exec socket pairs and pipes, and the
// two ways a system error reads in a message.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

namespace sys {

// Replaces an error number of 0 or less, which no message may carry, by EIO.
int usable(int error);

// The current error number (errno), made usable.
int error_number();

// A negative system-call result becomes the current error number; anything
// else is 0.
int check(long result);

// "description (os error N)": the error text of a Failure.
std::string error_text(int error);

// "context: description (os error N)".
std::string context_error(std::string_view context, int error);

// "context: errno N": the form of the holder's own channel and set-up messages.
std::string errno_message(std::string_view context, int error);

// An unsigned decimal: an optional leading '+', then digits only, within 64
// bits. False for anything else, the empty text included. Inline and free of
// calls, since the launch trampoline uses it before the C library started.
inline bool parse_decimal(std::string_view text, std::uint64_t* value) {
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  if (text.empty()) return false;
  std::uint64_t v = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return false;
    unsigned digit = static_cast<unsigned>(c - '0');
    if (v > (UINT64_MAX - digit) / 10) return false;
    v = v * 10 + digit;
  }
  *value = v;
  return true;
}

// One owned descriptor, closed when dropped.
class Fd {
 public:
  Fd() = default;
  explicit Fd(int fd) : fd_(fd) {}
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  Fd(Fd&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
  Fd& operator=(Fd&& other) noexcept;
  ~Fd();

  int get() const { return fd_; }
  explicit operator bool() const { return fd_ >= 0; }
  int release() { return std::exchange(fd_, -1); }
  void reset(int fd = -1);

 private:
  int fd_ = -1;
};

// A reference-counted descriptor owner: the descriptor closes when the last
// reference goes (a record and every queued frame that passes it hold one each).
using Handle = std::shared_ptr<Fd>;
Handle share(Fd fd);

// A system error with its message already formed.
struct Error {
  int number = 0;
  std::string text;
};

// A value or an Error.
template <class T>
class Result {
 public:
  Result(T value) : v_(std::move(value)) {}
  Result(Error error) : v_(std::move(error)) {}
  bool ok() const { return v_.index() == 0; }
  T& value() { return std::get<0>(v_); }
  const T& value() const { return std::get<0>(v_); }
  Error& error() { return std::get<1>(v_); }
  const Error& error() const { return std::get<1>(v_); }

 private:
  std::variant<T, Error> v_;
};

// Two ends of an AF_UNIX stream socket pair, both close-on-exec. Linux cannot
// mark a socket against SIGPIPE; every send of the holder passes MSG_NOSIGNAL
// instead. Gives 0 or an error number (nothing stays open on failure).
int socket_pair(Fd* first, Fd* second);

// A pipe (read end, write end), both close-on-exec. Gives 0 or an error number.
int pipe(Fd* read_end, Fd* write_end);

// Adds O_NONBLOCK to a descriptor. Gives 0 or an error number.
int set_nonblocking(int fd);

// Writes all of DATA, retrying after EINTR; a write that takes nothing is EIO.
// Gives 0 or an error number.
int write_all(int fd, const char* data, std::size_t size);

// Opens PATH to read: non-blocking, so that a FIFO cannot hold the caller in
// the open, and never as a controlling terminal. Gives the descriptor of a
// regular file; else the Error of the open or the fstat, whose number tells a
// missing file from others, or for any other kind of file the Error of number
// 0 whose text is "not a regular file".
Result<Fd> open_regular(const std::string& path);

// Hands the bytes of the file behind FD from offset 0, at most LIMIT of them,
// to TAKE piece by piece, retrying after EINTR; FD's own offset is untouched
// (pread). Gives 0 or an error number.
int read_pieces(int fd, const std::function<void(std::string_view)>& take, std::size_t limit = SIZE_MAX);

// Every byte of the file behind FD from offset 0, or its first LIMIT bytes, as
// read_pieces reads them. Gives the bytes, or the Error whose text is
// "description (os error N)".
Result<std::string> read_all(int fd, std::optional<std::size_t> limit = std::nullopt);

// Pointers to the characters of every text and a null pointer: an argv or an
// environment as exec takes it, valid while TEXTS is unchanged.
std::vector<char*> c_strings(const std::vector<std::string>& texts);

// Hands the allocator's free memory back to the system (the allocator keeps
// what was freed below memory still in use otherwise).
void give_back_memory();

}  // namespace sys
