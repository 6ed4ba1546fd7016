// The rescue of a successor. Until its first logic start seals the hand-over,
// a successor that crashes (an internal fault, or SIGABRT, SIGSEGV, SIGBUS,
// SIGILL, SIGFPE or SIGTRAP) would leave the executions and the claim without
// a holder: the rescue then writes one line to descriptor 2, puts the bundles
// back and executes the prior holder with `--returned` in this process.
//
// Everything the way back needs is made when it is armed; firing makes only
// system calls on that memory (no allocation, no lock), on a signal stack of
// its own so that a full stack still reaches it.
#pragma once

#include <cstdint>
#include <vector>

#include "posix/succession.h"

namespace rescue {

// Arms the rescue of the successor INHERITED, whose carried table names the
// descriptors CARRIED (none when it could not be read or decoded). Never
// fails: when the way back cannot be prepared nothing is armed, and a prior
// holder that others than the holder's user may change is told in one line.
void arm(const succession::Inherited& inherited, const std::vector<std::uint64_t>& carried);

// Runs the way back at most once; returns when it is not armed or the prior
// holder could not be executed.
void fire();

// The handler of the six signals: the way back, or the signal's own effect.
void caught(int signal);

// Ends the rescue's watch with one atomic exchange; gives whether it was armed.
bool disarm();

}  // namespace rescue
