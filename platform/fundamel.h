/*
 * libfundamel: descriptor, terminal, process, readiness and usage primitives
 * for the logic.
 *
 * Plain C interface. Unless a declaration says otherwise:
 * - an int32_t result of 0 or more is success (a count, a byte number or 0);
 *   a negative one is a FUNDAMEL_* code below;
 * - -1 and -5 replace the calling thread's last-error text (fundamel_error);
 *   -2, -3, -7 and success leave it as it was;
 * - an out-pointer is written only on success; a buffer given with a length
 *   must hold that many bytes, words or descriptors;
 * - a descriptor argument is used unchanged and never closed, except by
 *   fundamel_fd_close and where a declaration says so;
 * - any thread may call any function; no internal fault (C++ exception
 *   included) crosses into the caller: it becomes -1 (NULL for pointer
 *   results) with the text "panic contained at the fundamel ABI".
 * System errors read "<system text> (os error N)" with Linux error numbers.
 */
#ifndef FUNDAMEL_H
#define FUNDAMEL_H

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#define FUNDAMEL_STATIC_ASSERT static_assert
#else
#define FUNDAMEL_STATIC_ASSERT _Static_assert
#endif

/* Result codes. No call returns -4 or -6. */
enum {
  FUNDAMEL_FAILED = -1,         /* with a text: a system error or an own failure */
  FUNDAMEL_AGAIN = -2,          /* EINTR or EAGAIN; no text */
  FUNDAMEL_BAD_DESCRIPTOR = -3, /* EBADF; no text */
  FUNDAMEL_INVALID = -5,        /* a failed argument check; with a text */
  FUNDAMEL_HUNG_UP = -7         /* EIO or EPIPE; no text */
};

/* Readiness bits of a FundamelReadinessPair. */
enum {
  FUNDAMEL_READABLE = 1,
  FUNDAMEL_WRITABLE = 2,
  FUNDAMEL_HANG_UP = 4, /* end of stream: a read hang-up is 5, a write hang-up 6 */
  FUNDAMEL_ERROR = 8
};

/* Record layouts. Each is an array of words; the functions fill them whole. */

typedef struct FundamelSystemLimits {
  uint64_t open_descriptors; /* soft RLIMIT_NOFILE */
  uint64_t user_processes;   /* soft RLIMIT_NPROC */
  uint64_t terminals;        /* the most pseudo-terminals the system hands out */
} FundamelSystemLimits;      /* an infinite soft limit reads 18446744073709551615 */
FUNDAMEL_STATIC_ASSERT(sizeof(FundamelSystemLimits) == 24, "three words");

typedef struct FundamelReceiveOutcome {
  uint32_t descriptors; /* placed in the caller's descriptor array */
  uint32_t truncated;   /* 1: descriptors of the message were lost or discarded */
} FundamelReceiveOutcome;
FUNDAMEL_STATIC_ASSERT(sizeof(FundamelReceiveOutcome) == 8, "two 32-bit words");

typedef struct FundamelTerminalFacts {
  uint64_t pid;        /* the pid argument, unchanged */
  uint64_t group;      /* getpgid(pid) */
  uint64_t session;    /* getsid(pid) */
  uint64_t foreground; /* the terminal's foreground group; 0 when none */
  uint64_t rows;
  uint64_t columns;
  uint64_t interrupt_character; /* c_cc[VINTR] */
  uint64_t isig;                /* each flag word: 1 when set in c_lflag, else 0 */
  uint64_t icanon;
  uint64_t echo;
  uint64_t echoctl;
  uint64_t noflsh;
  uint64_t extproc;
} FundamelTerminalFacts;
FUNDAMEL_STATIC_ASSERT(sizeof(FundamelTerminalFacts) == 13 * 8, "thirteen words");

/* A process identity: births are seconds and microseconds since boot. */
typedef struct FundamelForegroundRecord {
  uint64_t group; /* the foreground group, also the pid of its leader */
  uint64_t birth_seconds;
  uint64_t birth_micros;
} FundamelForegroundRecord;
FUNDAMEL_STATIC_ASSERT(sizeof(FundamelForegroundRecord) == 24, "three words");

