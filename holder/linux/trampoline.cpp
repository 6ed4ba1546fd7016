// The trampoline of a launch (posix/spawn.h) on raw system calls, so that it
// can run before the C library has started: a launch image enters at
// custorel_entry, which runs the trampoline for `--launch` and otherwise goes
// on to the C library's own start. A launch then pays for no dynamic loader
// and none of the C library's set-up, which cost most of a launch.
//
// Before that start nothing is set up and, in a static position-independent
// image, nothing is relocated: this file calls no function outside itself, not
// even one the compiler would call on its own (memset, strlen), and holds no
// data with addresses. It is built without sanitizers or stack protector, and a
// test checks its object for undefined symbols.
#include <cerrno>
#include <csignal>
#include <cstddef>
#include <cstdint>
#include <fcntl.h>
#include <sys/ioctl.h>
#include <sys/mman.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include "posix/spawn.h"

namespace {

#if defined(__x86_64__)
long system_call(long number, long a = 0, long b = 0, long c = 0, long d = 0, long e = 0, long f = 0) {
  register long r10 asm("r10") = d;
  register long r8 asm("r8") = e;
  register long r9 asm("r9") = f;
  long result;
  asm volatile("syscall"
               : "=a"(result)
               : "a"(number), "D"(a), "S"(b), "d"(c), "r"(r10), "r"(r8), "r"(r9)
               : "rcx", "r11", "memory");
  return result;
}
#else
// Elsewhere the image has no entry of its own and the trampoline runs from
// main, after the C library started.
long system_call(long number, long a = 0, long b = 0, long c = 0, long d = 0, long e = 0, long f = 0) {
  long result = ::syscall(number, a, b, c, d, e, f);
  return result == -1 ? -errno : result;
}
#endif

// A result in [-4095, -1] is an error number, negated.
bool failed(long result) { return static_cast<unsigned long>(result) > static_cast<unsigned long>(-4096); }
int error_of(long result) { return static_cast<int>(-result); }

template <class T>
long pointer(T* p) {
  return reinterpret_cast<long>(p);
}

bool same(const char* text, const char* other) {
  while (*text != '\0' && *text == *other) {
    ++text;
    ++other;
  }
  return *text == *other;
}

std::size_t length(const char* text) {
  std::size_t n = 0;
  while (text[n] != '\0') ++n;
  return n;
}

// Memory straight from the kernel, since nothing can allocate yet; the
// program's exec gives it back.
int allocate(std::size_t size, char** memory) {
  long result = system_call(SYS_mmap, 0, static_cast<long>(size), PROT_READ | PROT_WRITE,
                            MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (failed(result)) return error_of(result);
  *memory = reinterpret_cast<char*>(result);
  return 0;
}

int check_preconditions(int arguments) {
  if (system_call(SYS_getsid, 0) != system_call(SYS_getpid)) return EINVAL;
  long flags = system_call(SYS_fcntl, spawn::startup_descriptor, F_GETFL);
  if (failed(flags) || (flags & O_ACCMODE) != O_RDWR) return EINVAL;
  struct stat info;
  if (failed(system_call(SYS_fstat, spawn::startup_descriptor, pointer(&info))) || !S_ISSOCK(info.st_mode))
    return EINVAL;
  if (arguments < 3) return EINVAL;
  return 0;
}

// Reads into BUFFER until it is full or the peer ended; gives the count read
// or a negated error number.
long read_some(char* buffer, std::size_t size) {
  for (;;) {
    long n = system_call(SYS_read, spawn::startup_descriptor, pointer(buffer), static_cast<long>(size));
    if (n != -EINTR) return n;
  }
}

struct Environment {
  char* body = nullptr;
  std::size_t size = 0;
  char** entries = nullptr;  // each entry's start, then a null pointer
};

int read_environment(Environment* environment) {
  unsigned char header[8];
  std::size_t have = 0;
  while (have < sizeof header) {
    long n = read_some(reinterpret_cast<char*>(header) + have, sizeof header - have);
    if (failed(n)) return error_of(n);
    if (n == 0) return EBADMSG;
    have += static_cast<std::size_t>(n);
  }
  std::uint64_t size = 0;
  for (int i = 7; i >= 0; --i) size = (size << 8) | header[i];

  // Reads of up to a chunk; the buffer grows with what arrives, never by the
  // announced size alone.
  constexpr std::size_t chunk = 8192;
  std::size_t capacity = 16 * chunk;
  char* body = nullptr;
  if (int error = allocate(capacity, &body)) return error;
  std::size_t got = 0;
  for (;;) {
    if (capacity - got < chunk) {
      long moved = system_call(SYS_mremap, pointer(body), static_cast<long>(capacity), static_cast<long>(2 * capacity),
                               MREMAP_MAYMOVE);
      if (failed(moved)) return error_of(moved);
      body = reinterpret_cast<char*>(moved);
      capacity *= 2;
    }
    long n = read_some(body + got, chunk);
    if (failed(n)) return error_of(n);
    if (n == 0) break;
    if (static_cast<std::uint64_t>(n) > size - got) return EBADMSG;
    got += static_cast<std::size_t>(n);
  }
  if (got < size) return EBADMSG;
  if (size > 0 && body[size - 1] != '\0') return EINVAL;

  std::size_t count = 0;
  for (std::size_t at = 0; at < got; ++at) count += body[at] == '\0';
  char* table = nullptr;
  if (int error = allocate((count + 1) * sizeof(char*), &table)) return error;
  char** entries = reinterpret_cast<char**>(table);
  std::size_t next = 0;
  for (std::size_t start = 0; start < got; start += length(body + start) + 1) entries[next++] = body + start;
  entries[next] = nullptr;
  *environment = Environment{body, got, entries};
  return 0;
}

int set_limit(const char* text) {
  std::uint64_t soft = 0;
  if (!sys::parse_decimal(std::string_view(text, length(text)), &soft)) return EINVAL;
  struct rlimit limits;
  long result = system_call(SYS_prlimit64, 0, RLIMIT_NOFILE, 0, pointer(&limits));
  if (failed(result)) return error_of(result);
  limits.rlim_cur = static_cast<rlim_t>(soft);
  result = system_call(SYS_prlimit64, 0, RLIMIT_NOFILE, pointer(&limits), 0);
  return failed(result) ? error_of(result) : 0;
}

int take_terminal() {
  long result = system_call(SYS_ioctl, 0, TIOCSCTTY, 0);
  if (failed(result)) return error_of(result);
  long group = system_call(SYS_getpgid, 0);
  if (failed(group)) return error_of(group);
  pid_t foreground = static_cast<pid_t>(group);
  result = system_call(SYS_ioctl, 0, TIOCSPGRP, pointer(&foreground));
  return failed(result) ? error_of(result) : 0;
}

// The kernel's form of sigaction.
struct Action {
  long handler;
  unsigned long flags;
  long restorer;
  std::uint64_t mask;
};

int default_signals() {
  Action action{0, 0, 0, 0};  // SIG_DFL with an empty mask
  for (int signal = 1; signal <= 31; ++signal) {
    if (signal == SIGKILL || signal == SIGSTOP) continue;
    long result = system_call(SYS_rt_sigaction, signal, pointer(&action), 0, sizeof action.mask);
    if (failed(result)) return error_of(result);
  }
  std::uint64_t empty = 0;
  long result = system_call(SYS_rt_sigprocmask, SIG_SETMASK, pointer(&empty), 0, sizeof empty);
  return failed(result) ? error_of(result) : 0;
}

int launch(int argc, char** argv) {
  int arguments = argc - 2;
  if (int error = check_preconditions(arguments)) return error;
  long flags = system_call(SYS_fcntl, spawn::startup_descriptor, F_GETFD);
  if (failed(flags)) return error_of(flags);
  long result = system_call(SYS_fcntl, spawn::startup_descriptor, F_SETFD, flags | FD_CLOEXEC);
  if (failed(result)) return error_of(result);

  Environment environment;
  if (int error = read_environment(&environment)) return error;
  if (int error = set_limit(argv[3])) return error;

  const char* mode = argv[2];
  if (same(mode, "pty")) {
    if (int error = take_terminal()) return error;
  } else if (!same(mode, "pipes")) {
    return EINVAL;
  }

  // The vector ends in a null pointer like every argv; arguments come from
  // the process's own vector, so none can hold a NUL.
  char* program = argv[4];
  char* alone[] = {program, nullptr};
  char** exec_argv = argc > 5 ? argv + 5 : alone;

  if (int error = default_signals()) return error;
  return error_of(system_call(SYS_execve, pointer(program), pointer(exec_argv), pointer(environment.entries)));
}

void report(int error) {
  unsigned char bytes[4];
  auto value = static_cast<std::uint32_t>(error);
  for (int i = 0; i < 4; ++i) bytes[i] = static_cast<unsigned char>(value >> (8 * i));
  std::size_t sent = 0;
  while (sent < sizeof bytes) {
    // The holder may have gone; that must not end the trampoline by SIGPIPE.
    long n = system_call(SYS_sendto, spawn::startup_descriptor, pointer(bytes + sent),
                         static_cast<long>(sizeof bytes - sent), MSG_NOSIGNAL, 0, 0);
    if (n == -EINTR) continue;
    if (failed(n) || n == 0) return;
    sent += static_cast<std::size_t>(n);
  }
}

}  // namespace

namespace spawn {

int enter(int argc, char* const argv[]) {
  report(launch(argc, const_cast<char**>(argv)));
  return 1;
}

}  // namespace spawn

#if defined(__x86_64__)
// STACK is the process's initial stack: argc, then argv. Returns when this is
// no launch.
extern "C" void custorel_launch_entry(long* stack) {
  int argc = static_cast<int>(stack[0]);
  char** argv = reinterpret_cast<char**>(stack + 1);
  if (argc < 2 || !same(argv[1], "--launch")) return;
  report(launch(argc, argv));
  system_call(SYS_exit_group, 1);
}

// The image's entry point. %rdx holds the dynamic loader's finaliser (zero in
// a static image), which the C library's _start takes over with the stack as
// the kernel left it.
asm(R"(
  .text
  .globl custorel_entry
  .type custorel_entry, @function
custorel_entry:
  mov %rsp, %rdi
  push %rdx
  sub $8, %rsp
  call custorel_launch_entry
  add $8, %rsp
  pop %rdx
  jmp _start
  .size custorel_entry, . - custorel_entry
)");
#endif
