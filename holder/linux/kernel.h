// The kernel back end: process pace, process groups, the exchange of two
// directory entries and the file behind descriptor 2, from Linux facilities.
#pragma once

#include <cstdint>
#include <string>
#include <sys/types.h>
#include <vector>

namespace kernel {

// Sets or clears the background pace (SCHED_BATCH and the idle I/O class on
// every thread) of the process PID whose birth is BIRTH ("seconds:micros").
// Gives 0 with *changed, or an error number: EINVAL for a bad birth (judged
// before the pid), ESRCH for a pid above 2^31-1 or of no process, ESTALE
// when the pid names another process now, ENOTSUP for a utility pace gained or
// given up after the spawn (wanted 1 without launch pace 1, or wanted 0 with it).
int tempo(std::uint32_t pid, const std::string& birth, std::uint8_t launch_pace, std::uint8_t wanted, bool* changed);

// Whether the process group GROUP has no member but its leader (which may be
// an exited, unreaped leader).
bool led_alone(pid_t group);

// The processes whose parent is PARENT, exited and unreaped ones included.
std::vector<pid_t> children(pid_t parent);

// Exchanges the directory entries A and B in one step (renameat2 with
// RENAME_EXCHANGE). A raw system call that allocates nothing, so that the
// rescue may call it from a signal handler. Gives the call's result (-1 and
// errno on failure).
long exchange(const char* a, const char* b);

// The path of the file open on descriptor 2; false with *error set when it has
// none (an unlinked file has no name).
bool output_path(std::string* path, std::string* error);

}  // namespace kernel
