// custorel as a real program with a real logic (the test logic program).
#include <chrono>
#include <algorithm>
#include <csignal>
#include <cstring>
#include <cstdlib>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <functional>
#include <gtest/gtest.h>
#include <map>
#include <pty.h>
#include <spawn.h>
#include <sstream>
#include <string>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

#include "frames.h"
#include "scratch.h"
#include "wire.h"

// start filters this environment entry by entry, while verify passes it on whole.
extern char** environ;

namespace {

using frames::Frame;

// A frame as the test logic's "send" wants it.
std::string send(const std::string& frame) { return "send " + wire::hex(frame) + " "; }

// A file that does not exist reads as an empty string. The tests rely on this when they poll for a
// report that is not written yet, or expect no error output at all.
std::string read_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// A final newline adds no empty last line, and a last line still without its newline is returned
// as well, which matters when a report is read while the logic is running.
std::vector<std::string> lines(const std::string& text) {
  std::vector<std::string> out;
  std::stringstream s(text);
  std::string line;
  while (std::getline(s, line)) out.push_back(line);
  return out;
}

// What one finished run left behind, filled by finish. A process that a signal ended shows up
// above 128, so SIGKILL reads as 137 and cannot be mixed up with the status 1 that custorel
// returns when its logic is killed.
struct Result {
  int status = -1;       // exit status, or 128 + signal
  std::string error;     // what custorel wrote to descriptor 2
  std::vector<std::string> report;  // what the logic reported
};

// Gives each test its own scratch directory. start spawns custorel, finish waits for it and
// gathers the files it left, and run does both; a test that must act on a live holder calls the
// two apart.
class Custorel : public ::testing::Test {
 protected:
  // Just the state directory is created here. The report and the error file appear when something
  // is written to them, so a test can wait for the first report.
  void SetUp() override {
    state = dir + "/state";
    ASSERT_EQ(::mkdir(state.c_str(), 0700), 0);
    report = dir + "/report";
    error_file = dir + "/error";
  }

