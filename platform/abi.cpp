// The C exports. Each checks its arguments, calls its module and turns the
// module's Refusal into a result code; the guard keeps every internal fault
// inside.
#include "abi.h"

#include "channel.h"
#include "fundamel.h"
#include "limits.h"
#include "linux/system.h"
#include "process.h"
#include "reactor.h"
#include "terminal.h"
#include "usage.h"

#include <cerrno>
#include <cstring>
#include <pwd.h>
#include <string>
#include <unistd.h>
#include <vector>

namespace fundamel::abi {
namespace {

// Created empty the first time a thread touches them, freed when it ends.
thread_local std::string ERROR;
// Holds the text behind the pointer that fundamel_user_home returns, so that pointer lasts until
// the same thread's next successful lookup or its end.
thread_local std::string HOME;

// The refusal text in transfer spells this limit out in digits, so the two must change together.
constexpr std::uint32_t MOST_BYTES = 16384;

}  // namespace

// The text is finished in a local string and then moved in, so a failed allocation cannot leave
// ERROR half written. A NUL would cut the text short for a C reader, so "ab\0cd" is kept as
// "ab?cd".
void record(std::string_view message) noexcept {
  try {
    std::string text(message);
    for (char& c : text)
      if (c == '\0') c = '?';
    ERROR = std::move(text);
  } catch (...) {
    // Out of memory for the text itself: the previous text stays.
  }
}

// Refusals of kinds other than Failed and Invalid return their code and leave the thread's earlier
// text in place, so after one of those fundamel_error may still describe an older failure.
std::int32_t refuse(const Refusal& refusal) noexcept {
  if (refusal.kind == Refusal::Kind::Failed || refusal.kind == Refusal::Kind::Invalid) record(refusal.message);
  return refusal.code();
}

const char* keep_home(std::string home) {
  HOME = std::move(home);
  return HOME.c_str();
}

// Never null, and empty until this thread records something. The pointer must be read on the
// thread that saw the failure, before its next recorded text replaces the string.
const char* error_text() noexcept { return ERROR.c_str(); }

}  // namespace fundamel::abi

namespace {

using namespace fundamel;
using abi::guard;

// The C side sees an opaque type; this undoes the cast made in fundamel_reactor_open. It does not
// test for null, so each export does that before it uses the result.
reactor::Reactor* handle_of(FundamelReactor* reactor) { return reinterpret_cast<reactor::Reactor*>(reactor); }

// The home directory of the real user. getpwuid_r, since the plain lookup
// shares one static answer between threads; a lookup that itself fails says
// why after the same text.
const char* user_home() {
  constexpr const char* NO_HOME = "the user database names no home directory";
  // sysconf answers -1 when the system names no size, and then 4096 bytes are the first try.
  long hint = ::sysconf(_SC_GETPW_R_SIZE_MAX);
  std::vector<char> scratch(hint > 0 ? static_cast<std::size_t>(hint) : 4096);
  passwd entry{};
  passwd* found = nullptr;
  for (;;) {
    const int error = ::getpwuid_r(::getuid(), &entry, scratch.data(), scratch.size(), &found);
    // ERANGE means the scratch space is too small for the entry. It doubles up to 1 MiB, from 4096
    // in eight steps; an ERANGE at that size is reported like other errors, so the loop cannot
    // grow without end.
    if (error == ERANGE && scratch.size() < (std::size_t{1} << 20)) {
      scratch.resize(scratch.size() * 2);
      continue;
    }
    if (error == EINTR) continue;
    if (error != 0) {
      abi::record(system_message(NO_HOME, error));
      return nullptr;
    }
    break;
  }
  // getpwuid_r returns 0 with a null result when the user has no entry, so a successful call alone
  // does not prove that entry was filled.
  if (found == nullptr || entry.pw_dir == nullptr) {
    abi::record(NO_HOME);
    return nullptr;
  }
  if (entry.pw_dir[0] == '\0') {
    abi::record("the user database names an empty home directory");
    return nullptr;
  }
  // pw_dir points into scratch, which is freed on return, so the text is copied into the thread's
  // own string first.
  return abi::keep_home(entry.pw_dir);
}

// One read or write of 1..=16384 bytes: its count or its refusal.
template <class Move>
std::int32_t transfer(const void* buffer, std::uint32_t length, const char* verb, Move move) {
  // The checks come before `move` runs, so the channel functions get a real buffer and a length in
  // range. The upper limit also lets a count of up to `length` fit the signed result, where
  // refusals need their own values.
  if (buffer == nullptr || length == 0 || length > abi::MOST_BYTES)
    return abi::refuse(Refusal::invalid(std::string(verb) + " buffer must hold 1..=16384 bytes"));
  std::int32_t count = 0;
  if (auto refusal = move(&count)) return abi::refuse(*refusal);
  return count;
}

// The argument rule of a pid list: a count and, when it is above 0, pids
// that are all positive.
Status check_pids(const std::int32_t* pids, std::int32_t count) {
  // A count of 0 passes even with a null pointer, as an empty list. A negative count is refused
  // here, before callers turn it into a size_t, where -1 would become a huge length.
  if (count < 0 || (count > 0 && pids == nullptr)) return Refusal::invalid("the pids must be a list");
  for (std::int32_t i = 0; i < count; ++i)
    if (pids[i] <= 0) return Refusal::invalid("a pid must be positive");
  return std::nullopt;
}

// The usage exports speak error numbers: a contained fault gives FALLBACK and
// records no text.
template <class Body>
std::int32_t quietly(Body&& body, std::int32_t fallback) noexcept {
  // This takes the place of guard for the usage exports. An exception must not cross into a C
  // caller, so it ends here as the fallback number.
  try {
    return body();
  } catch (...) {
    return fallback;
  }
}

// The included file supplies just the initializer, so it must hold something that can initialize a
// character array, such as a string literal, with no semicolon of its own.
constexpr const char IDENTITY[] =
#include "identity.inc"
    ;

}  // namespace