typedef struct FundamelInterruptOutcome {
  uint64_t queued;     /* output bytes waiting when SIGINT was sent, else 0 */
  uint64_t signaled;   /* 1: SIGINT went to the foreground group; 0: the character was written */
  uint64_t flag_clear; /* 1 when the flag argument was 0 */
} FundamelInterruptOutcome;
FUNDAMEL_STATIC_ASSERT(sizeof(FundamelInterruptOutcome) == 24, "three words");

typedef struct FundamelReadinessPair {
  uint64_t token; /* as given to fundamel_reactor_arm */
  uint64_t bits;  /* FUNDAMEL_READABLE or FUNDAMEL_WRITABLE, plus HANG_UP, ERROR */
} FundamelReadinessPair;
FUNDAMEL_STATIC_ASSERT(sizeof(FundamelReadinessPair) == 16, "two words");

typedef struct FundamelReactor FundamelReactor;

/* Process and usage records. Their statuses, and the results of the usage
 * calls, are 0 or Linux error numbers, by their Linux values: ESRCH (3) for a
 * process that ended, or whose pid came to name another process, while it
 * was read; EBADMSG (74) for a kernel answer without the expected shape;
 * EOVERFLOW (75) for a sum past 64 bits; ENOTSUP (95) where there is nothing
 * to measure; EINVAL (22), EIO (5); otherwise the number of the failed system
 * call (ENOENT 2, EACCES 13 for another user's process, ...). */

/* The selection of fundamel_process_table. */
enum {
  FUNDAMEL_PROCESSES_ALL = 0,
  FUNDAMEL_PROCESSES_LISTED = 1,  /* the pids of a list, in its order */
  FUNDAMEL_PROCESSES_TERMINAL = 2 /* whose controlling terminal is a device */
};

/* One entry of a process table answer: seven little-endian uint32, packed.
 * The answer is a uint32 count, then the entries. */
typedef struct FundamelProcessEntry {
  uint32_t pid;
  uint32_t parent;
  uint32_t group;
  uint32_t birth_seconds_low;
  uint32_t birth_seconds_high;
  uint32_t birth_micros;
  uint32_t zombie; /* 1: ended, not yet reaped */
} FundamelProcessEntry;
FUNDAMEL_STATIC_ASSERT(sizeof(FundamelProcessEntry) == 28, "seven 32-bit words");

/* The identity of one process. */
typedef struct FundamelIdentityRecord {
  uint64_t parent;
  uint64_t group;
  uint64_t birth_seconds;
  uint64_t birth_micros;
  uint64_t zombie;
} FundamelIdentityRecord;
FUNDAMEL_STATIC_ASSERT(sizeof(FundamelIdentityRecord) == 40, "five words");

/* Usage of one process, measured from /proc/PID/stat and /proc/PID/status
 * through one descriptor of /proc/PID, so that every figure is of the
 * process the identity words name. */
typedef struct FundamelProcessUsage {
  uint64_t pid;
  uint64_t status; /* 0, or an error number (ESRCH: it ended meanwhile) */
  uint64_t parent;
  uint64_t group;
  uint64_t birth_seconds;
  uint64_t birth_micros;
  uint64_t zombie;       /* 1: ended, not yet reaped, when the table was read */
  uint64_t cpu_micros;   /* user + system time */
  uint64_t child_micros; /* user + system time of its reaped children */
  uint64_t resident;     /* bytes: VmRSS */
  uint64_t footprint;    /* bytes: RssAnon + VmSwap (0 for a kernel thread or a zombie) */
  uint64_t filled;       /* 1 when cpu_micros to footprint are measured (status 0); they are 0 otherwise */
  uint64_t reserved;     /* always 0 */
  uint64_t responsible;  /* the process held responsible for it: on Linux the pid itself */
} FundamelProcessUsage;
FUNDAMEL_STATIC_ASSERT(sizeof(FundamelProcessUsage) == 14 * 8, "fourteen words");

/* Usage of one GPU client, a DRM file description with a drm-client-id in
 * /proc/PID/fdinfo; a client open in several descriptors or processes comes
 * once, under the first process that has it. */
typedef struct FundamelGpuUsage {
  uint64_t pid;
  uint64_t birth_seconds;
  uint64_t birth_micros;
  uint64_t client; /* drm-client-id */
  uint64_t time;   /* nanoseconds: the sum of its drm-engine-* times; 0 unless status is 0 */
  uint64_t status; /* 0, EBADMSG for an engine time that is no count, EOVERFLOW past 64 bits */
} FundamelGpuUsage;
FUNDAMEL_STATIC_ASSERT(sizeof(FundamelGpuUsage) == 6 * 8, "six words");

