// Succession: how one holder hands its state to the next on the same state
// directory without ever running two holders on it. The next bundle's holder
// first verifies a copy of the carried table (a separate `--verify` process
// that gets "/dev/null" in place of every held descriptor), then replaces this
// process's image (`--successor`, same pid) inheriting the claim, the table and
// every held descriptor at its number; a successor that cannot take over puts
// the bundles back and executes the prior holder again (`--returned`).
#pragma once

#include <cstdint>
#include <sys/types.h>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "frames.h"
#include "sys.h"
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
// Nothing when the file does not exist. Anything but a regular file is
// refused unread, and a file longer than 64 KiB is refused without being read
// past that (kind 7).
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
// path, or the system's failure for a path that cannot be looked at. Whoever
// may change them chooses what this holder executes.
std::optional<Failure> trusted(const std::string& state_dir, const std::string& bundle, const std::string& part);

// The carried table written into an unlinked file of STATE_DIR: a file that
// never had a name where the file system allows it, else ".holder-table-PID",
// unlinked before it is filled. Gives its descriptor (close-on-exec).
// NAMELESS false takes the named road even where the other one exists.
std::variant<sys::Fd, Failure> written(const std::string& state_dir, std::string_view bytes, bool nameless = true);

// Every byte of the file behind FD from offset 0; its own offset is untouched.
// The error's text is "the carried table could not be read: errno N".
sys::Result<std::string> table(int fd);

// The succession starts: `custorel --successor|--returned|--verify CLAIM TABLE
// LIMIT PART STATE_DIR`, CLAIM and TABLE the numbers of the inherited writer
// claim and carried table, LIMIT the soft descriptor limit of launched
// children, PART the holder's path inside a bundle.
enum class Mode : std::uint8_t { successor = 0, returned = 1, verify = 2 };

inline constexpr const char* successor_switch = "--successor";
inline constexpr const char* returned_switch = "--returned";
inline constexpr const char* verify_switch = "--verify";

struct Inherited {
  std::string part;
  std::string state_dir;
  std::uint64_t children_limit = 0;
  int claim = -1;
  int table = -1;
  Mode mode = Mode::returned;

  // The seven entries that start the holder IMAGE with SWITCH_WORD and these values.
  std::variant<std::vector<std::string>, Failure> argv(const std::string& image, std::string_view switch_word) const;
  // bundle, bundle.next and bundle.prior of the state directory.
  std::vector<std::string> bundles() const;
  // The part in bundle, then the part in bundle.prior.
  std::vector<std::string> images() const;
  // Why the holder in bundle.prior, which both ways back execute, must not
  // be: others than the holder's user may change it. Nothing for a holder
  // that cannot be looked at, which the way back finds missing by itself.
  std::optional<Failure> untrusted_prior() const;

  // Gives control back to the prior holder: the bundles are put back and the
  // prior holder's image is executed with `--returned`, handing it the claim,
  // the table and DESCRIPTORS. Returns only when that cannot be done, with the
  // message; a returned or verifying holder gives REASON back at once. CAN_STAY
  // tells whether the holder can go on when the bundles cannot be put back
  // (then nothing is executed), or must try the prior holder where it lies.
  std::string retreat(const std::vector<std::uint64_t>& descriptors, const std::string& reason, bool can_stay) const;
};

// The switch and the five values after it.
std::variant<Inherited, std::string> inherited(const std::vector<std::string>& args);
// A descriptor number of at least 3, or "ARGUMENT names no descriptor".
std::variant<int, std::string> descriptor(std::string_view argument);

// The process's environment, in its order.
std::vector<std::string> environment();

// A verifying holder that accepts the table writes this right after it, into
// the table's own file: an exit status alone cannot tell a holder from any
// program that exits 0.
inline constexpr std::string_view acceptance = "accepted";

// The acceptance written after the SIZE bytes of the table behind FD; nothing,
// or the message.
std::optional<std::string> accept(int fd, std::size_t size);

// A verifying holder as started: its pid and the file of the table it was
// given, in which it writes its acceptance.
struct Verifier {
  pid_t pid = -1;
  sys::Fd table;
  std::size_t size = 0;

  // Whether the verifier wrote its acceptance.
  bool accepted() const;
};

// Starts the holder at PART in bundle.next with `--verify` on a copy of TABLE,
// inheriting descriptors 0 to 2 and the table only, with "/dev/null" open at
// CLAIM and at every number of CARRIED.
std::variant<Verifier, Failure> verify(const std::string& state_dir, const std::string& part, int claim,
                                       std::uint64_t children_limit, std::string_view table,
                                       const std::vector<int>& carried);

// Replaces this process by the holder at PART in bundle with `--successor`,
// which inherits descriptors 0 to 2, the claim, TABLE and CARRIED at their
// numbers. Returns only when that failed, with the holder's descriptors as
// they were.
Failure replace(const std::string& state_dir, const std::string& part, int claim, std::uint64_t children_limit,
                std::string_view table, const std::vector<int>& carried);

}  // namespace succession
