// Pinning the launch image, with a real holder stand-in (the image probe)
// started in fresh state directories.
#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <poll.h>
#include <spawn.h>
#include <sstream>
#include <string>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

#include "fifo.h"
#include "linux/image.h"
#include "posix/image.h"
#include "scratch.h"

// Passed to posix_spawn so that the probe runs with the test's own environment.
extern char** environ;

namespace {

namespace fs = std::filesystem;

// A file that cannot be opened gives an empty string and no failure, so callers compare the
// content with what they expect.
std::string read_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream bytes;
  bytes << in.rdbuf();
  return bytes.str();
}

// The mode given to open is reduced by the umask and ignored for a file that exists, so it is set
// again with fchmod. Under a umask of 022, a file asked for with 0720 would be created as 0700 and
// the test of group-writable copies would test nothing. A failed assertion leaves this helper, not
// the test that called it.
void write_file(const std::string& path, const std::string& bytes, mode_t mode) {
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, mode);
  ASSERT_GE(fd, 0) << path;
  ASSERT_EQ(::write(fd, bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
  ::fchmod(fd, mode);
  ::close(fd);
}

struct Pinning {
  std::map<std::string, std::string> facts;  // first word of a line -> the rest
  std::vector<std::string> diagnostics;       // "custorel: ..." lines
  // The raw status from waitpid, where 0 means an exit with code 0; -1 until the process has been
  // reaped.
  int status = -1;
};

// A started process with its standard input and output on pipes.
struct Process {
  pid_t pid = -1;
  int input = -1;
  int output = -1;
};

// Starts words[0] by its path, without a search in PATH. The caller has to pass the result to
// finish, which closes both pipe ends and reaps the child.
Process start(const std::vector<std::string>& words, const std::string& cwd = "") {
  int in[2], out[2];
  // Close-on-exec keeps the child from inheriting the parent's ends; the duplicates on 0 and 1 do
  // not carry the flag. Without it the child would hold the write end of its own input and would
  // not see that input end.
  EXPECT_EQ(::pipe2(in, O_CLOEXEC), 0);
  EXPECT_EQ(::pipe2(out, O_CLOEXEC), 0);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, in[0], 0);
  posix_spawn_file_actions_adddup2(&actions, out[1], 1);
  if (!cwd.empty()) posix_spawn_file_actions_addchdir_np(&actions, cwd.c_str());
  std::vector<char*> argv;
  // posix_spawn wants pointers to non-const characters. They point into the words, which outlive
  // the call.
  for (const std::string& word : words) argv.push_back(const_cast<char*>(word.c_str()));
  argv.push_back(nullptr);
  Process process;
  EXPECT_EQ(posix_spawn(&process.pid, argv[0], &actions, nullptr, argv.data(), environ), 0);
  posix_spawn_file_actions_destroy(&actions);
  ::close(in[0]);
  ::close(out[1]);
  process.input = in[1];
  process.output = out[0];
  return process;
}

// Reads lines until LAST_KEY was seen (or end of file).
Pinning read_facts(Process& process, const std::string& last_key) {
  Pinning run;
  // A read may end in the middle of a line, so the unfinished rest waits here for the next chunk.
  std::string pending;
  char chunk[4096];
  for (;;) {
    pollfd entry{process.output, POLLIN, 0};
    // The limit of 20 seconds applies to each wait, so a probe that hangs fails the test instead
    // of blocking it.
    if (::poll(&entry, 1, 20000) <= 0) {
      ADD_FAILURE() << "the probe did not answer";
      return run;
    }
    ssize_t n = ::read(process.output, chunk, sizeof chunk);
    // At end of file whatever was read is returned. A fact that is missing then shows up when the
    // caller looks it up with at, which throws.
    if (n <= 0) return run;
    pending.append(chunk, static_cast<std::size_t>(n));
    for (std::size_t end; (end = pending.find('\n')) != std::string::npos;) {
      std::string line = pending.substr(0, end);
      pending.erase(0, end + 1);
      // Diagnostics are kept apart from the facts, as all of them begin with the same word and
      // would overwrite each other in the map.
      if (line.rfind("custorel: ", 0) == 0) {
        run.diagnostics.push_back(line);
        continue;
      }
      std::size_t blank = line.find(' ');
      std::string key = line.substr(0, blank);
      // The line is cut at its first blank only, so a value may contain blanks itself.
      run.facts[key] = blank == std::string::npos ? "" : line.substr(blank + 1);
      // Returns without waiting for the end of file, which lets a probe started with hold be
      // examined while it is still running.
      if (key == last_key) return run;
    }
  }
}