/* Memory pressure levels (word pressure_level), from the raw levels 1, 2, 4
 * of pressure_raw. Raw is mapped from /proc/pressure/memory: 4 (critical)
 * when "full avg10" is at or above 10.00, else 2 (warning) when "some
 * avg10" is at or above 10.00, else 1 (normal). */
enum {
  FUNDAMEL_PRESSURE_UNKNOWN = 0,
  FUNDAMEL_PRESSURE_NORMAL = 1,
  FUNDAMEL_PRESSURE_WARNING = 2,
  FUNDAMEL_PRESSURE_CRITICAL = 3
};

typedef struct FundamelMachineUsage {
  uint64_t busy_micros;    /* user + nice + system of every processor (/proc/stat) */
  uint64_t total_micros;   /* busy plus idle and iowait */
  uint64_t processors;     /* the cpuN lines of /proc/stat */
  uint64_t memory;         /* bytes: MemTotal */
  uint64_t used;           /* bytes: memory - available; 0 when memory_status is not 0 */
  uint64_t available;      /* bytes: the smaller of MemTotal and MemAvailable; 0 when memory_status is not 0 */
  uint64_t pressure_level; /* FUNDAMEL_PRESSURE_*; 0 when pressure_status is not 0 */
  uint64_t pressure_raw;   /* 1, 2 or 4; 0 when pressure_status is not 0 */
  uint64_t memory_status;  /* of used and available: 0, or EBADMSG without MemAvailable */
  uint64_t pressure_status; /* 0, or the error number of reading the pressure (ENOENT: the kernel keeps none) */
  uint64_t one_a;           /* always 1 */
  uint64_t one_b;           /* always 1 */
} FundamelMachineUsage;
FUNDAMEL_STATIC_ASSERT(sizeof(FundamelMachineUsage) == 12 * 8, "twelve words");

/* ---- Small services ---------------------------------------------------- */

/* The calling thread's last-error text; never NULL, empty on a thread that
 * never failed. Valid until a later call on this thread records a new text,
 * or the thread ends. */
const char* fundamel_error(void);

/* The build identity: seven "key=value\n" lines (package, version, target,
 * profile, compiler, source hash, dependency closure). Static. */
const char* fundamel_identity(void);

/* Fills *out. -5 "null limits buffer"; -1 when a limit cannot be read.
 * The terminal maximum is /proc/sys/kernel/pty/max. */
int32_t fundamel_limits(FundamelSystemLimits* out);

/* Always 0: a terminal execution passes its terminal handle alone. */
int32_t fundamel_terminal_control_descriptors(void);

/* Best effort on Linux, which has no scheduling classes for threads: takes the
 * calling thread out of the batch or idle policy into SCHED_OTHER at its
 * current nice value; any other policy (a real-time one included) stays. 0,
 * or -1 with "pthread_setschedparam: ..." when the system refuses. */
int32_t fundamel_thread_interactive(void);

/* CLOCK_MONOTONIC_RAW in nanoseconds (wrapping); 0 when the clock fails. */
uint64_t fundamel_uptime_nanos(void);

/* The real user's home directory from the user database (thread-safe), or
 * NULL with a text. Valid until the next successful call on this thread. */
const char* fundamel_user_home(void);

/* ---- Descriptors -------------------------------------------------------- */

/* Removes fd from every open reactor, then closes it (never retried on
 * EINTR: -2 means it may be closed already). -3 EBADF, -7 EIO. */
int32_t fundamel_fd_close(int32_t fd);

/* A close-on-exec AF_UNIX stream socket pair, blocking, into out[0], out[1].
 * -5 "null descriptor pair slot". */
int32_t fundamel_fd_pair(int32_t out[2]);

/* One read of 1..=16384 bytes; the count, 0 at end of stream and on EIO or
 * EPIPE (a terminal whose other side is gone). -5 "read buffer must hold
 * 1..=16384 bytes"; -2 when nothing waits on a non-blocking descriptor. */
int32_t fundamel_fd_read(int32_t fd, void* buffer, uint32_t length);

/* One write of 1..=16384 bytes; the count written, short counts included.
 * Never raises SIGPIPE: a gone reader gives -7 (a SIGPIPE pending before the
 * call stays pending). -5 "write buffer must hold 1..=16384 bytes". */