  // Starts custorel with ARGS (after any PREFIX such as prlimit) and returns its pid.
  pid_t start(const std::vector<std::string>& args, std::map<std::string, std::optional<std::string>> env = {},
              std::vector<std::string> prefix = {}, int error_fd = -1) {
    // The first word is what gets executed, looked up on PATH, so with {"setsid"} the command is
    // setsid followed by custorel and its arguments. The prefixes used here replace themselves by
    // custorel, which keeps the returned pid the holder's own.
    std::vector<std::string> argv = prefix;
    argv.push_back(CUSTOREL);
    argv.insert(argv.end(), args.begin(), args.end());
    std::vector<std::string> environment;
    // emplace leaves a TEST_CLAIM that the caller gave as it is.
    env.emplace("TEST_CLAIM", state + "/writer.lock");
    for (char** e = environ; *e; ++e) {
      std::string entry(*e);
      // An inherited variable is dropped when the test sets it itself. EXECUTION_OUTPUT_LIMIT is
      // dropped in any case, so that a limit around the test run cannot bound the output of a test
      // that wants none.
      std::string name = entry.substr(0, entry.find('='));
      if (env.count(name) == 0 && name != "EXECUTION_OUTPUT_LIMIT") environment.push_back(entry);
    }
    // A name without a value has already been filtered out above and is not added back, so nullopt
    // unsets a variable.
    for (const auto& [name, value] : env)
      if (value) environment.push_back(name + "=" + *value);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    if (error_fd >= 0) {
      posix_spawn_file_actions_adddup2(&actions, error_fd, 2);
    } else {
      // Opened for appending, so what an earlier run wrote stays in front. Tests that compare the
      // whole file in a loop unlink it before each run.
      posix_spawn_file_actions_addopen(&actions, 2, error_file.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
    }
    // These arrays point into the strings of argv and environment, which must not change or go
    // away before the spawn. Both end in a null pointer, as exec requires.
    std::vector<char*> a, e;
    for (auto& s : argv) a.push_back(s.data());
    a.push_back(nullptr);
    for (auto& s : environment) e.push_back(s.data());
    e.push_back(nullptr);
    pid_t pid = -1;
    EXPECT_EQ(::posix_spawnp(&pid, a[0], &actions, nullptr, a.data(), e.data()), 0);
    posix_spawn_file_actions_destroy(&actions);
    return pid;
  }

  // Waits by polling, so that a holder that hangs fails the test after SECONDS instead of blocking
  // the suite. The files are read once the process is gone, when its own output is complete.
  Result finish(pid_t pid, int seconds = 60) {
    Result result;
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
    int status = 0;
    while (::waitpid(pid, &status, WNOHANG) == 0) {
      // The group is killed first to take the logic along; the second kill reaches a process that
      // does not lead a group. The blocking waitpid then reaps it and fills status, so the result
      // reads 137 beside the recorded failure.
      if (std::chrono::steady_clock::now() > deadline) {
        ::kill(-pid, SIGKILL);
        ::kill(pid, SIGKILL);
        ::waitpid(pid, &status, 0);
        ADD_FAILURE() << "custorel did not end in time";
        break;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    result.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    result.error = read_file(error_file);
    result.report = lines(read_file(report));
    return result;
  }

  Result run(const std::vector<std::string>& args, std::map<std::string, std::optional<std::string>> env = {},
             std::vector<std::string> prefix = {}) {
    return finish(start(args, std::move(env), std::move(prefix)));
  }

  // custorel STATE test_logic REPORT SCRIPTS...
  std::vector<std::string> logic(std::vector<std::string> scripts) {
    // A test that expects the logic to be started again passes one script for each start.
    std::vector<std::string> args = {state, TEST_LOGIC, report};
    args.insert(args.end(), scripts.begin(), scripts.end());
    return args;
  }

  // Picks the report lines whose first word is WHAT and returns what follows the space: for
  // "reply", the line "reply 0a fds=0" gives "0a fds=0". The order of the report is kept, so an
  // index counts occurrences.
  std::vector<std::string> reported(const Result& r, const std::string& what) {
    std::vector<std::string> out;
    for (const std::string& line : r.report)
      if (line.rfind(what + " ", 0) == 0) out.push_back(line.substr(what.size() + 1));
    return out;
  }

  // custorel --verify on its own, with the claim at 5 and TABLE at 6.
  Result verify(const std::string& table) {
    std::string file = dir + "/table";
    // The temporary stream is closed at the end of this statement, so the table is on disk before
    // it is opened again below.
    std::ofstream(file, std::ios::binary) << table;
    // Above the numbers they go to, so that neither dup2 overwrites the other's source.
    auto high = [](int fd) {
      // Takes the lowest free number from 20 up. The copy closes on exec, while the duplicates
      // made at 5 and 6 stay open, so the verifier gets each file under its agreed number alone.
      int moved = ::fcntl(fd, F_DUPFD_CLOEXEC, 20);
      ::close(fd);
      return moved;
    };
    int claim = high(::open("/dev/null", O_RDONLY | O_CLOEXEC));
    // Opened for writing too, because the verifier adds its acceptance to the table's own file.
    int fd = high(::open(file.c_str(), O_RDWR | O_CLOEXEC));
    // The words "5" and "6" must match the dup2 targets below.
    std::vector<std::string> args = {CUSTOREL, "--verify", "5", "6", "256", "bin/custorel", state};
    std::vector<char*> argv;
    for (std::string& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, claim, 5);
    posix_spawn_file_actions_adddup2(&actions, fd, 6);
    // Unlike start, this truncates, so each call leaves just its own error text and the cases need
    // no unlink between them.
    posix_spawn_file_actions_addopen(&actions, 2, error_file.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    pid_t pid = -1;
    EXPECT_EQ(::posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), environ), 0);
    posix_spawn_file_actions_destroy(&actions);
    ::close(claim);
    ::close(fd);
    return finish(pid);
  }

  // Must stay declared before dir: members are initialised in the order of declaration, and dir is
  // taken from scratch.
  Scratch scratch;
  std::string dir = scratch.path();
  std::string state, report, error_file;
};

// Sends operation 6 with id 90, reads its reply and exits 0. After it custorel ends with 0 too,
// while a bare "exit 0" makes it end with 1. It ends a script, so no space follows.
const std::string vacate = send(Frame(6, 90).finish()) + "reply exit 0";
// Sends operation 7 with id 91. Once it was served, the end of this logic leads to the start of
// the next one instead of the holder's own end. The trailing space lets more words follow.
const std::string ready = send(Frame(7, 91).finish()) + "reply ";

TEST_F(Custorel, BadCommandLines) {
  struct Case {
    std::vector<std::string> args;
    std::string error;
  };
  // The byte FF can begin no UTF-8 character, so the message shows it as U+FFFD, whose UTF-8 form
  // is EF BF BD.
  std::vector<Case> cases = {
      {{}, "custorel: expected the state directory and the logic program with its arguments\n"},
      {{state}, "custorel: the logic program must be named by an absolute path\n"},
      {{state, "bin/logic"}, "custorel: the logic program must be named by an absolute path\n"},
      {{state, "/bin/true", "\xff"}, "custorel: \xEF\xBF\xBD is not UTF-8\n"},
      {{dir + "/missing", "/bin/true"}, "custorel: " + dir + "/missing is not a directory\n"},
      {{report, "/bin/true"}, "custorel: " + report + " is not a directory\n"},
  };
  // Makes the path of the last case exist as a regular file, which tells "not a directory" apart
  // from "missing".
  std::ofstream(report) << "a file";
  for (const Case& c : cases) {
    ::unlink(error_file.c_str());
    Result r = run(c.args);
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.error, c.error);
  }
}

TEST_F(Custorel, StartUpModesAndGround) {
  struct Case {
    std::string what;
    std::vector<std::string> args;
    std::map<std::string, std::optional<std::string>> env;
    std::vector<std::string> prefix;
    int status;
    std::string error;
  };
  // In the shell prefixes the word after the script becomes $0, here custorel, and the rest become
  // $@. exec makes the shell turn into custorel, so the closed descriptor is passed on and the
  // awaited pid stays right.
  std::vector<Case> cases = {
      // The trampoline never installs the diagnostic output: a bad limit goes unread.
      {"trampoline", {"--launch", "pipes", "10", "/bin/true"}, {{"EXECUTION_OUTPUT_LIMIT", "0"}}, {}, 1, ""},
      {"a longer first word", {"--launchx", "/bin/true"}, {}, {}, 1, "custorel: --launchx is not a directory\n"},
      // Already a session leader: no setsid, which would fail.
      {"session leader", logic({"exit 3"}), {}, {"setsid"}, 3, ""},
      // Descriptor 1 is taken by /dev/null before anything else is opened.
      {"descriptor 1 closed", logic({"chatter 80 exit 3"}), {}, {"/bin/sh", "-c", "exec \"$0\" \"$@\" >&-"}, 3, ""},
  };
  for (const Case& c : cases) {
    ::unlink(error_file.c_str());
    Result r = run(c.args, c.env, c.prefix);
    EXPECT_EQ(r.status, c.status) << c.what;
    EXPECT_EQ(r.error, c.error) << c.what;
  }
  // The claim file outlives the holders and stays empty: holding it leaves nothing in it.
  struct stat claim;
  ASSERT_EQ(::stat((state + "/writer.lock").c_str(), &claim), 0);
  EXPECT_EQ(claim.st_size, 0);
}

TEST_F(Custorel, SecondHolderOnTheSameStateDirectory) {
  // The sleep keeps the first holder alive, and its first report line proves that the logic runs
  // and hence that the claim is taken. Starting the second holder earlier would leave open which
  // of the two wins.
  pid_t first = start(logic({"pid sleep 60000"}));
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (read_file(report).empty() && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  // The second holder writes to a file of its own, so the comparison below cannot catch a line of
  // the first.
  std::string second_error = dir + "/second";
  int fd = ::open(second_error.c_str(), O_WRONLY | O_CREAT, 0600);
  pid_t second = start(logic({"exit 0"}), {}, {}, fd);
  ::close(fd);
  int status = 0;
  ::waitpid(second, &status, 0);
  EXPECT_EQ(WEXITSTATUS(status), 2);
  EXPECT_EQ(read_file(second_error), "custorel: another process holds the writer claim of " + state + "\n");
  // The holder leads its own session and group, the logic with it.
  ::kill(-first, SIGKILL);
  // Reaps the killed holder, so that it does not stay behind as a zombie.
  finish(first);
}

// Plants something other than a regular file where the claim belongs and expects a refusal that
// leaves it alone. Following the dangling link would create the target, and a blocking open of the
// fifo would hang until finish gives up.
TEST_F(Custorel, TheClaimIsARegularFileReachedWithoutALink) {
  std::string lock = state + "/writer.lock";
  std::string elsewhere = dir + "/elsewhere";
  struct Case {
    const char* what;
    std::function<void()> plant;
  };
  std::vector<Case> cases = {
      {"link to nothing", [&] { ASSERT_EQ(::symlink(elsewhere.c_str(), lock.c_str()), 0); }},
      {"link to a file", [&] {
         std::ofstream(elsewhere) << "someone's";
         ASSERT_EQ(::symlink(elsewhere.c_str(), lock.c_str()), 0);
       }},
      {"fifo", [&] { ASSERT_EQ(::mkfifo(lock.c_str(), 0600), 0); }},
      {"directory", [&] { ASSERT_EQ(::mkdir(lock.c_str(), 0700), 0); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ::unlink(error_file.c_str());
    ::unlink(elsewhere.c_str());
    c.plant();
    // True just for the link to a file. The check after the run then covers both directions: a
    // missing target was not created, and an existing one was neither removed nor, by the content
    // check, altered.
    bool existed = ::access(elsewhere.c_str(), F_OK) == 0;
    Result r = run(logic({"exit 3"}));
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.error, "custorel: " + lock + " is not a regular file\n");
    EXPECT_EQ(::access(elsewhere.c_str(), F_OK) == 0, existed);
    if (existed) {
      EXPECT_EQ(read_file(elsewhere), "someone's");
    }
    // Nothing was unpacked for launching, so the refusal came before that step.
    EXPECT_FALSE(std::filesystem::exists(state + "/launch-images"));
    // Removes a link itself and not its target, and the planted directory because it is still
    // empty. The next case needs the name free.
    std::filesystem::remove(lock);
  }
  ::unlink(error_file.c_str());
  // With the obstacle gone the same state directory works, so the refusals left nothing behind
  // that blocks a start.
  EXPECT_EQ(run(logic({"exit 3"})).status, 3);
}

TEST_F(Custorel, LogicExitStatusesBecomeTheHolders) {
  struct Case {
    std::string script;
    int status;
    std::string error;
  };
  // A logic that ends with 0 without vacating counts as a failure and gives 1, while other codes
  // pass through. Death by a signal gives 1 as well, not 128 plus the signal, and is named in a
  // message.
  std::vector<Case> cases = {
      {"exit 0", 1, ""},
      {"exit 1", 1, ""},
      {"exit 2", 2, ""},
      {"exit 3", 3, ""},
      {"exit 42", 42, ""},
      {"kill 9", 1, "custorel: the logic was ended by SIGKILL\n"},
      {"kill 15", 1, "custorel: the logic was ended by SIGTERM\n"},
      {"hello " + vacate, 0, ""},
  };
  for (const Case& c : cases) {
    ::unlink(error_file.c_str());
    ::unlink((report + ".runs").c_str());
    Result r = run(logic({c.script}));
    EXPECT_EQ(r.status, c.status) << c.script;
    EXPECT_EQ(r.error, c.error) << c.script;
  }
}

TEST_F(Custorel, LogicEnvironmentAndDescriptors) {
  for (bool bounded : {false, true}) {
    ::unlink(report.c_str());
    ::unlink((report + ".runs").c_str());
    // A wrong value is planted on purpose: the holder must replace it, not add a second entry,
    // since a reader could find either. Hence the count of exactly one and the value 3.
    std::map<std::string, std::optional<std::string>> env = {{"CUSTOREL_FD", "9"}};
    if (bounded) env["EXECUTION_OUTPUT_LIMIT"] = "100000";
    Result r = run(logic({"env fds exit 3"}), env);
    EXPECT_EQ(r.status, 3);
    std::vector<std::string> entries = reported(r, "env");
    ASSERT_FALSE(entries.empty());
    EXPECT_EQ(entries.back(), "CUSTOREL_FD=3");
    EXPECT_EQ(std::count_if(entries.begin(), entries.end(), [](auto& e) { return e.rfind("CUSTOREL_FD=", 0) == 0; }), 1);
    EXPECT_EQ(std::count_if(entries.begin(), entries.end(), [](auto& e) { return e.rfind("EXECUTION_OUTPUT_LIMIT=", 0) == 0; }), 0);
    // Exactly these four are open in the logic; the claim, the output file or a socket of the
    // holder leaking through would add a number.
    EXPECT_EQ(reported(r, "fds"), std::vector<std::string>{"0 1 2 3"}) << bounded;
  }
}

// The order counts, because the greeting is compared byte for byte.
const std::vector<std::string> capabilities = {"named-signals",        "pipe-graceful-stop",       "pace-raise",
                                               "terminal-foreground",  "terminal-survives-holder", "pipe-survives-holder",
                                               "holder-replaces-itself"};

TEST_F(Custorel, HelloByteForByteAndTheGenerationOfTheNextLogic) {
  // The first logic gets ready, records generation 7 and fails with status 1. The second must then
  // be greeted with that generation, where the first was told of none.
  std::string first = "hello pid " + ready + send(Frame(12, 5).u64(7).finish()) + "reply exit 1";
  std::string second = "hello " + vacate;
  // Sets a soft limit of 256 and a hard one of 4096. The greeting is expected to carry 4096, so
  // the hard limit is what it reports.
  Result r = run(logic({first, second}), {}, {"prlimit", "--nofile=256:4096"});
  EXPECT_EQ(r.status, 0) << r.error;
  std::vector<std::string> pids = reported(r, "pid");
  ASSERT_EQ(pids.size(), 1u);
  // A pid line holds two numbers, and the one after the space is the holder's, which the greeting
  // has to name.
  std::uint32_t holder = static_cast<std::uint32_t>(std::stoul(pids[0].substr(pids[0].find(' ') + 1)));
  std::vector<std::string> hellos = reported(r, "hello");
  ASSERT_EQ(hellos.size(), 2u);
  // substr(4) drops the four-byte length in front of the frame, which the logic does not report.
  // The greeting brings one descriptor along, the claim.
  EXPECT_EQ(hellos[0], wire::hex(frames::hello(holder, 0, 4096, capabilities, std::nullopt).substr(4)) + " fds=1 claim=yes");
  EXPECT_EQ(hellos[1], wire::hex(frames::hello(holder, 0, 4096, capabilities, 7).substr(4)) + " fds=1 claim=yes");
  // Reply 0 answers the ready request, so the answer to request 5 is at index 1.
  EXPECT_EQ(reported(r, "reply")[1], wire::hex(frames::done(5).substr(4)) + " fds=0");
  EXPECT_EQ(r.error, "");
}

TEST_F(Custorel, MalformedFramesAreRefusedWhileTheChannelStays) {
  struct Case {
    std::string frame;
    std::uint32_t id;
    std::string message;
  };
  // The first frame announces two bytes and so ends within its id; the refusal carries id 0
  // instead. Operations 0 and 15 lie just outside the served numbers, 2^53 is the first generation
  // too large, and C3 opens a two-byte character that never ends.
  std::vector<Case> cases = {
      {std::string("\x02\0\0\0\x06\x01", 6), 0, "the frame ends inside a field"},
      {Frame(0, 3).finish(), 3, "operation 0 is not one the holder serves"},
      {Frame(15, 4).finish(), 4, "operation 15 is not one the holder serves"},
      {Frame(7, 5).u8(1).finish(), 5, "the frame carries bytes past its fields"},
      {Frame(12, 6).u64(std::uint64_t{1} << 53).finish(), 6, "the generation exceeds the wire integer"},
      {Frame(13, 7).bytes("a/../b").texts({"/l"}).finish(), 7, "a/../b does not name a part inside a bundle"},
      {Frame(8, 8).bytes("k").u8(1).bytes("\xC3").finish(), 8, "a string is not UTF-8"},
      {Frame(2, 9).bytes("k").u8(1).u8(4).finish(), 9, "stop step 4 is not an action"},
      {Frame(3, 10).u32(1000).finish(), 10, "the frame ends inside a field"},
  };
  // All the frames go over one channel, each waiting for its reply, so a refusal that closed the
  // channel would cost the later replies.
  std::string script = "hello ";
  for (const Case& c : cases) script += send(c.frame) + "reply ";
  Result r = run(logic({script + vacate}));
  EXPECT_EQ(r.status, 0);
  std::vector<std::string> replies = reported(r, "reply");
  // One more than the cases: the last is the reply to vacate, which shows that a good request is
  // still served after all the bad ones.
  ASSERT_EQ(replies.size(), cases.size() + 1);
  for (std::size_t i = 0; i < cases.size(); ++i)
    EXPECT_EQ(replies[i], wire::hex(frames::refused(cases[i].id, FailureKind::invalid, cases[i].message).substr(4)) + " fds=0")
        << cases[i].message;
}

TEST_F(Custorel, BundleRequestsWithoutANextBundle) {
  // Request 2 asks for a part though no bundle.next exists, and request 3 asks to activate though
  // nothing was prepared. Both are refused and the logic can still vacate.
  std::string script = "hello " + send(Frame(13, 2).bytes("holder").texts({"/l"}).finish()) + "reply " +
                       send(Frame(14, 3).finish()) + "reply " + vacate;
  Result r = run(logic({script}));
  EXPECT_EQ(r.status, 0);
  std::vector<std::string> replies = reported(r, "reply");
  ASSERT_EQ(replies.size(), 3u);
  EXPECT_EQ(replies[0], wire::hex(frames::refused(2, FailureKind::not_found, "read " + state +
                                                  "/bundle.next/holder: No such file or directory (os error 2)")
                                      .substr(4)) +
                            " fds=0");
  EXPECT_EQ(replies[1], wire::hex(frames::refused(3, FailureKind::invalid, "no bundle was prepared to be activated").substr(4)) + " fds=0");
}

TEST_F(Custorel, AVerifyingStartJudgesTheTableAlone) {
  // The explicit lengths here and in the table below keep the zero bytes, at which a plain C
  // string would end. Below, "\0" and "1:2" are separate literals because "\01" would be read as a
  // single octal escape.
  const std::string golden("\x00\x01\x00\x00\x00\x02\x00\x00\x00\x2f\x61\x00\x00\x00\x00\x00\x00\x00\x00\x00", 20);
  const std::string refused = "custorel: the table of the standing holder cannot be taken over: ";
  struct Case {
    std::string table;
    int status;
    std::string error;
  };
  // A record whose stdout is descriptor 9, which is not open in the verifier.
  std::string named = golden.substr(0, 12) + std::string("\x01\0\0\0", 4) + std::string("\x01\0\0\0k", 5) +
                      std::string("\x64\0\0\0\0\0\0\0", 8) + std::string("\x64\0\0\0\x64\0\0\0", 8) +
                      std::string("\x03\0\0\0" "1:2", 7) + std::string("\0\x02\x01\x09\0\0\0\0\0\0\0\0\0\0\0\0", 16) +
                      std::string(4, '\0');
  // The good table is cut by one byte and then grown by one, so both the missing and the surplus
  // byte must be noticed.
  std::vector<Case> cases = {
      {golden, 0, ""},
      {golden.substr(0, 19), 3, refused + "the table ends inside a field\n"},
      {golden + "x", 3, refused + "the table carries bytes past its fields\n"},
      {named, 3, refused + "descriptor 9 is not open: errno 9\n"},
  };
  for (const Case& c : cases) {
    Result r = verify(c.table);
    EXPECT_EQ(r.status, c.status) << c.error;
    EXPECT_EQ(r.error, c.error);
    // An accepted table is followed by the acceptance in its own file.
    std::ifstream in(dir + "/table", std::ios::binary);
    // A verifier that accepts 20 bytes leaves 28, the table and the word "accepted"; one that
    // refuses must leave the table as it was.
    std::string after((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    EXPECT_EQ(after, c.status == 0 ? c.table + "accepted" : c.table) << c.error;
  }
  // Nothing of the state directory was touched: no launch image, no claim.
  EXPECT_NE(::access((state + "/launch-images").c_str(), F_OK), 0);
  EXPECT_NE(::access((state + "/writer.lock").c_str(), F_OK), 0);
  // A malformed succession command line ends before anything else.
  ::unlink(error_file.c_str());
  // Goes through run, which opens neither 5 nor 6, so the message about 2 shows that the words are
  // judged before the descriptors are used.
  Result r = run({"--verify", "2", "6", "256", "bin/custorel", state});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.error, "custorel: 2 names no descriptor\n");
}

TEST_F(Custorel, ImpossibleFrameLengthsEndTheLogic) {
  // The two edges: an empty frame, and 4194305, one byte more than 4 MiB.
  for (std::uint32_t n : {0u, 4194305u}) {
    ::unlink(error_file.c_str());
    ::unlink((report + ".runs").c_str());
    // Just the four length bytes are sent and no body, so the holder must refuse on the length
    // alone. The sleep after it outlasts the wait in finish, so an end in time is the holder's
    // doing.
    std::string prefix(4, '\0');
    std::memcpy(prefix.data(), &n, 4);
    Result r = run(logic({"hello " + send(prefix) + "sleep 60000"}));
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.error, "custorel: the logic sent a frame of " + std::to_string(n) +
                           " bytes; the logic is ended so that the next one starts on a clean channel\n"
                           "custorel: the logic was ended by SIGKILL\n");
  }
}

TEST_F(Custorel, AFloodingLogicIsEndedWhileTheHolderStaysSmall) {
  // Four processes with 64 MiB each offer 256 MiB in all, far more than the bounds checked below.
  constexpr std::size_t processes = 4;
  constexpr std::size_t mib = 64;
  // Ready first, so that the holder starts the next logic once this one is gone.
  pid_t pid = start(logic({"hello " + ready + "flood " + std::to_string(processes) + " " + std::to_string(mib) +
                               " sleep 60000",
                           "hello pid sleep 60000"}));
  // Reads the report while the logic is still writing it, by wrapping the current lines in a
  // Result that was never finished.
  auto reported_now = [&](const std::string& what) { return reported(Result{-1, "", lines(read_file(report))}, what); };
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(120);
  while ((reported_now("flooded").size() < processes || reported_now("pid").empty()) &&
         std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  // Has to be read before the kill, since a dead process no longer shows its memory figures.
  std::string status = read_file("/proc/" + std::to_string(pid) + "/status");
  ::kill(-pid, SIGKILL);
  Result r = finish(pid);
  ASSERT_EQ(reported(r, "pid").size(), 1u) << "the next logic did not start";
  std::size_t peak = status.find("VmHWM:");
  ASSERT_NE(peak, std::string::npos);
  // Skips the six characters of "VmHWM:"; stoul passes over the blanks and stops at the unit,
  // which is KiB.
  std::size_t peak_kib = std::stoul(status.substr(peak + 6));
  EXPECT_LT(peak_kib, 64u * 1024) << "the holder's resident peak in KiB";
  // The channel went after its first read: the flood was stopped at what the
  // socket could hold, far from its end.
  std::vector<std::string> flooded = reported(r, "flooded");
  ASSERT_EQ(flooded.size(), processes);
  std::size_t taken = 0;
  for (const std::string& bytes : flooded) taken += std::stoul(bytes);
  // 16 MiB for all four together, a sixteenth of what they tried to write.
  EXPECT_LT(taken, 16u << 20) << "of " << processes * (mib << 20) << " bytes";
  EXPECT_EQ(r.error,
            "custorel: the logic sent a frame of 4294967295 bytes; the logic is ended so that the next one starts on a "
            "clean channel\ncustorel: the logic was ended by SIGKILL\n");
}

TEST_F(Custorel, ThreeRequestsThenAHalfCloseThenTheDepartureTimer) {
  // All three requests travel in one piece, so the holder has to split them. The first sets
  // generation 7, the second repeats it and is accepted again, and the third names 8 and is
  // refused as stale.
  std::string three = Frame(12, 1).u64(7).finish() + Frame(12, 2).u64(7).finish() + Frame(12, 3).u64(8).finish();
  auto began = std::chrono::steady_clock::now();
  // shut ends the sending side before any reply is read, so requests already sent must still be
  // answered. The long sleep then leaves the end to the holder's timer.
  Result r = run(logic({"hello " + send(three) + "shut reply reply reply sleep 60000"}));
  // A little less than the 10000 ms of the message, to allow for differences between the clocks.
  EXPECT_GE(std::chrono::steady_clock::now() - began, std::chrono::milliseconds(9900));
  EXPECT_EQ(r.status, 1);
  std::vector<std::string> replies = reported(r, "reply");
  ASSERT_EQ(replies.size(), 3u);
  EXPECT_EQ(replies[0], wire::hex(frames::done(1).substr(4)) + " fds=0");
  EXPECT_EQ(replies[1], wire::hex(frames::done(2).substr(4)) + " fds=0");
  EXPECT_EQ(replies[2], wire::hex(frames::refused(3, FailureKind::stale, "the holder already holds another generation").substr(4)) + " fds=0");
  EXPECT_EQ(r.error,
            "custorel: the logic closed its channel and did not exit within 10000 ms; it is ended\n"
            "custorel: the logic was ended by SIGKILL\n");
}

TEST_F(Custorel, ALogicThatCrashesAfterReadyIsRestarted) {
  // Being ready before the crash is what earns the restart. The second script vacates, so the
  // status is 0 although the first logic died.
  Result r = run(logic({"hello " + ready + "pid kill 6", "hello pid " + vacate}));
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(reported(r, "hello").size(), 2u);
  std::vector<std::string> pids = reported(r, "pid");
  ASSERT_EQ(pids.size(), 2u);
  EXPECT_NE(pids[0], pids[1]);
  EXPECT_EQ(r.error, "custorel: the logic was ended by SIGABRT\n");
}

TEST_F(Custorel, BadOutputLimits) {
  // The value must be a whole positive number: blanks on either side, a lone sign and an exponent
  // are refused, as is 2^64, one more than 64 bits hold. The empty string shows that a variable
  // set to nothing does not count as unset.
  for (const char* value : {"0", "-5", "+", "", "12 ", " 12", "18446744073709551616", "1e3"}) {
    ::unlink(error_file.c_str());
    Result r = run(logic({"exit 0"}), {{"EXECUTION_OUTPUT_LIMIT", value}});
    EXPECT_EQ(r.status, 1) << value;
    EXPECT_EQ(r.error, "custorel: EXECUTION_OUTPUT_LIMIT must name a positive byte limit\n") << value;
  }
  ::unlink(error_file.c_str());
  // A plus sign in front of digits is accepted.
  EXPECT_EQ(run(logic({"exit 3"}), {{"EXECUTION_OUTPUT_LIMIT", "+100"}}).status, 3);
}

TEST_F(Custorel, AChattyLogicKeepsOnlyTheNewestBytes) {
  // Old content larger than the limit, none of which may survive.
  std::ofstream(error_file) << std::string(5000, 'o');
  Result r = run(logic({"chatter 20000 exit 3"}), {{"EXECUTION_OUTPUT_LIMIT", "1000"}});
  EXPECT_EQ(r.status, 3);
  std::string tail;
  // 20000 bytes are 2500 lines of eight bytes, and the newest 1000 bytes are the last 125 of them,
  // numbers 2375 to 2499.
  for (int n = 2500 - 125; n < 2500; ++n) {
    char line[16];
    std::snprintf(line, sizeof line, "%07d\n", n);
    tail += line;
  }
  EXPECT_EQ(r.error, tail);

  // The holder's own lines go to the same bounded file.
  Result killed = run(logic({"kill 9"}), {{"EXECUTION_OUTPUT_LIMIT", "1000"}});
  EXPECT_EQ(killed.status, 1);
  // The added line is 41 bytes long, so the oldest 41 bytes must go to keep the file at 1000.
  EXPECT_EQ(killed.error, (tail + "custorel: the logic was ended by SIGKILL\n").substr(41));
}

TEST_F(Custorel, OutputSafety) {
  // The lock file is never followed through a symbolic link.
  ASSERT_EQ(::symlink((dir + "/elsewhere").c_str(), (error_file + ".writing").c_str()), 0);
  Result r = run(logic({"exit 3"}), {{"EXECUTION_OUTPUT_LIMIT", "1000"}});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.error, "custorel: the diagnostic writer could not be held: Too many levels of symbolic links (os error 40)\n");
  // Opening through the link would have created its target.
  EXPECT_NE(::access((dir + "/elsewhere").c_str(), F_OK), 0);

  // With descriptor 0 closed, the logic's input is still /dev/null, never the
  // diagnostic output that was opened before it.
  ::unlink((error_file + ".writing").c_str());
  ::unlink(error_file.c_str());
  // The channel is non-blocking: the greeting is waited for until it is there.
  r = run({state, "/bin/sh", "-c", "until head -c 1 <&3 >/dev/null 2>&1; do :; done; readlink /proc/self/fd/0; exit 3"},
          {{"EXECUTION_OUTPUT_LIMIT", "1000"}},
          {"/bin/sh", "-c", "exec \"$0\" \"$@\" <&-"});
  EXPECT_EQ(r.status, 3);
  // What readlink prints on the logic's standard output lands in the bounded file, so this one
  // line proves both where descriptor 0 leads and that nothing else was written.
  EXPECT_EQ(r.error, "/dev/null\n");

  // A terminal is not a file that can be kept bounded.
  int master, slave;
  // The slave end becomes descriptor 2 of custorel, and the test reads the message from the master
  // end.
  ASSERT_EQ(::openpty(&master, &slave, nullptr, nullptr, nullptr), 0);
  pid_t pid = start(logic({"exit 3"}), {{"EXECUTION_OUTPUT_LIMIT", "1000"}}, {}, slave);
  ::close(slave);
  // Waited for directly, since finish would look for the message in error_file, where it did not
  // go.
  int status = 0;
  ::waitpid(pid, &status, 0);
  EXPECT_EQ(WEXITSTATUS(status), 1);
  char text[256] = {};
  ssize_t n = ::read(master, text, sizeof text - 1);
  ::close(master);
  ASSERT_GT(n, 0);
  // The terminal turns the newline into a carriage return and a newline on its way out.
  EXPECT_EQ(std::string(text, n), "custorel: the diagnostic output is not a regular file\r\n");
}

}  // namespace
