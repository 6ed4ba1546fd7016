#include "posix/succession.h"

#include <cerrno>
#include <fcntl.h>
#include <filesystem>
#include <sys/stat.h>
#include <unistd.h>

#include "linux/kernel.h"
#include "linux/replace.h"
#include "linux/spawner.h"
#include "posix/backend.h"
#include "posix/output.h"
#include "posix/rescue.h"

extern char** environ;

namespace succession {
namespace {

Failure nul_in(const std::string& text) { return Failure{posix::lossy(text) + " carries a NUL", FailureKind::invalid}; }

bool has_nul(std::string_view text) { return text.find('\0') != std::string_view::npos; }

// The UTF-8 character of TEXT at AT and its length; a byte that begins none
// reads as U+FFFD.
char32_t character(std::string_view text, std::size_t at, std::size_t* length) {
  // AT must lie inside TEXT. The first byte alone decides the expected length; a stray
  // continuation byte such as 0x80 is taken as the start of two and then fails the check below.
  auto c = static_cast<unsigned char>(text[at]);
  *length = c < 0x80 ? 1 : c < 0xE0 ? 2 : c < 0xF0 ? 3 : 4;
  if (*length == 1) return c;
  // substr stops at the end of the text, so a character that is cut short fails here as well. The
  // length then becomes 1, and the caller goes on with the very next byte.
  if (!frames::is_utf8(text.substr(at, *length))) {
    *length = 1;
    return 0xFFFD;
  }
  // The mask keeps the payload bits of the first byte: 0x1F for two bytes, 0x0F for three, 0x07
  // for four. For C3 A9 this gives 3, and the loop makes it 3 << 6 | 0x29 = 0xE9.
  char32_t value = c & (0x7F >> *length);
  for (std::size_t i = 1; i < *length; ++i) value = value << 6 | (static_cast<unsigned char>(text[at + i]) & 0x3F);
  return value;
}

// The most holder.entry may hold: a part and a command line.
constexpr std::size_t entry_limit = 64 * 1024;

std::string hex(std::uint32_t value) {
  static const char digits[] = "0123456789abcdef";
  std::string out;
  do {
    // The lowest digit comes first, so each one goes to the front: 0x9f writes f and then 9f. The
    // loop tests at its end so that 0 gives "0" and not an empty text.
    out.insert(out.begin(), digits[value & 0xF]);
    value >>= 4;
  } while (value != 0);
  return out;
}

}  // namespace

std::string join(const std::string& directory, std::string_view name) {
  // An empty directory gives the bare name, so no leading slash turns it into an absolute path. A
  // name that begins with a slash is still appended and does not replace the directory.
  if (directory.empty() || directory.back() == '/') return directory + std::string(name);
  return directory + "/" + std::string(name);
}

// Walks whole characters, not bytes, so that escapes apply to decoded values and other text is
// copied unchanged. The result is valid UTF-8 even when the input is not.
std::string quoted(std::string_view text) {
  std::string out = "\"";
  for (std::size_t at = 0; at < text.size();) {
    std::size_t length = 1;
    char32_t c = character(text, at, &length);
    switch (c) {
      case '\t': out += "\\t"; break;
      case '\r': out += "\\r"; break;
      case '\n': out += "\\n"; break;
      case '\0': out += "\\0"; break;
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      default:
        if (c < 0x20 || (c >= 0x7F && c < 0xA0)) {
          out += "\\u{" + hex(static_cast<std::uint32_t>(c)) + "}";
        } else if (c == 0xFFFD && length == 1) {
          out += "\xEF\xBF\xBD";
        } else {
          out.append(text.substr(at, length));
        }
    }
    at += length;
  }
  return out + "\"";
}

// Checks the path by its text alone, without looking at the file system, and returns it unchanged.
// "bin/holder", "a//b" and "a/./b" pass; "", "/a", "./a" and "a/../b" are refused.
std::variant<std::string, Failure> relative(std::string_view text) {
  auto refused = [&] {
    return Failure{quoted(text) + " in holder.entry is not a path inside its root", FailureKind::invalid};
  };
  if (text.empty() || has_nul(text) || text.front() == '/') return refused();
  bool first = true;
  // The last component ends at text.size(), which sets begin one past the size and so ends the
  // loop. A trailing slash gives one more, empty component, which is skipped.
  for (std::size_t begin = 0; begin <= text.size();) {
    std::size_t end = std::min(text.find('/', begin), text.size());
    std::string_view component = text.substr(begin, end - begin);
    begin = end + 1;
    if (component.empty()) continue;
    // A "." vanishes after the first component, as path libraries read it.
    if (component == ".." || (component == "." && first)) return refused();
    first = false;
  }
  return std::string(text);
}

std::variant<std::string, Failure> rooted(const std::string& root, std::string_view text) {
  auto checked = relative(text);
  if (auto* failure = std::get_if<Failure>(&checked)) return *failure;
  std::string joined = join(root, text);
  // The joined path is tested and not only TEXT, because the root may itself hold bytes that are
  // not UTF-8.
  if (!frames::is_utf8(joined)) return Failure{posix::lossy(joined) + " is not UTF-8", FailureKind::invalid};
  return joined;
}

// The first line names the holder part, and each further line gives one argument of the logic, in
// order. One bad line refuses the whole entry, so no partly filled Prepared is returned.
std::variant<Prepared, Failure> parse_entry(const std::string& state_dir, const std::string& path, std::string_view text) {
  std::vector<std::string_view> lines;
  // A final newline does not add an empty line. A carriage return is dropped only in front of a
  // newline, so a last line without a newline keeps it.
  for (std::size_t begin = 0; begin < text.size();) {
    std::size_t end = text.find('\n', begin);
    std::size_t next_begin = end == std::string_view::npos ? text.size() : end + 1;
    if (end == std::string_view::npos) end = text.size();
    else if (end > begin && text[end - 1] == '\r') --end;
    lines.push_back(text.substr(begin, end - begin));
    begin = next_begin;
  }
  std::string shown = posix::lossy(path);
  constexpr std::string_view opening = "holder ";
  if (lines.empty() || lines[0].substr(0, opening.size()) != opening)
    return Failure{shown + " does not open with the holder part", FailureKind::invalid};
  auto part = relative(lines[0].substr(opening.size()));
  if (auto* failure = std::get_if<Failure>(&part)) return *failure;
  Prepared prepared{std::get<std::string>(part), {}};
  // Paths of the bundle are built on the standing directory although the entry is read from the
  // next one, so they are right only once rotate has moved the bundle there.
  std::string bundle = join(state_dir, standing);
  for (std::size_t i = 1; i < lines.size(); ++i) {
    std::string_view line = lines[i];
    // Only the first blank separates, so "text a b" gives the single argument "a b" and "text "
    // gives an empty one. A line without a blank, an empty line included, is refused.
    std::size_t blank = line.find(' ');
    std::string_view word = line.substr(0, blank);
    if (blank == std::string_view::npos || (word != "text" && word != "state" && word != "bundle"))
      return Failure{quoted(line) + " in " + shown + " is not an argument of the logic", FailureKind::invalid};
    std::string_view value = line.substr(blank + 1);
    if (word == "text") {
      prepared.argv.emplace_back(value);
      continue;
    }
    // With the state directory /s, "state logs/x" becomes /s/logs/x. An empty value is refused
    // here, unlike after "text".
    auto joined = rooted(word == "state" ? state_dir : bundle, value);
    if (auto* failure = std::get_if<Failure>(&joined)) return *failure;
    prepared.argv.push_back(std::move(std::get<std::string>(joined)));
  }
  if (prepared.argv.empty()) return Failure{shown + " names no logic program", FailureKind::invalid};
  return prepared;
}

std::variant<std::monostate, Prepared, Failure> entry(const std::string& state_dir) {
  std::string path = join(join(state_dir, next), "holder.entry");
  auto failed = [&](int error) { return sys::failure(error, "read " + posix::lossy(path)); };
  auto refused = [&](const std::string& why) {
    return Failure{"read " + posix::lossy(path) + ": " + why, FailureKind::invalid};
  };
  if (has_nul(path)) return failed(EINVAL);
  sys::Result<sys::Fd> file = sys::open_regular(path);
  if (!file.ok()) {
    int error = file.error().number;
    if (error == ENOENT) return std::monostate();
    return error != 0 ? failed(error) : refused(file.error().text);
  }
  // Never read past the bound.
  sys::Result<std::string> read = sys::read_all(file.value().get(), entry_limit + 1);
  if (!read.ok()) return failed(read.error().number);
  const std::string& text = read.value();
  if (text.size() > entry_limit) return refused("longer than " + std::to_string(entry_limit) + " bytes");
  if (!frames::is_utf8(text))
    return Failure{"read " + posix::lossy(path) + ": stream did not contain valid UTF-8", FailureKind::system};
  auto parsed = parse_entry(state_dir, path, text);
  if (auto* failure = std::get_if<Failure>(&parsed)) return *failure;
  return std::get<Prepared>(parsed);
}

int Moves::exchange(const std::string& a, const std::string& b) { return sys::check(kernel::exchange(a.c_str(), b.c_str())); }

int Moves::rename(const std::string& a, const std::string& b) { return sys::check(::rename(a.c_str(), b.c_str())); }

int Moves::remove(const std::string& path) {
  std::error_code error;
  // Removes a directory with all its contents. A path that does not exist is no error.
  std::filesystem::remove_all(path, error);
  return error ? sys::usable(error.value()) : 0;
}

bool Moves::exists(const std::string& path) {
  struct stat facts;
  // lstat does not follow links, so a dangling link counts as present and rotate removes it too. A
  // path that cannot be examined counts as absent.
  return ::lstat(path.c_str(), &facts) == 0;
}

Moves& kernel_moves() {
  static Moves moves;
  return moves;
}

std::optional<Failure> swap(const std::string& a, const std::string& b, Moves& moves) {
  // Both names are checked before moves is called, since a path cut at a NUL would move something
  // else. The rename below keeps the same rule.
  if (has_nul(a)) return nul_in(a);
  if (has_nul(b)) return nul_in(b);
  if (int error = moves.exchange(a, b)) return sys::failure(error, "swap " + posix::lossy(a) + " and " + posix::lossy(b));
  return std::nullopt;
}

std::optional<Failure> rename(const std::string& a, const std::string& b, Moves& moves) {
  if (has_nul(a)) return nul_in(a);
  if (has_nul(b)) return nul_in(b);
  if (int error = moves.rename(a, b))
    return sys::failure(error, "rename " + posix::lossy(a) + " to " + posix::lossy(b));
  return std::nullopt;
}

// With A standing, B next and O prior, O is removed, the swap gives B standing and A next, and the
// rename makes A prior, leaving no next. If the rename fails, a second swap puts A and B back, but
// O stays removed.
std::optional<Failure> rotate(const std::string& state_dir, Moves& moves) {
  std::string b = join(state_dir, standing), n = join(state_dir, next), p = join(state_dir, prior);
  // The removal below comes before swap's own check, so the state directory has to be tested here.
  if (has_nul(p)) return nul_in(p);
  if (moves.exists(p))
    if (int error = moves.remove(p)) return sys::failure(error, "remove " + posix::lossy(p));
  if (auto failure = swap(n, b, moves)) return failure;
  std::optional<Failure> renamed = rename(n, p, moves);
  if (!renamed) return std::nullopt;
  // If the way back fails as well, its failure is the one returned, and the two bundles remain
  // exchanged.
  if (auto back = swap(n, b, moves)) return back;
  return renamed;
}

// The reverse of rotate: with B standing and A prior, the swap puts A back in place and the rename
// makes B next again. EXCHANGED may be null. It tells a failed swap, which moved nothing, from a
// failed rename, after which A already stands.
std::optional<Failure> restore(const std::string& state_dir, Moves& moves, bool* exchanged) {
  std::string b = join(state_dir, standing), n = join(state_dir, next), p = join(state_dir, prior);
  if (exchanged) *exchanged = false;
  if (auto failure = swap(p, b, moves)) return failure;
  if (exchanged) *exchanged = true;
  return rename(p, n, moves);
}

// Checks the state directory, the bundle, each directory on the way to the part and the part
// itself, from the outside in, and reports the first that does not meet the rules. A parent
// matters as much as the file, because whoever can write to a directory can replace what it holds.
std::optional<Failure> trusted(const std::string& state_dir, const std::string& bundle, const std::string& part) {
  std::vector<std::string> paths = {state_dir, join(state_dir, bundle)};
  // Part "bin/holder" adds "bin" here, and the full part follows after the loop. Of repeated
  // slashes only the first counts, so "a//b" adds "a" once.
  for (std::size_t at = part.find('/'); at != std::string::npos; at = part.find('/', at + 1))
    if (at > 0 && part[at - 1] != '/') paths.push_back(join(paths[1], part.substr(0, at)));
  paths.push_back(join(paths[1], part));
  for (const std::string& path : paths) {
    struct stat facts;
    if (::stat(path.c_str(), &facts) < 0) return sys::failure(errno, posix::lossy(path));
    if (facts.st_uid != ::geteuid())
      return Failure{posix::lossy(path) + " is not owned by the holder's user", FailureKind::invalid};
    if (facts.st_mode & (S_IWGRP | S_IWOTH))
      return Failure{posix::lossy(path) + " is writable by group or others", FailureKind::invalid};
  }
  return std::nullopt;
}

// Gives a descriptor to a file without a name, so nothing is left in the directory once the last
// copy is closed. It is open for reading too, because the process that receives it reads through
// this same descriptor.
std::variant<sys::Fd, Failure> written(const std::string& state_dir, std::string_view bytes, bool nameless) {
  std::string path = state_dir + "/.holder-table-" + std::to_string(::getpid());
  if (has_nul(path)) return nul_in(path);
  sys::Fd file;
  if (nameless) file.reset(::open(state_dir.c_str(), O_TMPFILE | O_RDWR | O_CLOEXEC, 0600));
  // Reached when no nameless file was asked for or the directory cannot make one. A named file,
  // unlinked at once, gives the same result.
  if (!file) {
    file.reset(::open(path.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0600));
    // The name holds this process's own pid, so an existing file is a leftover under the same
    // number. It is removed, and the creation is tried once more.
    if (!file && errno == EEXIST) {
      ::unlink(path.c_str());
      file.reset(::open(path.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0600));
    }
    if (!file) return sys::failure(errno, "the holder table could not be created");
    if (::unlink(path.c_str()) < 0) return sys::failure(errno, "the holder table could not be unlinked");
  }
  if (int error = sys::write_all(file.get(), bytes.data(), bytes.size()))
    return sys::failure(error, "the holder table could not be written");
  return file;
}

sys::Result<std::string> table(int fd) {
  sys::Result<std::string> bytes = sys::read_all(fd);
  if (bytes.ok()) return bytes;
  int error = bytes.error().number;
  // Keeps the error number but replaces the text with one that names the table.
  return sys::Error{error, sys::errno_message("the carried table could not be read", error)};
}

namespace {

// Close-on-exec of FD on or off; 0 or an error number.
int inheritable(int fd, bool yes) { return sys::check(::fcntl(fd, F_SETFD, yes ? 0 : FD_CLOEXEC)); }

// NUMBER close-on-exec again after a carrying that failed; a failure is only told.
void keep_from_children(std::uint64_t number) {
  if (int error = inheritable(static_cast<int>(number), false))
    output::message("custorel: " + sys::errno_message("descriptor " + std::to_string(number) +
                                                      " could not be kept from children again", error));
}

}  // namespace

std::variant<int, std::string> descriptor(std::string_view argument) {
  std::uint64_t value = 0;
  // Numbers 0 to 2 are the standard streams and are refused. The upper bound is the largest int,
  // so the cast below cannot overflow.
  if (!sys::parse_decimal(argument, &value) || value < 3 || value > 2147483647)
    return posix::lossy(argument) + " names no descriptor";
  return static_cast<int>(value);
}

// ARGS begins with the switch and leaves out the program name. The order is switch, claim, table,
// limit, part, state directory, which is what Inherited::argv writes after the image; the two must
// change together.
std::variant<Inherited, std::string> inherited(const std::vector<std::string>& args) {
  if (args.size() != 6)
    return std::string(
        "the successor holder expects its claim, its table, the soft descriptor limit of children, its part and the "
        "state directory");
  Inherited made;
  if (!frames::is_utf8(args[4])) return std::string("the part of the holder is not UTF-8");
  made.part = args[4];
  auto claim = descriptor(args[1]);
  if (auto* message = std::get_if<std::string>(&claim)) return *message;
  made.claim = std::get<int>(claim);
  auto table = descriptor(args[2]);
  if (auto* message = std::get_if<std::string>(&table)) return *message;
  made.table = std::get<int>(table);
  if (!sys::parse_decimal(args[3], &made.children_limit))
    return std::string("the soft descriptor limit of children is not a number");
  made.state_dir = args[5];
  // A switch that is neither of the two named here is read as returned, without an error.
  made.mode = args[0] == verify_switch ? Mode::verify : args[0] == successor_switch ? Mode::successor : Mode::returned;
  return made;
}

std::variant<std::vector<std::string>, Failure> Inherited::argv(const std::string& image,
                                                                 std::string_view switch_word) const {
  std::vector<std::string> entries = {image,
                                      std::string(switch_word),
                                      std::to_string(claim),
                                      std::to_string(table),
                                      std::to_string(children_limit),
                                      part,
                                      state_dir};
  // An argument ends at its first NUL when it is passed to a program, so such an entry would
  // arrive shortened.
  for (const std::string& entry : entries)
    if (has_nul(entry)) return nul_in(entry);
  return entries;
}

std::vector<std::string> Inherited::bundles() const {
  return {join(state_dir, standing), join(state_dir, next), join(state_dir, prior)};
}

std::optional<Failure> Inherited::untrusted_prior() const {
  std::optional<Failure> untrusted = trusted(state_dir, prior, part);
  if (untrusted && untrusted->kind != FailureKind::invalid) return std::nullopt;
  return untrusted;
}

std::vector<std::string> Inherited::images() const {
  // retreat relies on this order: the standing image is at 0 and the prior one at 1.
  return {join(join(state_dir, standing), part), join(join(state_dir, prior), part)};
}

std::vector<std::string> environment() {
  std::vector<std::string> entries;
  // Copies the entries, so the result does not change with later changes to the environment.
  // environ itself may be null, for example after clearenv.
  for (char** entry = environ; entry != nullptr && *entry != nullptr; ++entry) entries.emplace_back(*entry);
  return entries;
}

std::optional<std::string> accept(int fd, std::size_t size) {
  ssize_t n;
  do n = ::pwrite(fd, acceptance.data(), acceptance.size(), static_cast<off_t>(size));
  while (n < 0 && errno == EINTR);
  if (n == static_cast<ssize_t>(acceptance.size())) return std::nullopt;
  return sys::errno_message("the acceptance of the table could not be written", n < 0 ? errno : EIO);
}

bool Verifier::accepted() const {
  char mark[acceptance.size() + 1];
  ssize_t n;
  do n = ::pread(table.get(), mark, sizeof mark, static_cast<off_t>(size));
  while (n < 0 && errno == EINTR);
  return n == static_cast<ssize_t>(acceptance.size()) && std::string_view(mark, acceptance.size()) == acceptance;
}

std::variant<Verifier, Failure> verify(const std::string& state_dir, const std::string& part, int claim,
                                       std::uint64_t children_limit, std::string_view table,
                                       const std::vector<int>& carried) {
  auto written_table = written(state_dir, table);
  if (auto* failure = std::get_if<Failure>(&written_table)) return *failure;
  // Kept with the verifier, whose acceptance it will hold.
  sys::Fd file = std::move(std::get<sys::Fd>(written_table));
  Inherited verifying{part, state_dir, children_limit, claim, file.get(), Mode::verify};
  auto argv = verifying.argv(join(join(state_dir, next), part), verify_switch);
  if (auto* failure = std::get_if<Failure>(&argv)) return *failure;
  auto failed = [](const sys::Error& error) { return Failure{error.text, kind_of(error.number)}; };
  auto made = Spawner::create(POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF | Spawner::cloexec_default);
  if (!made.ok()) return failed(made.error());
  Spawner& spawner = made.value();
  for (int fd : {0, 1, 2, file.get()})
    if (auto error = spawner.inherit(fd)) return failed(*error);
  // The verifier's adoption finds every named descriptor open, as the
  // successor's will, without being given any of them.
  std::vector<int> nulls = {claim};
  nulls.insert(nulls.end(), carried.begin(), carried.end());
  for (int fd : nulls)
    if (auto error = spawner.open(fd, "/dev/null", O_RDONLY)) return failed(*error);
  const std::vector<std::string>& entries = std::get<std::vector<std::string>>(argv);
  auto spawned = spawner.spawn(entries[0].c_str(), entries, environment());
  if (!spawned.ok()) return failed(spawned.error());
  return Verifier{spawned.value(), std::move(file), table.size()};
}

// Returns only when the replacement failed; on success this process goes on as the new image with
// the same pid. The returned failure leaves the bundles as they are, so undoing a rotation is up
// to the caller.
Failure replace(const std::string& state_dir, const std::string& part, int claim, std::uint64_t children_limit,
                std::string_view table, const std::vector<int>& carried) {
  std::vector<int> kept = carried;
  kept.push_back(claim);
  // Kept from children again when the replacement fails.
  auto restore = [&kept] {
    // This lambda hides the namespace's restore. It only sets descriptor flags and moves no
    // bundle, and it may run before any flag was lifted, since setting close-on-exec twice changes
    // nothing.
    for (int fd : kept) keep_from_children(static_cast<std::uint64_t>(fd));
  };
  auto written_table = written(state_dir, table);
  if (auto* failure = std::get_if<Failure>(&written_table)) {
    restore();
    return *failure;
  }
  sys::Fd file = std::move(std::get<sys::Fd>(written_table));
  auto failed = [&](Failure failure) {
    // The table is closed outright, which is why its number is not among those in kept.
    file.reset();
    restore();
    return failure;
  };
  std::string image = join(join(state_dir, standing), part);
  Inherited successor{part, state_dir, children_limit, claim, file.get(), Mode::successor};
  auto argv = successor.argv(image, successor_switch);
  if (auto* failure = std::get_if<Failure>(&argv)) return failed(*failure);
  std::vector<std::string> entries = std::move(std::get<std::vector<std::string>>(argv));
  std::vector<int> inherited_numbers = kept;
  inherited_numbers.push_back(file.get());
  // Close-on-exec is lifted as late as possible, after every step that can fail earlier. If one
  // descriptor fails, failed sets the flag again on all of kept, including those not yet reached.
  for (int fd : inherited_numbers)
    if (int error = inheritable(fd, true)) return failed(sys::failure(error, "descriptor " + std::to_string(fd) + " could not be carried"));
  // The pointers lead into entries, which must stay alive and unchanged until the exec.
  std::vector<char*> pointers = sys::c_strings(entries);
  int error = linux_replace::exec(image.c_str(), pointers.data(), environ, inherited_numbers);
  return failed(sys::failure(error, "execve " + posix::lossy(image)));
}

std::string Inherited::retreat(const std::vector<std::uint64_t>& descriptors, const std::string& reason,
                               bool can_stay) const {
  if (mode != Mode::successor) return reason;
  // Whoever may change the prior holder would choose what runs with the claim
  // and every execution, so nothing moves.
  if (std::optional<Failure> untrusted = untrusted_prior()) return reason + "; " + untrusted->message;
  rescue::disarm();
  bool exchanged = false;
  std::optional<Failure> restored = restore(state_dir, kernel_moves(), &exchanged);
  std::vector<std::string> where = images();
  std::string image = where[0];
  if (restored && !exchanged) {
    if (can_stay) return reason + "; the prior bundle could not be restored (" + restored->message + ")";
    output::message("custorel: the prior bundle could not be restored (" + restored->message + "); its holder returns from " +
                    prior);
    image = where[1];
  }
  output::message("custorel: the successor cannot take over (" + reason + "); the prior holder returns");

  auto given_back = [&](const std::string& failure) {
    // Forward again only when the way back had put every bundle back.
    if (!restored)
      if (std::optional<Failure> forward = rotate(state_dir))
        output::message("custorel: the activated bundle could not be put back: " + forward->message);
    for (std::uint64_t number : descriptors) keep_from_children(number);
    return reason + "; " + failure;
  };
  std::vector<std::uint64_t> numbers = {static_cast<std::uint64_t>(claim), static_cast<std::uint64_t>(table)};
  numbers.insert(numbers.end(), descriptors.begin(), descriptors.end());
  for (std::uint64_t number : numbers)
    if (int error = inheritable(static_cast<int>(number), true))
      return given_back(sys::errno_message("descriptor " + std::to_string(number) + " could not be carried back", error));
  auto argv = this->argv(image, returned_switch);
  if (auto* failure = std::get_if<Failure>(&argv)) return given_back(failure->message);
  std::vector<std::string> entries = std::move(std::get<std::vector<std::string>>(argv));
  std::vector<char*> pointers = sys::c_strings(entries);
  ::execv(image.c_str(), pointers.data());
  return given_back(sys::errno_message("the prior holder could not be started again", errno));
}

}  // namespace succession