extern "C" {

__attribute__((visibility("default"))) const char* fundamel_error(void) { return abi::error_text(); }

__attribute__((visibility("default"))) const char* fundamel_identity(void) { return IDENTITY; }

__attribute__((visibility("default"))) int32_t fundamel_limits(FundamelSystemLimits* out) {
  return guard(
      [&] {
        if (out == nullptr) return abi::refuse(Refusal::invalid("null limits buffer"));
        // The module fills a local array, and the caller's struct is written after success, so a
        // refusal leaves that struct as it was.
        std::uint64_t words[3];
        if (auto refusal = limits::read(words)) return abi::refuse(*refusal);
        // The copy takes as many bytes as the struct has, so FundamelSystemLimits may not outgrow
        // three 64-bit words, 24 bytes, and its fields must follow the order of the words. The
        // same rule ties the other word arrays in these exports to their structs.
        std::memcpy(out, words, sizeof *out);
        return 0;
      },
      -1);
}

// A constant answer that needs no guard, since nothing here can fail.
__attribute__((visibility("default"))) int32_t fundamel_terminal_control_descriptors(void) { return 0; }

__attribute__((visibility("default"))) int32_t fundamel_thread_interactive(void) {
  return guard([] { return abi::result(linux_layer::thread_interactive()); }, -1);
}

// The result is unsigned and has no value set apart for failure, so unlike its neighbours this
// export has no error path.
__attribute__((visibility("default"))) uint64_t fundamel_uptime_nanos(void) { return linux_layer::uptime_nanos(); }

__attribute__((visibility("default"))) const char* fundamel_user_home(void) {
  // Failure is a null pointer here, with the reason left in the thread's error text. On success
  // the string still belongs to this library and the caller must not free it.
  return guard([] { return user_home(); }, static_cast<const char*>(nullptr));
}

__attribute__((visibility("default"))) int32_t fundamel_fd_close(int32_t fd) {
  return guard([&] { return abi::result(channel::close(fd)); }, -1);
}

__attribute__((visibility("default"))) int32_t fundamel_fd_pair(int32_t out[2]) {
  return guard(
      [&] {
        if (out == nullptr) return abi::refuse(Refusal::invalid("null descriptor pair slot"));
        return abi::result(channel::pair(out));
      },
      -1);
}

__attribute__((visibility("default"))) int32_t fundamel_fd_read(int32_t fd, void* buffer, uint32_t length) {
  return guard(
      [&] {
        // transfer checks the buffer and length before it calls the lambda, and `n` points to the
        // count that it will return.
        return transfer(buffer, length, "read", [&](std::int32_t* n) { return channel::read(fd, buffer, length, n); });
      },
      -1);
}

__attribute__((visibility("default"))) int32_t fundamel_fd_write(int32_t fd, const void* buffer, uint32_t length) {
  return guard(
      [&] {
        return transfer(buffer, length, "write",
                        [&](std::int32_t* n) { return channel::write(fd, buffer, length, n); });
      },
      -1);
}

__attribute__((visibility("default"))) int32_t fundamel_fd_receive(int32_t socket, void* buffer, int32_t length,
                                                                   int32_t* descriptors, int32_t capacity,
                                                                   FundamelReceiveOutcome* out) {
  return guard(
      [&] {
        // Both sizes are signed and must be above 0 before the casts below, since a negative one
        // would turn into an enormous size_t.
        if (capacity <= 0 || length <= 0 || descriptors == nullptr || buffer == nullptr || out == nullptr)
          return abi::refuse(Refusal::invalid("receive needs a byte buffer, a descriptor buffer and a count slot"));
        channel::Received received;
        if (auto refusal = channel::receive(socket, buffer, static_cast<std::size_t>(length), descriptors,
                                            static_cast<std::size_t>(capacity), &received))
          return abi::refuse(*refusal);
        // The byte count is the return value, so the number of descriptors and the truncation mark
        // go out through the struct. It is written on success alone; after a refusal its fields
        // mean nothing.
        out->descriptors = received.descriptors;
        out->truncated = received.truncated ? 1 : 0;
        return received.bytes;
      },
      -1);
}

__attribute__((visibility("default"))) int32_t fundamel_fd_terminal(int32_t fd, int32_t pid,
                                                                    FundamelTerminalFacts* out) {
  return guard(
      [&] {
        if (out == nullptr) return abi::refuse(Refusal::invalid("null info buffer"));
        std::uint64_t words[13];
        // `pid` goes to the module as given, without the positive check that the process exports
        // make.
        if (auto refusal = channel::terminal(fd, pid, words)) return abi::refuse(*refusal);
        std::memcpy(out, words, sizeof *out);
        return 0;
      },
      -1);
}

__attribute__((visibility("default"))) int32_t fundamel_fd_foreground(int32_t fd, FundamelForegroundRecord* out) {
  return guard(
      [&] {
        if (out == nullptr) return abi::refuse(Refusal::invalid("null foreground buffer"));
        std::uint64_t words[3];
        if (auto refusal = channel::foreground(fd, words)) return abi::refuse(*refusal);
        std::memcpy(out, words, sizeof *out);
        return 0;
      },
      -1);
}

__attribute__((visibility("default"))) int32_t fundamel_fd_resize(int32_t fd, uint32_t rows, uint32_t columns) {
  return guard(
      [&] {
        // 65535 is the most that the 16-bit fields of a terminal's window size can hold, and zero
        // rows or columns are refused too.
        if (rows < 1 || rows > 65535 || columns < 1 || columns > 65535)
          return abi::refuse(Refusal::invalid("terminal geometry must be within 1..=65535"));
        return abi::result(channel::resize(fd, rows, columns));
      },
      -1);
}

__attribute__((visibility("default"))) int32_t fundamel_fd_interrupt(int32_t fd, uint32_t character, int32_t flag,
                                                                     int32_t force, FundamelInterruptOutcome* out) {
  // Unlike the other exports, this one clears its outcome on failure, so a caller never reads
  // counts left from an earlier call. The null test is needed because a null `out` is itself one
  // of the failures.
  auto zero = [&] {
    if (out != nullptr) *out = FundamelInterruptOutcome{0, 0, 0};
  };
  const std::int32_t result = guard(
      [&] {
        if (out == nullptr) return abi::refuse(Refusal::invalid("null interrupt outcome buffer"));
        // The range is checked before the cast to unsigned char, which would otherwise turn 257
        // into 1. Both 0 and 255 are refused; on Linux a control character of 0 means that it is
        // disabled.
        if (character < 1 || character > 254)
          return abi::refuse(Refusal::invalid("the interrupt character must be an active byte"));
        std::uint64_t words[3] = {};
        if (auto refusal = terminal::interrupt(fd, static_cast<unsigned char>(character), flag != 0, force != 0, words))
          return abi::refuse(*refusal);
        *out = FundamelInterruptOutcome{words[0], words[1], words[2]};
        return 0;
      },
      -1);
  // Clearing comes after the guard, so it covers a contained fault, which gives -1, as well as a
  // refusal with a negative code.
  if (result < 0) zero();
  return result;
}

__attribute__((visibility("default"))) int32_t fundamel_group_state(int32_t group, int32_t leader,
                                                                    int32_t skip_leader) {
  return guard(
      [&] {
        if (group <= 0 || leader <= 0) return abi::refuse(Refusal::invalid("a group and its leader are positive ids"));
        channel::GroupState state = channel::GroupState::Unknown;
        if (auto refusal = channel::group(group, leader, skip_leader != 0, &state)) return abi::refuse(*refusal);
        // The state shares the return value with the refusal codes, so no enumerator may take a
        // value that a refusal uses.
        return static_cast<std::int32_t>(state);
      },
      -1);
}

__attribute__((visibility("default"))) int32_t fundamel_process_table(uint32_t kind, const int32_t* pids, int32_t count,
                                                                      const char* terminal, uint8_t** answer,
                                                                      size_t* length) {
  return guard(
      [&] {
        if (answer == nullptr || length == nullptr) return abi::refuse(Refusal::invalid("null answer slot"));
        using linux_layer::Selection;
        // One refusal serves both an unknown kind and a terminal selection without a name.
        const Refusal unknown = Refusal::invalid("the process selection is not known");
        // The raw number is compared with the known selections before the cast below, so the
        // module never gets a value outside them. A new selection needs its own branch here or it
        // is refused.
        if (kind == static_cast<std::uint32_t>(Selection::Listed)) {
          if (auto refusal = check_pids(pids, count)) return abi::refuse(*refusal);
        } else if (kind == static_cast<std::uint32_t>(Selection::Terminal)) {
          if (terminal == nullptr) return abi::refuse(unknown);
        } else if (kind != static_cast<std::uint32_t>(Selection::All)) {
          return abi::refuse(unknown);
        }
        const auto selection = static_cast<Selection>(kind);
        process::Answer table;
        std::int32_t entries = 0;
        // The list is passed on for Listed alone. With other selections `pids` and `count` are not
        // checked, and null and 0 go in their place, so stray values there do no harm.
        if (auto refusal = process::table(selection, selection == Selection::Listed ? pids : nullptr,
                                          selection == Selection::Listed ? static_cast<std::size_t>(count) : 0,
                                          terminal, &table, &entries))
          return abi::refuse(*refusal);
        *answer = table.bytes;
        *length = table.length;
        return entries;
      },
      -1);
}

__attribute__((visibility("default"))) int32_t fundamel_process_facts(const int32_t* pids, int32_t count,
                                                                      uint8_t** answer, size_t* length) {
  return guard(
      [&] {
        if (answer == nullptr || length == nullptr) return abi::refuse(Refusal::invalid("null answer slot"));
        if (auto refusal = check_pids(pids, count)) return abi::refuse(*refusal);
        // facts returns its answer directly and has no refusal to pass on. The result is the
        // caller's own count, so an empty list gives 0, and the bytes go back through
        // fundamel_processes_release.
        const process::Answer facts = process::facts(pids, static_cast<std::size_t>(count));
        *answer = facts.bytes;
        *length = facts.length;
        return count;
      },
      -1);
}

__attribute__((visibility("default"))) int32_t fundamel_process_identity(int32_t pid, FundamelIdentityRecord* out) {
  return guard(
      [&] {
        if (out == nullptr) return abi::refuse(Refusal::invalid("null identity buffer"));
        if (pid <= 0) return abi::refuse(Refusal::invalid("the pid must be positive"));
        std::uint64_t words[5];
        const std::int32_t status = process::identity(pid, words);
        // The status goes back as the module gave it, without passing through refuse, so a nonzero
        // one records no text at this point. The struct is filled for status 0 only.
        if (status == 0) std::memcpy(out, words, sizeof *out);
        return status;
      },
      -1);
}

__attribute__((visibility("default"))) int32_t fundamel_process_descriptors(int32_t pid) {
  return guard(
      [&] {
        if (pid <= 0) return abi::refuse(Refusal::invalid("the pid must be positive"));
        std::int32_t count = 0;
        if (auto refusal = process::descriptors(pid, &count)) return abi::refuse(*refusal);
        return count;
      },
      -1);
}

// Takes the pointer that fundamel_process_table or fundamel_process_facts handed out, once for
// each answer. The length is ignored; the pointer alone is enough to release it.
__attribute__((visibility("default"))) int32_t fundamel_processes_release(uint8_t* answer, size_t length) {
  return guard(
      [&] {
        (void)length;
        if (answer == nullptr) return abi::refuse(Refusal::invalid("null answer"));
        process::release(answer);
        return 0;
      },
      -1);
}

__attribute__((visibility("default"))) FundamelReactor* fundamel_reactor_open(void (*callback)(void)) {
  return guard(
      [&]() -> FundamelReactor* {
        if (callback == nullptr) {
          abi::record("null readiness callback");
          return nullptr;
        }
        reactor::Reactor* opened = nullptr;
        if (auto refusal = reactor::Reactor::open(callback, &opened)) {
          // Called for the text it records; its code is dropped because a pointer result cannot
          // carry one. The caller sees null and asks fundamel_error.
          abi::refuse(*refusal);
          return nullptr;
        }
        return reinterpret_cast<FundamelReactor*>(opened);
      },
      static_cast<FundamelReactor*>(nullptr));
}

__attribute__((visibility("default"))) int32_t fundamel_reactor_arm(FundamelReactor* reactor, int32_t fd,
                                                                    uint64_t token, int32_t read, int32_t write) {
  return guard(
      [&] {
        if (reactor == nullptr) return abi::refuse(Refusal::invalid("null reactor handle"));
        return abi::result(handle_of(reactor)->arm(fd, token, read != 0, write != 0));
      },
      -1);
}

__attribute__((visibility("default"))) int32_t fundamel_reactor_take(FundamelReactor* reactor, uint64_t* buffer,
                                                                     int32_t words) {
  return guard(
      [&] {
        // `words` counts 64-bit words, not bytes or pairs, so 2 is the smallest size that holds a
        // pair.
        if (buffer == nullptr || words < 2)
          return abi::refuse(Refusal::invalid("the readiness buffer must hold at least one pair"));
        if (reactor == nullptr) return abi::refuse(Refusal::invalid("null reactor handle"));
        std::int32_t count = 0;
        if (auto refusal = handle_of(reactor)->take(buffer, static_cast<std::size_t>(words), &count))
          return abi::refuse(*refusal);
        return count;
      },
      -1);
}

__attribute__((visibility("default"))) int32_t fundamel_reactor_close(FundamelReactor* reactor) {
  return guard(
      [&] {
        if (reactor == nullptr) return abi::refuse(Refusal::invalid("null reactor handle"));
        bool done = false;
        if (auto refusal = handle_of(reactor)->finish(&done)) return abi::refuse(*refusal);
        // 1 is not a failure: it says that the reactor has not finished yet, while 0 says that it
        // has.
        return done ? 0 : 1;
      },
      -1);
}

__attribute__((visibility("default"))) int32_t fundamel_reactor_dispose(FundamelReactor* reactor) {
  return guard(
      [&] {
        if (reactor == nullptr) return abi::refuse(Refusal::invalid("null reactor handle"));
        // A reactor that is still open is refused and stays valid, so the caller can close it and
        // try again. After success the handle is gone and must not be used in another call.
        if (!handle_of(reactor)->closed()) return abi::refuse(Refusal::invalid("dispose requires a closed reactor"));
        delete handle_of(reactor);
        return 0;
      },
      -1);
}

__attribute__((visibility("default"))) int32_t execution_usage_all(FundamelProcessUsage* records, int32_t capacity) {
  return quietly(
      [&] {
        // A capacity of 0 is allowed with a null pointer. Error numbers come back negated, which
        // keeps them apart from counts.
        if (capacity < 0 || (capacity > 0 && records == nullptr)) return -EINVAL;
        // The records are filled as plain 64-bit words, so the struct must consist of such words
        // without other fields. `capacity` still counts records and is not converted to words.
        return usage::all(reinterpret_cast<std::uint64_t*>(records), static_cast<std::size_t>(capacity));
      },
      -1);
}

// Works like execution_usage_all, except that a contained fault gives -EIO instead of -1.
__attribute__((visibility("default"))) int32_t execution_usage_gpu(FundamelGpuUsage* records, int32_t capacity) {
  return quietly(
      [&] {
        if (capacity < 0 || (capacity > 0 && records == nullptr)) return -EINVAL;
        return usage::gpu(reinterpret_cast<std::uint64_t*>(records), static_cast<std::size_t>(capacity));
      },
      -EIO);
}

__attribute__((visibility("default"))) int32_t execution_usage_machine(FundamelMachineUsage* record) {
  return quietly(
      [&] {
        // The error number is positive here, unlike the negated ones of the two exports above, and
        // -1 is left for a contained fault.
        if (record == nullptr) return EINVAL;
        return usage::machine(reinterpret_cast<std::uint64_t*>(record));
      },
      -1);
}

}  // extern "C"