// The input is closed before the wait because a probe in hold mode runs until its input ends; the
// other order would wait forever. Read the output first, as what is left in the pipe is lost.
int finish(Process& process) {
  ::close(process.input);
  ::close(process.output);
  int status = -1;
  EXPECT_EQ(::waitpid(process.pid, &status, 0), process.pid);
  return status;
}

// Runs the probe once from start to exit. Reading stops at the last fact the probe prints, which
// is launch when that was asked for and lease otherwise.
Pinning pin(const std::string& state, std::vector<std::string> extra = {}, std::string program = IMAGE_PROBE,
            const std::string& cwd = "") {
  std::vector<std::string> words{program, state};
  words.insert(words.end(), extra.begin(), extra.end());
  bool launch = false;
  for (const std::string& word : extra) launch = launch || word == "launch";
  Process process = start(words, cwd);
  Pinning run = read_facts(process, launch ? "launch" : "lease");
  run.status = finish(process);
  return run;
}

// Takes the reference hash from a separate program rather than from the code under test. The tool
// prints the hash, blanks and the path, so the text is cut at the first blank.
std::string sha256sum(const std::string& path) {
  Process process = start({"/usr/bin/sha256sum", path});
  std::string text;
  char chunk[256];
  ssize_t n;
  while ((n = ::read(process.output, chunk, sizeof chunk)) > 0) text.append(chunk, static_cast<std::size_t>(n));
  finish(process);
  return text.substr(0, text.find(' '));
}

// Sorted, because a directory is listed in no particular order and the tests compare whole lists.
std::vector<std::string> entries(const std::string& folder) {
  std::vector<std::string> names;
  for (const auto& entry : fs::directory_iterator(folder)) names.push_back(entry.path().filename());
  std::sort(names.begin(), names.end());
  return names;
}

// Looks at a link itself, not its target. If lstat fails the zeroed struct gives mode 0, which
// does not match the modes the tests expect.
mode_t mode_of(const std::string& path) {
  struct stat info{};
  ::lstat(path.c_str(), &info);
  return info.st_mode & 07777;
}

// Each test gets a fresh state directory and the expected place of the copy in it: the folder
// launch-images, and in it a file named by the SHA-256 of the probe. The folder itself is not
// created, so that a test can prepare it or leave it to the probe.
class LaunchImage : public ::testing::Test {
 protected:
  void SetUp() override {
    char path[] = "/tmp/launch-image-XXXXXX";
    ASSERT_NE(::mkdtemp(path), nullptr);
    state = path;
    folder = state + "/launch-images";
    hex = sha256sum(IMAGE_PROBE);
    // A missing or failing sha256sum would give an empty name, and the expected copy would then be
    // the folder itself.
    ASSERT_EQ(hex.size(), 64u);
    pinned = folder + "/" + hex;
  }
  // Also called in the middle of a test to start over, so it must cope with any state the
  // directory is in; errors are ignored. Modes are opened up first so that the entries can be
  // removed. Links are skipped because chmod follows them and would change a target outside the
  // directory.
  void TearDown() override {
    std::error_code ignored;
    for (const auto& entry : fs::recursive_directory_iterator(state, ignored))
      if (!entry.is_symlink()) ::chmod(entry.path().c_str(), 0700);
    fs::remove_all(state, ignored);
  }

  // Checks what the probe reported and then the file itself, hashed again from outside. The pin
  // must have been made in the fixture's own state directory, since the path is compared in full.
  void expect_pinned(const Pinning& run) {
    EXPECT_EQ(run.facts.at("id"), "sha256:" + hex);
    EXPECT_EQ(run.facts.at("path"), pinned);
    EXPECT_EQ(run.facts.at("name"), pinned);
    EXPECT_EQ(run.facts.at("lease"), "yes");
    EXPECT_EQ(sha256sum(pinned), hex);
    EXPECT_EQ(mode_of(pinned), 0700u);
  }

