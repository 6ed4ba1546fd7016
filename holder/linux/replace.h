// Executing another image in this very process (same pid, parent, session and
// group), which is how a holder hands over to its successor on Linux: every
// descriptor but 0, 1, 2 and the kept ones is closed by the exec, the signal
// mask is empty and every signal at its default action.
#pragma once

#include <vector>

namespace linux_replace {

// Marks every descriptor but 0, 1, 2 and KEPT close-on-exec (the kept ones
// must already be inheritable), empties the mask and resets every signal,
// then executes PATH. Returns only when execve failed, with its error number
// and the signal mask and dispositions as they were.
int exec(const char* path, char* const argv[], char* const env[], std::vector<int> kept);

}  // namespace linux_replace
