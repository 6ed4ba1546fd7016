/*
 * Translates between signal numbers and their SIG names by linear search through one constant
 * table, which serves both directions.
 */
#include "posix/signals.h"

#include <csignal>

namespace signals {
namespace {

struct Entry {
  int number;
  const char* name;
};

// `#s` stringizes the argument before macro expansion, so the entry for SIGHUP pairs its number
// with the text "SIGHUP".
#define SIGNAL_ENTRY(s) Entry{s, #s}
constexpr Entry table[] = {
    SIGNAL_ENTRY(SIGHUP),  SIGNAL_ENTRY(SIGINT),    SIGNAL_ENTRY(SIGQUIT), SIGNAL_ENTRY(SIGILL),   SIGNAL_ENTRY(SIGTRAP),
    SIGNAL_ENTRY(SIGABRT), SIGNAL_ENTRY(SIGBUS),    SIGNAL_ENTRY(SIGFPE),  SIGNAL_ENTRY(SIGKILL),  SIGNAL_ENTRY(SIGUSR1),
    SIGNAL_ENTRY(SIGSEGV), SIGNAL_ENTRY(SIGUSR2),   SIGNAL_ENTRY(SIGPIPE), SIGNAL_ENTRY(SIGALRM),  SIGNAL_ENTRY(SIGTERM),
    SIGNAL_ENTRY(SIGSTKFLT), SIGNAL_ENTRY(SIGCHLD), SIGNAL_ENTRY(SIGCONT), SIGNAL_ENTRY(SIGSTOP),  SIGNAL_ENTRY(SIGTSTP),
    SIGNAL_ENTRY(SIGTTIN), SIGNAL_ENTRY(SIGTTOU),   SIGNAL_ENTRY(SIGURG),  SIGNAL_ENTRY(SIGXCPU),  SIGNAL_ENTRY(SIGXFSZ),
    SIGNAL_ENTRY(SIGVTALRM), SIGNAL_ENTRY(SIGPROF), SIGNAL_ENTRY(SIGWINCH), SIGNAL_ENTRY(SIGIO),   SIGNAL_ENTRY(SIGPWR),
    SIGNAL_ENTRY(SIGSYS),
};
#undef SIGNAL_ENTRY

}  // namespace

std::string name(int number) {
  for (const Entry& entry : table)
    if (entry.number == number) return entry.name;
  // Real-time signals end here, as in "signal 40"; `number` does not parse this form back.
  return "signal " + std::to_string(number);
}

// Matches exactly, case and prefix included: "SIGTERM" is found, "TERM" and "sigterm" are not.
std::optional<int> number(std::string_view name) {
  for (const Entry& entry : table)
    if (name == entry.name) return entry.number;
  return std::nullopt;
}

}  // namespace signals