  // Expects exactly one diagnostic, then a launch through the running executable. The run must
  // have been started with launch, or the last lookup throws.
  void expect_fallback(const Pinning& run, const std::string& why, const std::string& source = IMAGE_PROBE) {
    ASSERT_EQ(run.diagnostics.size(), 1u);
    EXPECT_EQ(run.diagnostics[0], "custorel: launch image could not be pinned (" + why + "); using " + source);
    EXPECT_EQ(run.facts.at("id"), "none");
    EXPECT_EQ(run.facts.at("path"), "/proc/self/exe");
    EXPECT_EQ(run.facts.at("name"), source);
    EXPECT_EQ(run.facts.at("lease"), "no");
    // Launches still work, from the running image itself.
    EXPECT_EQ(run.facts.at("launch"), "launched");
  }

  std::string state, folder, hex, pinned;
};

TEST_F(LaunchImage, PinsOneCopyEqualToTheRunningExecutable) {
  Pinning run = pin(state, {"launch"});
  EXPECT_EQ(run.status, 0);
  // The message after the check is evaluated only when the check fails, so the first diagnostic is
  // read only when there is one.
  EXPECT_TRUE(run.diagnostics.empty()) << run.diagnostics[0];
  expect_pinned(run);
  EXPECT_EQ(mode_of(folder), 0700u);
  // The copy is the sole entry, so no pending file was left behind by the making of it.
  EXPECT_EQ(entries(folder), std::vector<std::string>{hex});
  EXPECT_EQ(run.facts.at("launch"), "launched");
}

TEST_F(LaunchImage, SecondStartReusesTheCopy) {
  Pinning first = pin(state);
  struct stat before{};
  ASSERT_EQ(::stat(pinned.c_str(), &before), 0);
  Pinning second = pin(state);
  EXPECT_TRUE(second.diagnostics.empty());
  expect_pinned(second);
  struct stat after{};
  ASSERT_EQ(::stat(pinned.c_str(), &after), 0);
  // The inode would change if a new copy were moved into place, and the change time would move on
  // a rewrite or a chmod of the old one. Both staying equal shows that the second start left the
  // file as it was.
  EXPECT_EQ(after.st_ino, before.st_ino);
  EXPECT_EQ(after.st_ctim.tv_sec, before.st_ctim.tv_sec);
  EXPECT_EQ(after.st_ctim.tv_nsec, before.st_ctim.tv_nsec);
  EXPECT_EQ(entries(folder), std::vector<std::string>{hex});
}

// A flock belongs to the open file, so opening the copy again here competes with the probe's
// lease. The exclusive lock fails and the shared one succeeds, so the lease is a shared lock:
// several holders can use one copy while a cleaner asking for exclusive use is turned away.
TEST_F(LaunchImage, LeaseIsSharedAndKeepsTheCopyFromCleaning) {
  Process holding = start({IMAGE_PROBE, state, "hold"});
  Pinning held = read_facts(holding, "lease");
  expect_pinned(held);
  int probe = ::open(pinned.c_str(), O_RDONLY | O_CLOEXEC);
  ASSERT_GE(probe, 0);
  EXPECT_EQ(::flock(probe, LOCK_EX | LOCK_NB), -1);
  EXPECT_EQ(errno, EWOULDBLOCK);
  EXPECT_EQ(::flock(probe, LOCK_SH | LOCK_NB), 0);
  ::close(probe);
  EXPECT_EQ(finish(holding), 0);
}

TEST_F(LaunchImage, UnusedImagesAndStalePendingFilesAreRemoved) {
  ASSERT_EQ(::mkdir(folder.c_str(), 0700), 0);
  std::string unused = folder + "/" + std::string(64, 'a');
  std::string leased = folder + "/" + std::string(64, 'b');
  write_file(unused, "an older holder", 0700);
  write_file(leased, "a holder still running", 0700);
  write_file(folder + "/pending-99999", "half a copy", 0700);
  // The test takes the place of another running holder: its shared lock is the one difference
  // between this image and the unused one, and it must last until the probe is done.
  int lease = ::open(leased.c_str(), O_RDONLY | O_CLOEXEC);
  ASSERT_EQ(::flock(lease, LOCK_SH | LOCK_NB), 0);

  Pinning run = pin(state);
  ::close(lease);
  EXPECT_TRUE(run.diagnostics.empty()) << run.diagnostics[0];
  expect_pinned(run);
  std::vector<std::string> expected{std::string(64, 'b'), hex};
  // The hash may sort before or after the row of b, depending on the probe's build.
  std::sort(expected.begin(), expected.end());
  EXPECT_EQ(entries(folder), expected);
}

