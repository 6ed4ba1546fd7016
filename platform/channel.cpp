/*
 * Wraps the system calls for descriptors, socket messages, terminals and process groups: a failure
 * comes back as a Refusal, a success as an empty Status with the answer behind an out-pointer.
 * Those answers are stored after the last call that can fail, so a refusal leaves them as they
 * were. Nothing is kept here between calls, but closing also touches the open reactors. The
 * questions about a foreground leader or a group's liveness go through the process records of
 * linux_layer, which can change while they are read.
 */
#include "channel.h"

#include "linux/process.h"
#include "linux/quiet_write.h"
#include "reactor.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <termios.h>
#include <unistd.h>

namespace fundamel::channel {
namespace {

constexpr std::size_t CONTROL_LIMIT = 4096 + CMSG_LEN(0);

// For descriptors that have just arrived in a message: no reactor can have them armed yet, so
// there is nothing to forget, and a failed close is ignored.
void close_quietly(int fd) { ::syscall(SYS_close, fd); }

// Passes through 32 bits so that the sign is not extended: -1 would become 4294967295, not a word
// of 64 set bits.
std::uint64_t widen(pid_t id) { return static_cast<std::uint64_t>(static_cast<std::uint32_t>(id)); }

}  // namespace

Status close(int fd) {
  // Must come before the close: once the number is released, another thread may be given it, and
  // forgetting it then would disarm that thread's descriptor.
  reactor::forget(fd);
  // The raw system call is no cancellation point; it is never retried, since
  // Linux has released the descriptor even when it reports EINTR.
  if (::syscall(SYS_close, fd) != 0) return Refusal::from_errno(errno);
  return std::nullopt;
}

Status pair(int out[2]) {
  int ends[2];
  if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, ends) != 0) return Refusal::from_errno(errno);
  out[0] = ends[0];
  out[1] = ends[1];
  return std::nullopt;
}

Status read(int fd, void* buffer, std::size_t length, std::int32_t* count) {
  ssize_t n = ::read(fd, buffer, length);
  if (n < 0) {
    if (errno == EIO || errno == EPIPE) {
      *count = 0;
      return std::nullopt;
    }
    return Refusal::from_errno(errno);
  }
  *count = static_cast<std::int32_t>(n);
  return std::nullopt;
}

Status write(int fd, const void* buffer, std::size_t length, std::int32_t* count) {
  ssize_t n = linux_layer::quiet_write(fd, buffer, length);
  if (n < 0) return Refusal::from_errno(errno);
  *count = static_cast<std::int32_t>(n);
  return std::nullopt;
}

std::size_t control_size(std::size_t capacity) {
  // The first test keeps 4 * capacity from wrapping. With a 16-byte header, capacity 10 gives 2048
  // + 16 = 2064, 600 gives 2400 + 16 = 2416, and 1024 or more stays at 4112.
  const std::size_t room = capacity > SIZE_MAX / 8 ? SIZE_MAX / 2 : std::max<std::size_t>(2048, 4 * capacity);
  return std::min(room + CMSG_LEN(0), CONTROL_LIMIT);
}

Status receive(int socket, void* buffer, std::size_t length, int* descriptors, std::size_t capacity,
               Received* received) {
  alignas(cmsghdr) unsigned char control[CONTROL_LIMIT];
  const std::size_t size = control_size(capacity);
  std::memset(control, 0, size);
  iovec vector{buffer, length};
  msghdr message{};
  message.msg_iov = &vector;
  message.msg_iovlen = 1;
  message.msg_control = control;
  message.msg_controllen = size;
  ssize_t bytes = ::recvmsg(socket, &message, MSG_DONTWAIT | MSG_CMSG_CLOEXEC);
  if (bytes < 0) {
    const int error = errno;
    // These three errors concern the descriptors or the message's size, so a second receive
    // without a control buffer still fetches the bytes and reports the descriptors as lost.
    if (error != ENFILE && error != EMFILE && error != EMSGSIZE) return Refusal::from_errno(error);
    bytes = ::recv(socket, buffer, length, MSG_DONTWAIT);
    if (bytes < 0) return Refusal::from_errno(errno);
    *received = {static_cast<std::int32_t>(bytes), 0, true};
    return std::nullopt;
  }

  std::size_t stored = 0;
  bool truncated = (message.msg_flags & MSG_CTRUNC) != 0;
  // Descriptors beyond capacity are already open in this process and must be closed or they leak.
  // With capacity 2 and three sent, two are stored, the third is closed, and the truncated mark
  // then closes the stored two below.
  auto take = [&](const unsigned char* data, std::size_t count) {
    for (std::size_t i = 0; i < count; ++i) {
      int fd;
      std::memcpy(&fd, data + i * sizeof(int), sizeof(int));
      if (stored < capacity) {
        descriptors[stored++] = fd;
      } else {
        close_quietly(fd);
        truncated = true;
      }
    }
  };
  constexpr std::size_t header = CMSG_LEN(0);
  const std::size_t returned = message.msg_controllen;
  if (message.msg_control != nullptr && returned >= header) {
    const std::size_t range = std::min(size, returned);
    std::size_t offset = 0;
    for (;;) {
      const std::size_t left = range - offset;
      cmsghdr* head = reinterpret_cast<cmsghdr*>(control + offset);
      // The room is tested first, so that no length is read past the data. A length below one
      // header would make the subtraction below wrap, and a length of 0 would never advance the
      // loop.
      if (left < header || head->cmsg_len < header) {
        truncated = true;
        break;
      }
      const bool rights = head->cmsg_level == SOL_SOCKET && head->cmsg_type == SCM_RIGHTS;
      // The record was cut short: the whole descriptors that did fit are taken all the same, so
      // that the cleanup after the loop can close them.
      if (head->cmsg_len > left) {
        if (rights) take(CMSG_DATA(head), (left - header) / sizeof(int));
        truncated = true;
        break;
      }
      if (rights) take(CMSG_DATA(head), (head->cmsg_len - header) / sizeof(int));
      offset += CMSG_ALIGN(head->cmsg_len);
      // Alignment can carry offset past range (a length of 28 advances 32), so stopping here also
      // keeps range - offset from wrapping.
      if (offset + header > returned || offset >= range) break;
    }
  }
  if (truncated) {
    for (std::size_t i = 0; i < stored; ++i) close_quietly(descriptors[i]);
    stored = 0;
  }
  *received = {static_cast<std::int32_t>(bytes), static_cast<std::uint32_t>(stored), truncated};
  return std::nullopt;
}