int32_t fundamel_fd_write(int32_t fd, const void* buffer, uint32_t length);

/* Receives once, never blocking, the bytes and descriptors waiting on a Unix
 * stream socket. Descriptors arrive in order, close-on-exec, all or none:
 * when the message held more than capacity, or its control data was cut,
 * every descriptor of it is closed and out says (0, truncated 1); the bytes
 * are returned all the same. The result is the byte count, 0 when the peer
 * has closed; -2 when nothing waits. -5 "receive needs a byte buffer, a
 * descriptor buffer and a count slot". The descriptor array may hold closed
 * numbers after a failure or a truncated receive. */
int32_t fundamel_fd_receive(int32_t socket, void* buffer, int32_t length, int32_t* descriptors, int32_t capacity,
                            FundamelReceiveOutcome* out);

/* ---- Terminals (fd is a terminal handle, the master side) -------------- */

/* Window size, flags and foreground group of the terminal, with pid's group
 * and session. -5 "null info buffer"; ENOTTY gives -1. */
int32_t fundamel_fd_terminal(int32_t fd, int32_t pid, FundamelTerminalFacts* out);

/* The identity of the terminal's foreground group leader. -5 "null
 * foreground buffer"; -1 "the terminal has no foreground process" or "the
 * terminal's foreground changed while its process was read". */
int32_t fundamel_fd_foreground(int32_t fd, FundamelForegroundRecord* out);

/* Sets the window size (pixel sizes 0). -5 "terminal geometry must be within
 * 1..=65535". */
int32_t fundamel_fd_resize(int32_t fd, uint32_t rows, uint32_t columns);

/* Interrupts the terminal's foreground group: unless force, writes the
 * character; when it is not taken (or with force) sends SIGINT to the
 * foreground group, reporting the queued output (FIONREAD on the master).
 * out, when not NULL, is always written: zeros on every failure. -5 "null
 * interrupt outcome buffer", "the interrupt character must be an active byte"
 * (1..=254). */
int32_t fundamel_fd_interrupt(int32_t fd, uint32_t character, int32_t flag, int32_t force,
                              FundamelInterruptOutcome* out);

/* 0: the process group has no live member (zombies are not alive); 1: it
 * has one; 2: the library cannot tell. With skip_leader non-zero the leader
 * is left out. -5 "a group and its leader are positive ids". */
int32_t fundamel_group_state(int32_t group, int32_t leader, int32_t skip_leader);

/* ---- Readiness reactor --------------------------------------------------
 * One worker thread ("execution-react") per reactor calls callback, with no
 * lock held, when readiness pairs are queued; at most once until the next
 * fundamel_reactor_take. The callback should only note the fact and return.
 * Arm, take and close may run on any threads, also at once; close must not
 * overlap another close or a dispose of the same handle, and dispose is the
 * last call on a handle. */

/* NULL callback: NULL, "null readiness callback". Other failures: NULL with
 * the system error's text. */
FundamelReactor* fundamel_reactor_open(void (*callback)(void));

/* Arms fd one-shot for reading and/or writing under token; each interest
 * delivers one pair and must be armed again. Re-arming replaces the token.
 * Both flags 0: nothing changes. The descriptor must stay open while armed
 * (fundamel_fd_close disarms it). -3 for a closed descriptor; -1 "the reactor
 * is retired", "the reactor worker stopped: ...", or the system's refusal
 * (a regular file cannot be armed). -5 "null reactor handle". */
int32_t fundamel_reactor_arm(FundamelReactor* reactor, int32_t fd, uint64_t token, int32_t read, int32_t write);

/* Moves up to words/2 oldest pairs into buffer (token, bits, ...); the
 * count. Take again until fewer pairs come than the buffer holds: pairs left
 * queued bring no new callback. -5 "the readiness buffer must hold at least
 * one pair", "null reactor handle"; -1 "the reactor queue was poisoned", or
 * "the reactor worker stopped: ..." once the queue is empty. */
int32_t fundamel_reactor_take(FundamelReactor* reactor, uint64_t* buffer, int32_t words);

/* Retires the reactor and stops its worker: 0 when the worker has been
 * joined (and on every later call), 1 to call again later; a take must
 * follow the last callback before 0 can come. -1 when the wake-up could not
 * be sent, or "the reactor worker panicked". -5 "null reactor handle". */