// The file has the right name, owner and mode but the wrong bytes. Reuse therefore has to depend
// on the content, not on the name.
TEST_F(LaunchImage, CopyWithOtherContentIsReplaced) {
  ASSERT_EQ(::mkdir(folder.c_str(), 0700), 0);
  write_file(pinned, "not the holder", 0700);
  Pinning run = pin(state);
  EXPECT_TRUE(run.diagnostics.empty()) << run.diagnostics[0];
  expect_pinned(run);
  EXPECT_EQ(entries(folder), std::vector<std::string>{hex});
}

// Only the holder user's regular files can be images: anything else is removed
// without being opened, and what cannot be removed is named once but ends
// nothing.
TEST_F(LaunchImage, StrayEntriesAreRemovedWithoutEndingTheCleaning) {
  ASSERT_EQ(::mkdir(folder.c_str(), 0700), 0);
  std::string outside = state + "/outside";
  write_file(outside, "not an image", 0700);
  ASSERT_EQ(::symlink(outside.c_str(), (folder + "/to-a-file").c_str()), 0);
  ASSERT_EQ(::symlink((state + "/nowhere").c_str(), (folder + "/dangling").c_str()), 0);
  ASSERT_EQ(::mkdir((folder + "/empty").c_str(), 0700), 0);
  ASSERT_EQ(::mkdir((folder + "/full").c_str(), 0700), 0);
  write_file(folder + "/full/inside", "kept", 0700);
  ASSERT_EQ(::mkfifo((folder + "/fifo").c_str(), 0600), 0);
  // Ordinary unused images lie among the strays, so a cleaning that stopped at the first odd entry
  // would be likely to leave some of them.
  for (char digit : {'0', 'a', 'f'}) write_file(folder + "/" + std::string(64, digit), "an older holder", 0700);
  write_file(folder + "/pending-99999", "half a copy", 0700);
  // Giving a file to another user takes root, so this stray exists only when the tests run as
  // root.
  if (::geteuid() == 0) {
    write_file(folder + "/foreign", "another user's", 0700);
    ASSERT_EQ(::chown((folder + "/foreign").c_str(), 65534, 65534), 0);
  }

  Pinning run = pin(state);
  ASSERT_EQ(run.diagnostics.size(), 1u);
  // The one complaint is about the directory full, which cannot be removed while it has something
  // in it. The empty directory, the links and the FIFO go without a word.
  EXPECT_EQ(run.diagnostics[0], "custorel: unused launch images could not be cleaned: Directory not empty (os error 39)");
  expect_pinned(run);
  std::vector<std::string> expected{"full", hex};
  std::sort(expected.begin(), expected.end());
  EXPECT_EQ(entries(folder), expected);
  // The link was removed and the file it pointed to left alone.
  EXPECT_EQ(read_file(outside), "not an image");
  EXPECT_EQ(read_file(folder + "/full/inside"), "kept");

  // Once full is empty the next start can remove it, and the diagnostic is gone as well.
  ASSERT_EQ(::unlink((folder + "/full/inside").c_str()), 0);
  Pinning again = pin(state);
  EXPECT_TRUE(again.diagnostics.empty()) << again.diagnostics[0];
  expect_pinned(again);
  EXPECT_EQ(entries(folder), std::vector<std::string>{hex});
}

// The probe launches with / as working directory, so an image path that was still relative to the
// state's parent would not be found there.
TEST_F(LaunchImage, RelativeStateDirectoryGivesAnAbsoluteImage) {
  Pinning run = pin("relative", {"launch"}, IMAGE_PROBE, state);
  EXPECT_TRUE(run.diagnostics.empty()) << run.diagnostics[0];
  EXPECT_EQ(run.facts.at("path"), state + "/relative/launch-images/" + hex);
  EXPECT_EQ(run.facts.at("launch"), "launched");
}