Status terminal(int fd, std::int32_t pid, std::uint64_t out[13]) {
  winsize size{};
  if (::ioctl(fd, TIOCGWINSZ, &size) != 0) return Refusal::from_errno(errno);
  termios modes{};
  if (::tcgetattr(fd, &modes) != 0) return Refusal::from_errno(errno);
  // A failure here is no refusal: both -1 and 0 end up as 0 in the foreground word.
  const pid_t foreground = ::tcgetpgrp(fd);
  const pid_t group = ::getpgid(pid);
  if (group < 0) return Refusal::from_errno(errno);
  const pid_t session = ::getsid(pid);
  if (session < 0) return Refusal::from_errno(errno);
  auto flag = [&](tcflag_t bit) -> std::uint64_t { return (modes.c_lflag & bit) != 0 ? 1 : 0; };
  // The order is the layout of FundamelTerminalFacts and must change together with it.
  const std::uint64_t words[13] = {
      static_cast<std::uint64_t>(static_cast<std::int64_t>(pid)),
      widen(group),
      widen(session),
      foreground > 0 ? widen(foreground) : 0,
      size.ws_row,
      size.ws_col,
      static_cast<cc_t>(modes.c_cc[VINTR]),
      flag(ISIG),
      flag(ICANON),
      flag(ECHO),
      flag(ECHOCTL),
      flag(NOFLSH),
      flag(EXTPROC),
  };
  std::copy(words, words + 13, out);
  return std::nullopt;
}

Status foreground(int fd, std::uint64_t out[3]) {
  const pid_t group = ::tcgetpgrp(fd);
  if (group < 0) return Refusal::from_errno(errno);
  if (group == 0) return Refusal::failed("the terminal has no foreground process");
  using Outcome = linux_layer::RecordRead::Outcome;
  // A group's id is the pid of its leader, so the group number serves as the pid to look up; a
  // leader that has ended gives ESRCH even if other members live on.
  const linux_layer::RecordRead read = linux_layer::read_record(group);
  switch (read.outcome) {
    case Outcome::Failed:
      return Refusal::failed(system_message(read.error));
    case Outcome::Gone:
      return Refusal::failed(system_message(ESRCH));
    case Outcome::Malformed:
      return Refusal::failed(system_message(EBADMSG));
    case Outcome::Record:
      break;
  }
  // The second tcgetpgrp shows whether the terminal moved to another group during the read;
  // without it the birth time could belong to a process no longer in the foreground.
  if (read.record.zombie || read.record.group != group || ::tcgetpgrp(fd) != group)
    return Refusal::failed("the terminal's foreground changed while its process was read");
  out[0] = widen(group);
  out[1] = read.record.birth.seconds;
  out[2] = read.record.birth.micros;
  return std::nullopt;
}

Status resize(int fd, std::uint32_t rows, std::uint32_t columns) {
  winsize size{};
  // Narrowing drops the high bits, 65616 becoming 80, so callers must keep both sizes within
  // 65535.
  size.ws_row = static_cast<unsigned short>(rows);
  size.ws_col = static_cast<unsigned short>(columns);
  if (::ioctl(fd, TIOCSWINSZ, &size) != 0) return Refusal::from_errno(errno);
  return std::nullopt;
}

Status group(std::int32_t group, std::int32_t leader, bool skip_leader, GroupState* state, linux_layer::Proc proc) {
  // Linux keeps no list of a group's members: the stat file of every listed
  // process is read once, and it holds both the group and the state.
  using Outcome = linux_layer::RecordRead::Outcome;
  GroupState answer = GroupState::Empty;
  const int error = linux_layer::each_process([&](const linux_layer::RecordRead& read) {
    switch (read.outcome) {
      case Outcome::Gone:
        return true;
      case Outcome::Failed:
      case Outcome::Malformed:
        // An unreadable process might be a member, so Empty can no longer be claimed and the scan
        // stops.
        answer = GroupState::Unknown;
        return false;
      case Outcome::Record:
        break;
    }
    if (read.record.group != group || (skip_leader && read.record.pid == leader) || read.record.zombie) return true;
    answer = GroupState::Live;
    return false;
  }, proc);
  // A failed listing matters just while nothing has been found: Empty needs a complete scan,
  // whereas one live member settles the answer.
  if (error != 0 && answer == GroupState::Empty) return Refusal::from_errno(error);
  *state = answer;
  return std::nullopt;
}

}  // namespace fundamel::channel
