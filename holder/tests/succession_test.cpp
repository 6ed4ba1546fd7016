// The pieces of succession on real files, directories and processes.
#include <dirent.h>
#include <fcntl.h>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <sstream>
#include <gtest/gtest.h>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

#include "fifo.h"
#include "posix/succession.h"
#include "scratch.h"

namespace {

// Drives the handover from one holder process to its successor against scratch directories, real
// descriptors and real signals. An entry file is parsed into a part and a logic command line, the
// bundle directories are moved, the table is written to a file without a name, and the new image
// gets its values on a command line that is parsed back. Bundles marks the directories so that a
// layout string shows where each one ended up, and Failing replaces chosen moves with errors to
// reach the undo paths. Tests that reach an exec in this process use images that cannot be
// executed, because a successful exec would replace the test program itself.
std::vector<std::string> entries(const std::string& path) {
  std::vector<std::string> names;
  if (DIR* d = ::opendir(path.c_str())) {
    while (dirent* e = ::readdir(d))
      if (std::string(e->d_name) != "." && std::string(e->d_name) != "..") names.push_back(e->d_name);
    ::closedir(d);
  }
  // readdir gives names in no fixed order, so they are sorted before tests compare them with
  // literal lists. A directory that cannot be opened also comes out as an empty list.
  std::sort(names.begin(), names.end());
  return names;
}

// Runs the same write and read twice, once through a file that never had a name and once through a
// named file that is unlinked. The checks on the descriptor are the same for both, so callers need
// not know which one they got.
TEST(TableFile, WrittenUnlinkedAndReadBack) {
  Scratch scratch;
  std::string bytes;
  // The counter text never repeats a stretch at another offset, so a lost, doubled or misplaced
  // chunk shows in the comparison. It stops after 35184, at exactly 200000 bytes.
  for (int i = 0; bytes.size() < 200000; ++i) bytes += std::to_string(i) + ",";
  // This is the very name the named road uses for this pid, so the file stands in its way.
  std::string stale = scratch.path() + "/.holder-table-" + std::to_string(::getpid());
  for (bool nameless : {true, false}) {
    // A stale file of this pid does not stop the named road.
    std::ofstream(stale) << "left behind";
    // On success the variant holds an owning descriptor, which must outlive the raw number taken
    // from it below.
    auto made = succession::written(scratch.path(), bytes, nameless);
    ASSERT_TRUE(std::holds_alternative<sys::Fd>(made)) << std::get<Failure>(made).message;
    int fd = std::get<sys::Fd>(made).get();
    // Close-on-exec is the resting state of the table's descriptor; a child started meanwhile does
    // not inherit it.
    EXPECT_EQ(::fcntl(fd, F_GETFD), FD_CLOEXEC);
    // Writing leaves the offset at the end, so table() cannot simply read on from where the
    // descriptor stands: it would get no bytes.
    EXPECT_EQ(::lseek(fd, 0, SEEK_CUR), static_cast<off_t>(bytes.size()));
    // The nameless road does not touch the stale file, so that one remains. The named road
    // replaces it and then unlinks its own file, which leaves the directory empty.
    std::vector<std::string> left = nameless ? std::vector<std::string>{".holder-table-" + std::to_string(::getpid())}
                                             : std::vector<std::string>{};
    EXPECT_EQ(entries(scratch.path()), left) << nameless;
    ::unlink(stale.c_str());
    auto read = succession::table(fd);
    ASSERT_TRUE(read.ok()) << read.error().text;
    EXPECT_EQ(read.value(), bytes);
    // Reading back the table leaves the offset where it was, at the end.
    EXPECT_EQ(::lseek(fd, 0, SEEK_CUR), static_cast<off_t>(bytes.size()));
    struct stat facts;
    ASSERT_EQ(::fstat(fd, &facts), 0);
    // No link is left in either case, so the file's storage goes when the last descriptor is
    // closed, even if the process dies.
    EXPECT_EQ(facts.st_nlink, 0u);
    EXPECT_EQ(facts.st_mode & 0777, 0600u);
  }
}

TEST(TableFile, Failures) {
  Scratch scratch;
  // The nameless argument is left to its default here; the parent directory does not exist, which
  // must come out as not_found and not as a general error.
  auto made = succession::written(scratch.path() + "/missing", "x");
  ASSERT_TRUE(std::holds_alternative<Failure>(made));
  EXPECT_EQ(std::get<Failure>(made),
            (Failure{"the holder table could not be created: No such file or directory (os error 2)", FailureKind::not_found}));
  // The explicit length keeps the NUL inside the string; built from the literal alone it would end
  // at "a". A path with a NUL has to be refused, since the system call would see just the part
  // before it.
  auto nul = succession::written(std::string("a\0b", 3), "x");
  ASSERT_TRUE(std::holds_alternative<Failure>(nul));
  EXPECT_EQ(std::get<Failure>(nul).kind, FailureKind::invalid);
  // 18 counts the 3 bytes of the directory and the 15 of "/.holder-table-"; the message shows the
  // NUL as it is, without an escape.
  EXPECT_EQ(std::get<Failure>(nul).message, std::string("a\0b/.holder-table-", 18) + std::to_string(::getpid()) + " carries a NUL");

  // Opening and closing at once yields a number that names no open file, so the read fails with
  // errno 9, EBADF. Nothing may open a descriptor between the close and the read, or the number
  // would be taken again.
  int fd = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
  ::close(fd);
  auto read = succession::table(fd);
  ASSERT_FALSE(read.ok());
  EXPECT_EQ(read.error().text, "the carried table could not be read: errno 9");
}

// One text and its outcome. The alternative held by the expected value selects which branch of the
// loop checks it.
struct EntryCase {
  const char* what;
  std::string text;
  std::variant<Prepared, std::string> expected;  // the bundle, or the failure's message (kind 7)
};

// Parses text without a file on disk. A line feed ends a line and takes one carriage return before
// it along, while a carriage return elsewhere stays in the value. "text " with its blank gives an
// empty argument, but "text" alone is refused.
TEST(HolderEntry, LinesBecomeAPartAndALogicCommandLine) {
  // The entry lies under bundle.next, yet its bundle values resolve under /st/bundle: "bundle
  // bin/logic" becomes /st/bundle/bin/logic. That is where the files are once rotate() has moved
  // the bundle into place.
  const std::string path = "/st/bundle.next/holder.entry";
  const std::string no_argument = " in " + path + " is not an argument of the logic";
  // The rule behind this message covers the part as well as state and bundle values: not empty,
  // not absolute, no leading dot component and no "..". A dot further on, as in "a/./h", passes
  // and is kept as written.
  const std::string outside = " in holder.entry is not a path inside its root";
  std::vector<EntryCase> cases = {
      {"line feeds", "holder bin/h\ntext /l\ntext a b\n", Prepared{"bin/h", {"/l", "a b"}}},
      {"carriage returns and line feeds", "holder bin/h\r\ntext /l\r\ntext a b\r\n", Prepared{"bin/h", {"/l", "a b"}}},
      {"a final line without a line feed", "holder bin/h\ntext /l", Prepared{"bin/h", {"/l"}}},
      {"an empty value", "holder h\ntext /l\ntext \n", Prepared{"h", {"/l", ""}}},
      {"a carriage return inside a line", "holder h\ntext a\rb\n", Prepared{"h", {"a\rb"}}},
      {"state and bundle", "holder h\nstate run/logic\nbundle bin/logic\ntext --x\n",
       Prepared{"h", {"/st/run/logic", "/st/bundle/bin/logic", "--x"}}},
      {"a dot after the first component", "holder a/./h\nstate a/./b\n", Prepared{"a/./h", {"/st/a/./b"}}},
      {"doubled and trailing separators are kept", "holder bin//h/\nbundle x//y/\n",
       Prepared{"bin//h/", {"/st/bundle/x//y/"}}},
      {"the word alone", "holder h\ntext /l\ntext\n", "\"text\"" + no_argument},
      {"an empty line", "holder h\ntext /l\n\ntext x\n", "\"\"" + no_argument},
      {"another word", "holder h\nargv /l\n", "\"argv /l\"" + no_argument},
      {"a word in other case", "holder h\nText /l\n", "\"Text /l\"" + no_argument},
      {"escapes in the line", "holder h\nflag\t\"x\\\x01\n", "\"flag\\t\\\"x\\\\\\u{1}\"" + no_argument},
      {"a state value that climbs", "holder h\nstate ../x\n", "\"../x\"" + outside},
      {"a bundle value from the root", "holder h\nbundle /etc/x\n", "\"/etc/x\"" + outside},
      {"a value that opens with a dot", "holder h\nstate ./x\n", "\"./x\"" + outside},
      {"an empty state value", "holder h\nstate \n", "\"\"" + outside},
      {"no part", "holder \ntext /l\n", "\"\"" + outside},
      {"a part that climbs", "holder bin/../h\ntext /l\n", "\"bin/../h\"" + outside},
      {"a part that opens with a dot", "holder ./h\ntext /l\n", "\"./h\"" + outside},
      {"a part from the root", "holder /h\ntext /l\n", "\"/h\"" + outside},
      {"a part with a NUL", std::string("holder a\0b\ntext /l\n", 20), "\"a\\0b\"" + outside},
      {"no holder line", "text /l\n", path + " does not open with the holder part"},
      {"holder without its blank", "holder\ntext /l\n", path + " does not open with the holder part"},
      {"an empty file", "", path + " does not open with the holder part"},
      {"only the holder line", "holder h\n", path + " names no logic program"},
      {"only the holder line, no line feed", "holder h", path + " names no logic program"},
  };
  for (const EntryCase& c : cases) {
    // The path is passed for the messages and the state directory for the joins; neither exists on
    // the machine for these cases.
    auto parsed = succession::parse_entry("/st", path, c.text);
    if (const auto* expected = std::get_if<Prepared>(&c.expected)) {
      ASSERT_TRUE(std::holds_alternative<Prepared>(parsed)) << c.what << ": " << std::get<Failure>(parsed).message;
      EXPECT_EQ(std::get<Prepared>(parsed), *expected) << c.what;
    } else {
      ASSERT_TRUE(std::holds_alternative<Failure>(parsed)) << c.what;
      // Compares the whole failure, so the kind must be invalid for each refused text and not just
      // the wording right.
      EXPECT_EQ(std::get<Failure>(parsed), (Failure{std::get<std::string>(c.expected), FailureKind::invalid})) << c.what;
    }
  }
  // A join that is not UTF-8; the state directory is bytes from the command line.
  auto joined = succession::parse_entry("/st\xff", "/st\xff/bundle.next/holder.entry", "holder h\nstate x\n");
  // The byte 0xff cannot occur in UTF-8, so the joined path is refused although the value "x"
  // itself is fine. The message carries U+FFFD, the bytes EF BF BD, in its place.
  ASSERT_TRUE(std::holds_alternative<Failure>(joined));
  EXPECT_EQ(std::get<Failure>(joined), (Failure{"/st\xEF\xBF\xBD/x is not UTF-8", FailureKind::invalid}));
  // The later text value is not UTF-8 either, but the failure names the bundle join on the line
  // before it.
  auto bundled = succession::parse_entry("/st\xff", "/st\xff/bundle.next/holder.entry", "holder h\nbundle x\ntext \xff\n");
  EXPECT_EQ(std::get<Failure>(bundled).message, "/st\xEF\xBF\xBD/bundle/x is not UTF-8");
}

// Reads the entry through the file system. An absent entry gives monostate, which callers must
// tell apart from a Failure: the first means there is nothing to take up, the second that
// something is there and cannot be used.
TEST(HolderEntry, TheFileOnDisk) {
  Scratch scratch;
  std::string state = scratch.path();
  std::string path = state + "/bundle.next/holder.entry";
  // No bundle.next, then no holder.entry in it: no entry and no message.
  EXPECT_TRUE(std::holds_alternative<std::monostate>(succession::entry(state)));
  ASSERT_EQ(::mkdir((state + "/bundle.next").c_str(), 0700), 0);
  EXPECT_TRUE(std::holds_alternative<std::monostate>(succession::entry(state)));
  // The stream is a temporary, so the file is flushed and closed at the end of this statement,
  // before entry() reads it.
  std::ofstream(path) << "holder bin/custorel\r\ntext /logic\r\nstate data\r\n";
  auto read = succession::entry(state);
  ASSERT_TRUE(std::holds_alternative<Prepared>(read));
  EXPECT_EQ(std::get<Prepared>(read), (Prepared{"bin/custorel", {"/logic", state + "/data"}}));
  // 0xC3 opens a two-byte sequence and 0x28 is no continuation byte, so the content is not UTF-8.
  // This is reported as a system failure of the read, unlike the invalid kind that parse_entry
  // gives.
  std::ofstream(path) << "holder h\ntext \xC3\x28\n";
  EXPECT_EQ(std::get<Failure>(succession::entry(state)),
            (Failure{"read " + path + ": stream did not contain valid UTF-8", FailureKind::system}));
  // The old file has to go first, since symlink does not replace an existing name.
  ASSERT_EQ(::unlink(path.c_str()), 0);
  // The relative target is resolved in the link's own folder, so the link points at itself and the
  // open ends with ELOOP, 40 on Linux.
  ASSERT_EQ(::symlink("holder.entry", path.c_str()), 0);
  EXPECT_EQ(std::get<Failure>(succession::entry(state)),
            (Failure{"read " + path + ": Too many levels of symbolic links (os error 40)", FailureKind::system}));
}

// Only a regular file is read, and none past 64 KiB: a FIFO without a writer
// would hold the holder in the open, and a device or a huge file would be
// read into memory without end.
TEST(HolderEntry, OnlyARegularFileWithinTheBound) {
  Scratch scratch;
  std::string state = scratch.path();
  std::string path = state + "/bundle.next/holder.entry";
  ASSERT_EQ(::mkdir((state + "/bundle.next").c_str(), 0700), 0);
  const std::string head = "holder h\ntext ";
  // The head is 14 bytes, so 65522 times 'x' fills the file to exactly 65536, the largest size
  // that is still read. The last line has no line feed, which the parser allows.
  std::string full = head + std::string(64 * 1024 - head.size(), 'x');
  struct Case {
    const char* what;
    std::function<void()> make;
    std::string reason;  // empty: read
  };
  std::vector<Case> cases = {
      {"a FIFO", [&] { ASSERT_EQ(::mkfifo(path.c_str(), 0600), 0); }, "not a regular file"},
      {"a link to /dev/zero", [&] { ASSERT_EQ(::symlink("/dev/zero", path.c_str()), 0); }, "not a regular file"},
      {"a directory", [&] { ASSERT_EQ(::mkdir(path.c_str(), 0700), 0); }, "not a regular file"},
      {"64 KiB", [&] { std::ofstream(path) << full; }, ""},
      {"one byte more", [&] { std::ofstream(path) << full << "x"; }, "longer than 65536 bytes"},
      {"a sparse file of a tebibyte",
       [&] {
         // Braces are needed: with parentheses this statement would declare a new stream named
         // path and create no file.
         std::ofstream{path};
         // Growing the empty file sets its size to 2^40 bytes without writing data, so the case
         // costs no disk space.
         ASSERT_EQ(::truncate(path.c_str(), off_t{1} << 40), 0);
       },
       "longer than 65536 bytes"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // Clears what the previous case left, be it a FIFO, a link, an empty directory or a file. A
    // link is removed itself and its target stays; in the first round there is nothing to remove,
    // which is no error.
    std::filesystem::remove(path);
    c.make();
    // The FIFO has no writer, so a blocking open for reading would not come back by itself.
    auto read = without_waiting_on(path, [&] { return succession::entry(state); });
    if (c.reason.empty()) {
      ASSERT_TRUE(std::holds_alternative<Prepared>(read));
      EXPECT_EQ(std::get<Prepared>(read), (Prepared{"h", {full.substr(head.size())}}));
    } else {
      ASSERT_TRUE(std::holds_alternative<Failure>(read));
      EXPECT_EQ(std::get<Failure>(read), (Failure{"read " + path + ": " + c.reason, FailureKind::invalid}));
    }
  }
}

// Moves that fail chosen calls with chosen errors, and do the others.
struct Failing : succession::Moves {
  // An operation without a list, or with a used-up one, is carried out. {"exchange", {0, ENOSPC}}
  // lets the first exchange happen and fails the second, which is how a failing undo is staged.
  std::map<std::string, std::vector<int>> plan;  // per operation, the error of each call in turn (0: do it)
  std::vector<std::string> calls;

  // Takes the next planned error off the front of the list, so the result depends on how often the
  // operation was called before. Looking up an unplanned name adds an empty list and gives 0.
  int next(const std::string& what) {
    calls.push_back(what);
    std::vector<int>& errors = plan[what];
    if (errors.empty()) return 0;
    int error = errors.front();
    errors.erase(errors.begin());
    return error;
  }
  int exchange(const std::string& a, const std::string& b) override {
    int error = next("exchange");
    // A planned error returns before the real move, so the directories stay as they were, as after
    // a system call that failed.
    return error ? error : Moves::exchange(a, b);
  }
  int rename(const std::string& a, const std::string& b) override {
    int error = next("rename");
    return error ? error : Moves::rename(a, b);
  }
  int remove(const std::string& path) override {
    int error = next("remove");
    return error ? error : Moves::remove(path);
  }
};

// Bundles marked by a file inside each; the layout reads "bundle=A next=X prior=-".
struct Bundles {
  Scratch scratch;
  // Initialized from scratch, so it must stay declared after it; members are built in the order of
  // their declaration.
  std::string state = scratch.path();

  // The mark travels with the directory when it is renamed or exchanged, so it identifies the
  // bundle and not the name it currently has.
  void make(const char* name, const std::string& mark) {
    ASSERT_EQ(::mkdir((state + "/" + name).c_str(), 0700), 0);
    std::ofstream(state + "/" + name + "/mark") << mark;
  }
  std::string mark(const char* name) {
    std::ifstream in(state + "/" + name + "/mark");
    std::string text;
    // A missing directory, a missing mark and an empty mark all read as "-".
    if (!(in >> text)) return "-";
    return text;
  }
  std::string layout() { return "bundle=" + mark("bundle") + " next=" + mark("bundle.next") + " prior=" + mark("bundle.prior"); }
  // A holder file at PART in the bundle NAME that cannot be executed.
  void holder(const char* name, const std::string& part) {
    std::string path = state + "/" + name + "/" + part;
    std::string folder = std::filesystem::path(path).parent_path();
    // Creates the folders between the bundle and the file, for "bin/h" the bin folder; folders
    // that exist already are left alone.
    std::filesystem::create_directories(folder);
    ASSERT_EQ(::chmod(folder.c_str(), 0755), 0);  // whatever the umask
    std::ofstream(path) << "not a program";
    // Without an execute bit even root cannot execute the file, so an attempt would return with an
    // error and leave the test running.
    ASSERT_EQ(::chmod(path.c_str(), 0644), 0);
  }
};

// rotate() removes the old prior, exchanges bundle.next with bundle, then renames bundle.next to
// bundle.prior. From bundle=A next=X the exchange gives bundle=X next=A and the rename gives
// bundle=X prior=A. If the rename fails the exchange is done a second time, which brings A back.
TEST(BundleMoves, RotateAndItsFailingSteps) {
  struct Case {
    const char* what;
    bool with_prior;
    std::map<std::string, std::vector<int>> plan;
    // The message with {S} for the state directory, whose name is new in each round; nullopt means
    // that the rotation succeeds.
    std::optional<std::string> failure;
    // Failures have a layout too. After a failed exchange the older prior is already gone, and
    // after a failed undo X stays in place and the message is that of the undo, not of the rename.
    std::string layout;
  };
  const std::string b = "/bundle", n = "/bundle.next", p = "/bundle.prior";
  std::vector<Case> cases = {
      {"a first activation", false, {}, std::nullopt, "bundle=X next=- prior=A"},
      {"an older prior goes", true, {}, std::nullopt, "bundle=X next=- prior=A"},
      {"the removal fails", true, {{"remove", {EACCES}}}, "remove {S}" + p + ": Permission denied (os error 13)",
       "bundle=A next=X prior=O"},
      {"the exchange fails", true, {{"exchange", {EXDEV}}},
       "swap {S}" + n + " and {S}" + b + ": Invalid cross-device link (os error 18)", "bundle=A next=X prior=-"},
      {"the rename fails and the exchange is undone", false, {{"rename", {EIO}}},
       "rename {S}" + n + " to {S}" + p + ": Input/output error (os error 5)", "bundle=A next=X prior=-"},
      {"the rename fails and so does the undoing", false, {{"rename", {EIO}}, {"exchange", {0, ENOSPC}}},
       "swap {S}" + n + " and {S}" + b + ": No space left on device (os error 28)", "bundle=X next=A prior=-"},
  };
  for (const Case& c : cases) {
    Bundles bundles;
    bundles.make("bundle", "A");
    bundles.make("bundle.next", "X");
    if (c.with_prior) bundles.make("bundle.prior", "O");
    Failing moves;
    // A copy, because next() eats the lists while the case itself is const.
    moves.plan = c.plan;
    std::optional<Failure> failure = succession::rotate(bundles.state, moves);
    // Checked before the message, and for failing cases as well: what lies on disk after a failure
    // is as much part of the contract as the error.
    EXPECT_EQ(bundles.layout(), c.layout) << c.what;
    if (c.failure) {
      std::string message = *c.failure;
      // Ends because the text put in does not contain "{S}" itself.
      for (std::size_t at; (at = message.find("{S}")) != std::string::npos;) message.replace(at, 3, bundles.state);
      ASSERT_TRUE(failure) << c.what;
      EXPECT_EQ(failure->message, message) << c.what;
    } else {
      // The streamed message is evaluated just when the expectation fails, that is when there is a
      // failure to dereference.
      EXPECT_FALSE(failure) << c.what << ": " << failure->message;
    }
  }
  // Without a bundle.next the exchange itself fails.
  Bundles bundles;
  bundles.make("bundle", "A");
  // Uses the default moves. There is no bundle.prior either, and its absence is not what gets
  // reported: the first failing step is the exchange.
  std::optional<Failure> failure = succession::rotate(bundles.state);
  ASSERT_TRUE(failure);
  EXPECT_EQ(*failure, (Failure{"swap " + bundles.state + n + " and " + bundles.state + b +
                                   ": No such file or directory (os error 2)",
                               FailureKind::not_found}));
  EXPECT_EQ(bundles.layout(), "bundle=A next=- prior=-");
}

// restore() exchanges bundle.prior with bundle, then renames bundle.prior to bundle.next. From
// bundle=X prior=A this gives bundle=A prior=X and then bundle=A next=X. Unlike rotate(), a
// failing rename is not undone: A is back in place and X stays under bundle.prior.
TEST(BundleMoves, RestoreAndItsFailingSteps) {
  struct Case {
    const char* what;
    std::map<std::string, std::vector<int>> plan;
    // Both are needed, since a failed restore may still have exchanged the bundles; the case with
    // the failing rename has both set.
    bool failed, exchanged;
    std::string layout;
  };
  std::vector<Case> cases = {
      {"restored", {}, false, true, "bundle=A next=X prior=-"},
      {"the exchange fails", {{"exchange", {EBUSY}}}, true, false, "bundle=X next=- prior=A"},
      {"the rename fails", {{"rename", {EIO}}}, true, true, "bundle=A next=- prior=X"},
  };
  for (const Case& c : cases) {
    Bundles bundles;
    bundles.make("bundle", "X");
    bundles.make("bundle.prior", "A");
    Failing moves;
    moves.plan = c.plan;
    // Starts as the opposite of what is expected, so a restore that never writes the flag fails
    // the check.
    bool exchanged = !c.exchanged;
    std::optional<Failure> failure = succession::restore(bundles.state, moves, &exchanged);
    EXPECT_EQ(failure.has_value(), c.failed) << c.what;
    EXPECT_EQ(exchanged, c.exchanged) << c.what;
    EXPECT_EQ(bundles.layout(), c.layout) << c.what;
  }
  Bundles bundles;
  bundles.make("bundle", "X");
  std::optional<Failure> failure = succession::restore(bundles.state);
  ASSERT_TRUE(failure);
  EXPECT_EQ(failure->kind, FailureKind::not_found);
  EXPECT_EQ(failure->message, "swap " + bundles.state + "/bundle.prior and " + bundles.state +
                                  "/bundle: No such file or directory (os error 2)");
  // A name with a NUL is refused with a message of its own and no errno, as it could not be passed
  // whole to the system call.
  EXPECT_EQ(*succession::swap(std::string("a\0", 2), "b"), (Failure{std::string("a\0", 2) + " carries a NUL", FailureKind::invalid}));
}

// Covers each level from the state directory through the bundle and its folder to the file. Write
// permission on a folder is enough to replace what lies in it, so checking the file alone would
// not do.
TEST(BundleMoves, OnlyTheHoldersUserMayChangeWhatItExecutes) {
  Bundles bundles;
  std::string next = bundles.state + "/bundle.next";
  ASSERT_EQ(::mkdir(next.c_str(), 0700), 0);
  ASSERT_EQ(::mkdir((next + "/bin").c_str(), 0755), 0);
  std::ofstream(next + "/bin/h") << "holder";
  ASSERT_EQ(::chmod((next + "/bin/h").c_str(), 0755), 0);
  // An empty optional means accepted. This baseline shows that the refusals below come from the
  // one mode changed in each round.
  EXPECT_FALSE(succession::trusted(bundles.state, "bundle.next", "bin/h"));
  struct Case {
    std::string path;
    mode_t mode;
  };
  // The modes alternate between the group's write bit (0770, 0775) and that of others (0702,
  // 0757). The owner keeps all rights, so the walk down to the file still works.
  for (const Case& c : {Case{bundles.state, 0770}, Case{next, 0702}, Case{next + "/bin", 0775}, Case{next + "/bin/h", 0757}}) {
    struct stat was;
    ASSERT_EQ(::stat(c.path.c_str(), &was), 0);
    ASSERT_EQ(::chmod(c.path.c_str(), c.mode), 0);
    std::optional<Failure> refused = succession::trusted(bundles.state, "bundle.next", "bin/h");
    ASSERT_TRUE(refused) << c.path;
    EXPECT_EQ(*refused, (Failure{c.path + " is writable by group or others", FailureKind::invalid}));
    // Puts the mode back so that the next round has a single offending path; the mask strips the
    // file type bits from st_mode.
    ASSERT_EQ(::chmod(c.path.c_str(), was.st_mode & 07777), 0);
  }
  // Giving a folder to another user takes root, so other users skip this check. The folder is back
  // at 0755 by now, which leaves the owner as the sole reason for refusal.
  if (::geteuid() == 0) {
    ASSERT_EQ(::chown((next + "/bin").c_str(), 1, 1), 0);
    EXPECT_EQ(*succession::trusted(bundles.state, "bundle.next", "bin/h"),
              (Failure{next + "/bin is not owned by the holder's user", FailureKind::invalid}));
  }
}

// The count is checked first, then the part, then the descriptors and the limit: with "x", "y",
// "z" and a part of \xff all wrong, the part is reported. A leading "+" is accepted, blanks and
// "-" are not, and descriptors run from 3 to 2147483647.
TEST(SuccessionCommandLine, ValuesAndTheirChecks) {
  const std::string expects =
      "the successor holder expects its claim, its table, the soft descriptor limit of children, its part and the state "
      "directory";
  struct Case {
    std::vector<std::string> args;
    // The command line carries claim, table, limit, part and state directory in that order, while
    // Inherited lists part and state directory first. Swapping two values here would go unnoticed
    // by the compiler.
    std::variant<succession::Inherited, std::string> expected;
  };
  using succession::Mode;
  std::vector<Case> cases = {
      {{"--successor", "3", "4", "256", "bin/h", "/s"}, succession::Inherited{"bin/h", "/s", 256, 3, 4, Mode::successor}},
      {{"--returned", "+3", "+9", "+0", "/abs/part", "/s\xff"},
       succession::Inherited{"/abs/part", "/s\xff", 0, 3, 9, Mode::returned}},
      {{"--verify", "2147483647", "3", "18446744073709551615", "h", ""},
       succession::Inherited{"h", "", 18446744073709551615u, 2147483647, 3, Mode::verify}},
      {{"--successor", "3", "4", "256", "h"}, expects},
      {{"--successor", "3", "4", "256", "h", "/s", "x"}, expects},
      {{"--successor", "x", "y", "z", "\xff", "/s"}, "the part of the holder is not UTF-8"},
      {{"--successor", "2", "4", "256", "h", "/s"}, "2 names no descriptor"},
      {{"--successor", "-3", "4", "256", "h", "/s"}, "-3 names no descriptor"},
      {{"--successor", "", "4", "256", "h", "/s"}, " names no descriptor"},
      {{"--successor", "3 ", "4", "256", "h", "/s"}, "3  names no descriptor"},
      {{"--successor", "+-3", "4", "256", "h", "/s"}, "+-3 names no descriptor"},
      {{"--successor", "2147483648", "4", "256", "h", "/s"}, "2147483648 names no descriptor"},
      {{"--successor", "3", "four", "256", "h", "/s"}, "four names no descriptor"},
      {{"--successor", "3", "4", "-1", "h", "/s"}, "the soft descriptor limit of children is not a number"},
      {{"--successor", "3", "4", "18446744073709551616", "h", "/s"}, "the soft descriptor limit of children is not a number"},
      {{"--successor", "3", "4", "", "h", "/s"}, "the soft descriptor limit of children is not a number"},
  };
  for (const Case& c : cases) {
    auto parsed = succession::inherited(c.args);
    if (const auto* expected = std::get_if<succession::Inherited>(&c.expected)) {
      ASSERT_TRUE(std::holds_alternative<succession::Inherited>(parsed)) << std::get<std::string>(parsed);
      const succession::Inherited& got = std::get<succession::Inherited>(parsed);
      // The state directory may hold any bytes, as in "/s\xff", and may even be empty; the part
      // must be UTF-8.
      EXPECT_EQ(got.part, expected->part);
      EXPECT_EQ(got.state_dir, expected->state_dir);
      EXPECT_EQ(got.children_limit, expected->children_limit);
      EXPECT_EQ(got.claim, expected->claim);
      EXPECT_EQ(got.table, expected->table);
      EXPECT_EQ(got.mode, expected->mode);
    } else {
      ASSERT_TRUE(std::holds_alternative<std::string>(parsed)) << c.args[1];
      EXPECT_EQ(std::get<std::string>(parsed), std::get<std::string>(c.expected));
    }
  }
  succession::Inherited inherited{"bin/h", "/s", 256, 3, 4, Mode::successor};
  // The result without its first element has the form that inherited() accepts, so the two must
  // change together.
  auto argv = inherited.argv("/s/bundle/bin/h", "--returned");
  EXPECT_EQ(std::get<std::vector<std::string>>(argv),
            (std::vector<std::string>{"/s/bundle/bin/h", "--returned", "3", "4", "256", "bin/h", "/s"}));
  EXPECT_EQ(inherited.images(), (std::vector<std::string>{"/s/bundle/bin/h", "/s/bundle.prior/bin/h"}));
  EXPECT_EQ(inherited.bundles(), (std::vector<std::string>{"/s/bundle", "/s/bundle.next", "/s/bundle.prior"}));
  // Four bytes with a NUL in the middle. argv() has to refuse it, since an exec argument ends at
  // its first NUL and the next holder would get "/s".
  inherited.state_dir = std::string("/s\0t", 4);
  EXPECT_EQ(std::get<Failure>(inherited.argv("/x", "--returned")),
            (Failure{std::string("/s\0t carries a NUL", 18), FailureKind::invalid}));
  // A holder that is no successor has nobody to go back to.
  inherited.mode = Mode::returned;
  EXPECT_EQ(inherited.retreat({5}, "the reason", false), "the reason");
}

// Descriptors of this process without close-on-exec, among NUMBERS.
std::vector<int> inheritable(const std::vector<int>& numbers) {
  std::vector<int> out;
  // A flag value of 0 means open and inheritable. A closed number gives -1 and is left out as
  // well, so an empty result does not prove that the descriptors are still open.
  for (int fd : numbers)
    if (::fcntl(fd, F_GETFD) == 0) out.push_back(fd);
  return out;
}

std::size_t open_descriptors() {
  std::size_t n = 0;
  // The iteration holds a descriptor of its own and counts it. That adds the same one to each
  // call, so two counts can be compared.
  for ([[maybe_unused]] const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) ++n;
  return n;
}

// replace() returns just when the exec failed, and must then undo what it changed for it:
// close-on-exec flags, signal mask, SIGPIPE handling and the table's file. The state directory is
// empty, so the exec finds no image and fails.
TEST(Replacement, AFailedReplacementLeavesTheHolderAsItWas) {
  Bundles bundles;
  int claim = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
  std::vector<int> carried = {::open("/dev/null", O_RDONLY | O_CLOEXEC), ::open("/dev/null", O_RDONLY | O_CLOEXEC)};
  // Sets up the state of a running holder, with SIGCHLD blocked and SIGPIPE ignored. Both differ
  // from the defaults, so a replace() that resets them and does not put them back is noticed.
  sigset_t blocked, was;
  sigemptyset(&blocked);
  sigaddset(&blocked, SIGCHLD);
  ::sigprocmask(SIG_BLOCK, &blocked, &was);
  void (*pipe_was)(int) = ::signal(SIGPIPE, SIG_IGN);
  // Counted after the claim and the carried descriptors are open, so the later count differs if
  // replace() leaves one behind or closes one of these.
  std::size_t before = open_descriptors();

  Failure failure = succession::replace(bundles.state, "bin/h", claim, 256, "table bytes", carried);
  EXPECT_EQ(failure, (Failure{"execve " + bundles.state + "/bundle/bin/h: No such file or directory (os error 2)",
                              FailureKind::not_found}));
  std::vector<int> all = carried;
  all.push_back(claim);
  // The descriptors have to be inheritable to pass through the exec; after the failure children
  // must not get them.
  EXPECT_TRUE(inheritable(all).empty());
  EXPECT_EQ(open_descriptors(), before);  // the table's file went
  EXPECT_TRUE(entries(bundles.state).empty());
  sigset_t now;
  ::sigprocmask(SIG_SETMASK, nullptr, &now);
  EXPECT_EQ(sigismember(&now, SIGCHLD), 1);
  struct sigaction pipe_now;
  ::sigaction(SIGPIPE, nullptr, &pipe_now);
  EXPECT_EQ(pipe_now.sa_handler, SIG_IGN);
  // The child changes that went unseen while the mask was empty are looked at again.
  sigset_t pending;
  ::sigpending(&pending);
  // No child has exited in this test, so the pending signal comes from replace() itself.
  EXPECT_EQ(sigismember(&pending, SIGCHLD), 1);
  timespec none{};
  // Takes the pending signal off before the old mask returns, so it does not reach the rest of the
  // program. The zero timeout makes it a poll that cannot hang.
  EXPECT_EQ(::sigtimedwait(&blocked, nullptr, &none), SIGCHLD);

  ::signal(SIGPIPE, pipe_was);
  ::sigprocmask(SIG_SETMASK, &was, nullptr);
  for (int fd : all) ::close(fd);
}

// A retreat restores the prior bundle and executes its holder; coming back at all means that this
// failed. The way for a restored layout is bundle=X prior=A, then bundle=A next=X, a failing exec,
// and forward again to bundle=X prior=A.
TEST(Retreat, TheWaysBackOfASuccessor) {
  struct Case {
    const char* what;
    bool with_prior;
    // True for a successor that is already running and can go on; false for one still starting up,
    // which tries the image under bundle.prior even when the exchange was not possible.
    bool can_stay;
    std::string result;  // with {S} for the state directory
    std::string layout;
    bool prior_writable = false;  // by others than the holder's user
  };
  const std::string reason = "the reason";
  std::vector<Case> cases = {
      // The bundles go back, the prior holder cannot be executed, they go forward again.
      {"restored", true, true, reason + "; the prior holder could not be started again: errno 2", "bundle=X next=- prior=A"},
      {"restored, start-up", true, false, reason + "; the prior holder could not be started again: errno 2",
       "bundle=X next=- prior=A"},
      // Nothing to exchange with: a running holder stays, a starting one tries bundle.prior.
      {"not restored, running", false, true,
       reason + "; the prior bundle could not be restored (swap {S}/bundle.prior and {S}/bundle: No such file or "
                "directory (os error 2))",
       "bundle=X next=- prior=-"},
      {"not restored, start-up", false, false, reason + "; the prior holder could not be started again: errno 2",
       "bundle=X next=- prior=-"},
      // A prior holder others may change is not executed, and nothing moves.
      {"untrusted", true, true, reason + "; {S}/bundle.prior/bin is writable by group or others", "bundle=X next=- prior=A",
       true},
      {"untrusted, start-up", true, false, reason + "; {S}/bundle.prior/bin is writable by group or others",
       "bundle=X next=- prior=A", true},
  };
  for (const Case& c : cases) {
    Bundles bundles;
    bundles.make("bundle", "X");
    if (c.with_prior) {
      // The bundle has a mark but no bin/h, which is why the exec in the restored cases ends with
      // errno 2.
      bundles.make("bundle.prior", "A");
      if (c.prior_writable) {
        bundles.holder("bundle.prior", "bin/h");
        // Write permission for group and others on the folder, while the file in it is 0644. The
        // refusal names the path under bundle.prior, so the check comes before the bundles are
        // moved.
        ASSERT_EQ(::chmod((bundles.state + "/bundle.prior/bin").c_str(), 0777), 0);
      }
    }
    int claim = ::open("/dev/null", O_RDONLY | O_CLOEXEC), table = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
    int carried = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
    // The mode matters: for one that is not a successor, retreat() gives the reason back
    // unchanged.
    succession::Inherited inherited{"bin/h", bundles.state, 256, claim, table, succession::Mode::successor};
    std::string result = inherited.retreat({static_cast<std::uint64_t>(carried)}, reason, c.can_stay);
    // The reverse of the {S} replacement in the rotation test: here the result is brought to the
    // form of the table.
    for (std::size_t at; (at = result.find(bundles.state)) != std::string::npos;) result.replace(at, bundles.state.size(), "{S}");
    EXPECT_EQ(result, c.result) << c.what;
    EXPECT_EQ(bundles.layout(), c.layout) << c.what;
    // The carried descriptor is kept from children again.
    EXPECT_EQ(::fcntl(carried, F_GETFD), FD_CLOEXEC) << c.what;
    for (int fd : {claim, table, carried}) ::close(fd);
  }
}

// The script stands for the next holder and writes down its arguments and its open descriptors.
// The test then compares both with what it passed, so a held descriptor handed over as itself, or
// one leaked in addition, shows up.
TEST(Verification, TheVerifierGetsDevNullForEveryHeldDescriptor) {
  Bundles bundles;
  std::string report = bundles.state + "/verifier";
  ASSERT_EQ(::mkdir((bundles.state + "/bundle.next").c_str(), 0700), 0);
  std::string script = bundles.state + "/bundle.next/h";
  // What the verifier's own image is handed, as find lists it (find's own
  // folders aside).
  std::ofstream(script) << "#!/bin/sh\necho \"$@\" > " << report
                        << "\nexec find /proc/self/fd/ -mindepth 1 -printf '%f %l\\n' >> " << report << "\n";
  ASSERT_EQ(::chmod(script.c_str(), 0755), 0);
  // A real file, not /dev/null as in the other tests; otherwise the listing could not show that
  // the verifier got a substitute. The pipe ends serve the same purpose.
  int claim = ::open((bundles.state + "/claim").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  int pipe_ends[2];
  ASSERT_EQ(::pipe2(pipe_ends, O_CLOEXEC), 0);
  auto spawned = succession::verify(bundles.state, "h", claim, 321, "the table", {pipe_ends[0], pipe_ends[1]});
  ASSERT_TRUE(std::holds_alternative<succession::Verifier>(spawned)) << std::get<Failure>(spawned).message;
  const succession::Verifier& verifier = std::get<succession::Verifier>(spawned);
  int status = -1;
  // Waiting for the exit also makes sure that the report is complete before it is read.
  ASSERT_EQ(::waitpid(verifier.pid, &status, 0), verifier.pid);
  // A script that exits 0 has not accepted anything.
  EXPECT_FALSE(verifier.accepted());
  std::vector<std::string> lines;
  std::ifstream in(report);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  ASSERT_FALSE(lines.empty());
  std::istringstream words(lines[0]);
  std::string word, table;
  // The table's number is chosen inside verify(), so it is taken from the third word of the
  // report; the comparison of the whole line then checks the other values.
  words >> word >> word >> table;
  EXPECT_EQ(lines[0], "--verify " + std::to_string(claim) + " " + table + " 321 h " + bundles.state);
  std::map<int, std::string> fds;
  for (std::size_t i = 1; i < lines.size(); ++i) {
    // A line looks like "5 /dev/null": the number up to the blank is the descriptor and the rest
    // is the target of its link. stoi stops at the blank.
    std::string target = lines[i].substr(lines[i].find(' ') + 1);
    if (target.rfind("/proc/", 0) != 0 && !std::filesystem::is_directory(target)) fds[std::stoi(lines[i])] = target;
  }
  std::map<int, std::string> expected = {{claim, "/dev/null"}, {pipe_ends[0], "/dev/null"}, {pipe_ends[1], "/dev/null"}};
  // The standard descriptors depend on how the test is run, so their targets are taken as found.
  // If one is missing, the "?" entry makes the maps differ.
  for (int fd : {0, 1, 2}) expected[fd] = fds.count(fd) ? fds[fd] : "?";
  int table_fd = std::stoi(table);
  ASSERT_EQ(fds.count(table_fd), 1u);
  EXPECT_EQ(fds[table_fd].rfind(bundles.state + "/#", 0), 0u) << fds[table_fd];  // an unnamed file there
  // With the table's file checked and taken out, the comparison is exact, and a further descriptor
  // of any number fails it.
  fds.erase(table_fd);
  EXPECT_EQ(fds, expected);
  // The table's file has left no name behind; the report was made by the script and the other two
  // names by the test.
  EXPECT_EQ(entries(bundles.state), (std::vector<std::string>{"bundle.next", "claim", "verifier"}));
  for (int fd : {claim, pipe_ends[0], pipe_ends[1]}) ::close(fd);
}

}  // namespace