// Two levels are missing above the image folder. The copy is checked by hand because expect_pinned
// looks in the fixture's own folder.
TEST_F(LaunchImage, MissingParentsAreCreated) {
  std::string deeper = state + "/a/b";
  Pinning run = pin(deeper);
  EXPECT_TRUE(run.diagnostics.empty()) << run.diagnostics[0];
  EXPECT_EQ(run.facts.at("id"), "sha256:" + hex);
  EXPECT_EQ(sha256sum(deeper + "/launch-images/" + hex), hex);
  EXPECT_EQ(mode_of(deeper + "/launch-images"), 0700u);
}

// Whoever may write the folder or a pinned copy would choose the code of every
// execution: such a folder or copy is never launched from.
TEST_F(LaunchImage, FolderOrCopyOthersMayWriteIsRefused) {
  struct Case {
    const char* what;
    // Run later, in the loop, after the state directory has been made anew.
    std::function<void()> prepare;
    std::string why;
  };
  bool root = ::geteuid() == 0;
  std::vector<Case> cases{
      {"folder writable by group", [&] {
         ::mkdir(folder.c_str(), 0700);
         ::chmod(folder.c_str(), 0770);
       },
       folder + " is writable by group or others"},
      {"folder writable by others", [&] {
         ::mkdir(folder.c_str(), 0700);
         ::chmod(folder.c_str(), 0702);
       },
       folder + " is writable by group or others"},
      {"copy writable by group",
       [&] {
         ::mkdir(folder.c_str(), 0700);
         write_file(pinned, read_file(IMAGE_PROBE), 0720);
       },
       pinned + " is writable by group or others"},
      {"folder of another user",
       [&] {
         if (root) {
           ::mkdir(folder.c_str(), 0700);
           ASSERT_EQ(::chown(folder.c_str(), 65534, 65534), 0);
         } else {
           // An ordinary user cannot give a directory away, so a link to / provides one that
           // belongs to root.
           ASSERT_EQ(::symlink("/", folder.c_str()), 0);  // owned by root, not by this user
         }
       },
       folder + " is not owned by the holder's user"},
  };
  if (root)
    cases.push_back({"copy of another user",
                     [&] {
                       ::mkdir(folder.c_str(), 0700);
                       write_file(pinned, read_file(IMAGE_PROBE), 0700);
                       ASSERT_EQ(::chown(pinned.c_str(), 65534, 65534), 0);
                     },
                     pinned + " is not owned by the holder's user"});
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // The directory is emptied and made again under the same path, because the expected messages
    // were built from that path before the loop began.
    TearDown();
    ASSERT_EQ(::mkdir(state.c_str(), 0700), 0);
    c.prepare();
    // Where the folder is a link to /, listing it would list the root directory, so the comparison
    // is left out for that case.
    std::vector<std::string> before = fs::is_symlink(folder) ? std::vector<std::string>{} : entries(folder);
    Pinning run = pin(state, {"launch"});
    EXPECT_EQ(run.status, 0);
    expect_fallback(run, c.why);
    if (!fs::is_symlink(folder)) {
      EXPECT_EQ(entries(folder), before);  // nothing cleaned or written there
    }
  }
}

// The probe is started from a copy, and another program is moved over that copy before the image
// is opened. The path then leads to different bytes than those running, and pinning them would
// launch the wrong program, so the result is the fallback with the copy's path as its name.
TEST_F(LaunchImage, ReplacedExecutableIsNotTheRunningImage) {
  std::string copy = state + "/holder";
  std::string other = state + "/other";
  write_file(copy, read_file(IMAGE_PROBE), 0700);
  write_file(other, read_file("/bin/true"), 0700);
  Pinning run = pin(state + "/state", {"replace", other, "launch"}, copy);
  expect_fallback(run, "the source is not the running image", copy);
  // No image was stored under the hash of the probe either.
  EXPECT_FALSE(fs::exists(state + "/state/launch-images/" + hex));
}