int32_t fundamel_reactor_close(FundamelReactor* reactor);

/* Frees a closed reactor; the handle is gone after 0. -5 "dispose requires
 * a closed reactor" (nothing freed), "null reactor handle". */
int32_t fundamel_reactor_dispose(FundamelReactor* reactor);

/* ---- Processes ----------------------------------------------------------
 * Answers that vary in size are buffers of the library, exactly as long as
 * their content; give each back once with fundamel_processes_release and the
 * length it came with. */

/* The selected processes: every one (kind 0), those of the pid list in its
 * order (kind 1; pids that name no process are left out), or those whose
 * controlling terminal is the character device at the NUL-terminated path
 * terminal (kind 2); kind 0 ignores pids, count and terminal. On success
 * *answer and *length receive the table and the result is its entry count.
 * -5 "null answer slot", "the pids must be a list", "a pid must be
 * positive", "the process selection is not known", "<path> is not a
 * terminal device"; -1 "reading terminal <path>: ...", "reading pid <pid>:
 * ...", "reading the process table: ...". */
int32_t fundamel_process_table(uint32_t kind, const int32_t* pids, int32_t count, const char* terminal,
                               uint8_t** answer, size_t* length);

/* The facts of each pid asked, in its order, gathered between two reads of
 * its record. The answer is little-endian int64 words and raw bytes, packed:
 * the count N, then for each pid the pid and a status. Status ESRCH: the
 * process ended or its pid came to name another while it was read; its facts
 * are withheld. Only after status 0 come the parent, the group, the birth
 * seconds and microseconds, the zombie mark, then three fields, each a status
 * and, after a 0, its content:
 * - arguments (/proc/PID/cmdline): the count, then each argument's length
 *   and bytes; EINVAL for a process without arguments (a kernel thread, a
 *   zombie);
 * - executable (/proc/PID/exe): the path's length and bytes, " (deleted)"
 *   kept as the kernel writes it;
 * - working directory (/proc/PID/cwd): likewise.
 * Another user's process gives EACCES for the fields it keeps to itself.
 * The result is N. -5 "null answer slot", "the pids must be a list", "a pid
 * must be positive". */
int32_t fundamel_process_facts(const int32_t* pids, int32_t count, uint8_t** answer, size_t* length);

/* The identity of pid: 0 with *out written, or a positive status with
 * nothing written and no text (ESRCH: no such process; EBADMSG; or the
 * error number of the read). -5 "null identity buffer", "the pid must be
 * positive". */
int32_t fundamel_process_identity(int32_t pid, FundamelIdentityRecord* out);

/* The number of descriptors pid has open (its /proc/PID/fd entries; this
 * process's own count leaves out the two the count holds). -1 "reading
 * descriptors of <pid>: ...". -5 "the pid must be positive". */
int32_t fundamel_process_descriptors(int32_t pid);

/* Gives back an answer of fundamel_process_table or fundamel_process_facts.
 * -5 "null answer". */
int32_t fundamel_processes_release(uint8_t* answer, size_t length);

/* ---- Usage ---------------------------------------------------------------
 * These three speak Linux error numbers instead of the codes above and
 * record no text; an internal fault gives -1 (execution_usage_gpu: -EIO). */

/* Measures every process and copies the first min(capacity, total) records,
 * in /proc's order; the result is the total, which may exceed capacity.
 * (NULL, 0) only counts. -EINVAL for a capacity below 0, or above 0 with
 * NULL records; -EIO when the process table cannot be read. */
int32_t execution_usage_all(FundamelProcessUsage* records, int32_t capacity);

/* Likewise for every GPU client. -ENOTSUP when no process this one can see
 * has a DRM client; -EBADMSG for a drm-client-id that is no number; -EIO,
 * -EINVAL as above. */
int32_t execution_usage_gpu(FundamelGpuUsage* records, int32_t capacity);

/* Fills *record: 0, or a positive error number with nothing written (EINVAL
 * for NULL; the error of reading /proc/stat or /proc/meminfo's MemTotal;
 * EIO when the clock tick is unknown). */
int32_t execution_usage_machine(FundamelMachineUsage* record);

#ifdef __cplusplus
}
#endif

#undef FUNDAMEL_STATIC_ASSERT

#endif
