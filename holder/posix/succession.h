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
#include "table.h"

namespace succession {

// Bundles are directories of the state directory that the host puts there and
// the holder only moves: "bundle" stands, "bundle.next" is prepared to follow
// it, "bundle.prior" stood before the last activation.
inline constexpr const char* standing = "bundle";
inline constexpr const char* next = "bundle.next";
inline constexpr const char* prior = "bundle.prior";

// DIRECTORY joined with NAME as a path library joins them.
std::string join(const std::string& directory, std::string_view name);

// TEXT in double quotes with backslash escapes.
std::string quoted(std::string_view text);

// TEXT when it is a non-empty relative path of normal components without a
// NUL, else "\"TEXT\" in holder.entry is not a path inside its root" (kind 7).
std::variant<std::string, Failure> relative(std::string_view text);
// ROOT joined with a relative TEXT; the join must be UTF-8.
std::variant<std::string, Failure> rooted(const std::string& root, std::string_view text);

// holder.entry of bundle.next. Line 1 is "holder " and the part; every further
// line is one argument of the logic, a word, a blank and a value: "text" the
// value, "state" the state directory joined with it, "bundle" the standing
// bundle joined with it. Lines end at LF, a CR before it included.
// Nothing when the file does not exist.
std::variant<std::monostate, Prepared, Failure> entry(const std::string& state_dir);
// The same on the file's TEXT; PATH names it in messages.
std::variant<Prepared, Failure> parse_entry(const std::string& state_dir, const std::string& path, std::string_view text);

// The moves of bundle directories. The kernel's, or a test's that fails a step.
class Moves {
 public:
  virtual ~Moves() = default;
  // Each gives 0 or an error number.
  virtual int exchange(const std::string& a, const std::string& b);
  virtual int rename(const std::string& a, const std::string& b);
  // PATH with everything under it; symbolic links are removed, not followed.
  virtual int remove(const std::string& path);
  virtual bool exists(const std::string& path);
};
Moves& kernel_moves();

// Exchanges two existing entries in one step.
std::optional<Failure> swap(const std::string& a, const std::string& b, Moves& moves = kernel_moves());
std::optional<Failure> rename(const std::string& a, const std::string& b, Moves& moves = kernel_moves());

// bundle.next becomes bundle and bundle the new bundle.prior (an older one is
// removed first). A failure leaves bundle and bundle.next as they were.
std::optional<Failure> rotate(const std::string& state_dir, Moves& moves = kernel_moves());
// The way back: bundle.prior becomes bundle again and the bundle that was
// activated goes back to bundle.next. *EXCHANGED tells whether the first step
// happened, which a failure of the second leaves in place.
std::optional<Failure> restore(const std::string& state_dir, Moves& moves = kernel_moves(), bool* exchanged = nullptr);

// Nothing when the holder at PART inside the bundle BUNDLE of STATE_DIR, the
// directories on its way and the state directory are the holder user's own and
// closed to writes of group and others; else a failure of kind 7 naming the
// path. Whoever may change them chooses what this holder executes.
std::optional<Failure> trusted(const std::string& state_dir, const std::string& bundle, const std::string& part);

// The carried table written into an unlinked file of STATE_DIR: a file that
// never had a name where the file system allows it, else ".holder-table-PID",
// unlinked before it is filled. Gives its descriptor (close-on-exec).
// NAMELESS false takes the named road even where the other one exists.
std::variant<sys::Fd, Failure> written(const std::string& state_dir, std::string_view bytes, bool nameless = true);

// Every byte of the file behind FD from offset 0; its own offset is untouched.
// The error's text is "the carried table could not be read: errno N".
sys::Result<std::string> table(int fd);

}  // namespace succession