TEST(LaunchImageParts, VerifyTellsTheRunningImageFromOtherFiles) {
  auto own = linux_image::source();
  ASSERT_TRUE(own.ok()) << own.error().text;
  EXPECT_EQ(fs::path(own.value()), fs::canonical("/proc/self/exe"));
  std::string bytes = read_file(own.value());
  // An empty result means that the bytes match the running image; otherwise it holds the reason.
  EXPECT_EQ(linux_image::verify(bytes), std::nullopt);
  struct Case {
    const char* what;
    std::string bytes;
  };
  // The cases include a true beginning of the running file, its first 64 bytes, so matching as far
  // as the data goes is not enough.
  std::vector<Case> cases{
      {"another program", read_file("/bin/true")},
      {"nothing", ""},
      {"the header alone", bytes.substr(0, 64)},
      {"a script", "#!/bin/sh\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(linux_image::verify(c.bytes), std::optional<std::string>("the source is not the running image"));
  }
}

TEST(LaunchImageParts, DigestIsTheSha256OfTheWholeFile) {
  char path[] = "/tmp/launch-digest-XXXXXX";
  int fd = ::mkstemp(path);
  ASSERT_GE(fd, 0);
  // The three bytes abc are the standard SHA-256 test input, so the expected hash is a published
  // value.
  ASSERT_EQ(::write(fd, "abc", 3), 3);
  ::close(fd);
  auto digest = image::digest_of(path);
  ASSERT_TRUE(std::holds_alternative<std::string>(digest)) << std::get<Failure>(digest).message;
  EXPECT_EQ(std::get<std::string>(digest), "sha256:ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  ::unlink(path);
  // The file has just been unlinked, so the same path now gives the not_found failure with the
  // path in its message.
  auto missing = image::digest_of(path);
  ASSERT_TRUE(std::holds_alternative<Failure>(missing));
  EXPECT_EQ(std::get<Failure>(missing),
            (Failure{"read " + std::string(path) + ": No such file or directory (os error 2)", FailureKind::not_found}));
  // An errno of 0 would read as success, so it is reported as error 5 instead.
  EXPECT_EQ(image::failure(0), "Input/output error (os error 5)");
}

// A file far larger than any holder, hashed in pieces; its bytes cross the
// border between two pieces and end past it.
TEST(LaunchImageParts, DigestOfALargeSparseFile) {
  Scratch scratch;
  std::string path = scratch.path() + "/large";
  // The border is at 268435456 bytes. Seven bytes written from two before it put two in the first
  // piece and five in the second, for a file of 268435461 bytes. The rest is a hole that reads as
  // zeros and takes almost no disk space.
  const off_t border = off_t{256} << 20;
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(::pwrite(fd, "tail!!!", 7, border - 2), 7);
  ::close(fd);
  auto digest = image::digest_of(path);
  ASSERT_TRUE(std::holds_alternative<std::string>(digest)) << std::get<Failure>(digest).message;
  EXPECT_EQ(std::get<std::string>(digest), "sha256:d037886578228b000ca5cf8fdf78c01cdf775e5a9b97f9911923d7ef0d7f89bd");
}

// What is not a regular file is refused without being read: a FIFO without a
// writer would hold the holder in the open, a device may never end.
TEST(LaunchImageParts, DigestRefusesAnythingButARegularFile) {
  Scratch scratch;
  std::string fifo = scratch.path() + "/fifo", zero = scratch.path() + "/zero", folder = scratch.path() + "/folder";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  // The device is reached through a link, so the refusal has to depend on what the path leads to,
  // not on the link itself.
  ASSERT_EQ(::symlink("/dev/zero", zero.c_str()), 0);
  ASSERT_EQ(::mkdir(folder.c_str(), 0700), 0);
  for (const std::string& path : {fifo, zero, folder}) {
    SCOPED_TRACE(path);
    // The digest runs under a guard on the FIFO, meant to turn an open that waits for a writer
    // into a failure rather than a hung test.
    auto digest = without_waiting_on(fifo, [&] { return image::digest_of(path); });
    ASSERT_TRUE(std::holds_alternative<Failure>(digest)) << std::get<std::string>(digest);
    EXPECT_EQ(std::get<Failure>(digest), (Failure{"read " + path + ": not a regular file", FailureKind::invalid}));
  }
}

}  // namespace
