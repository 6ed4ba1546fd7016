// Succession: how one holder hands its state to the next on the same state
// directory without ever running two holders on it. The next bundle's holder
// first verifies a copy of the carried table (a separate `--verify` process
// that gets "/dev/null" in place of every held descriptor), then replaces this
// process's image (`--successor`, same pid) inheriting the claim, the table and
// every held descriptor at its number; a successor that cannot take over puts
// the bundles back and executes the prior holder again (`--returned`).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "frames.h"
#include "posix/sys.h"

namespace succession {

// The carried table written into an unlinked file of STATE_DIR: a file that
// never had a name where the file system allows it, else ".holder-table-PID",
// unlinked before it is filled. Gives its descriptor (close-on-exec).
// NAMELESS false takes the named road even where the other one exists.
std::variant<sys::Fd, Failure> written(const std::string& state_dir, std::string_view bytes, bool nameless = true);

// Every byte of the file behind FD from offset 0; its own offset is untouched.
// The error's text is "the carried table could not be read: errno N".
sys::Result<std::string> table(int fd);

}  // namespace succession
