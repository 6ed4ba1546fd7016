// Hand-over between real holders: bundles in a state directory, a second build
// of custorel as the next bundle's holder, executions that must stay held and
// answering through every switch, and the ways back.
#include <atomic>
#include <dirent.h>
#include <filesystem>

#include "executions.h"

namespace {

using namespace executions;

std::vector<std::string> nul_separated(const std::string& text) {
  std::vector<std::string> out;
  std::size_t at = 0;
  while (at < text.size()) {
    std::size_t end = text.find('\0', at);
    if (end == std::string::npos) end = text.size();
    out.push_back(text.substr(at, end - at));
    at = end + 1;
  }
  return out;
}

std::string exe_of(pid_t pid) {
  char path[4096];
  ssize_t n = ::readlink(("/proc/" + std::to_string(pid) + "/exe").c_str(), path, sizeof path);
  return n > 0 ? std::string(path, static_cast<std::size_t>(n)) : std::string();
}

// The descriptors a process holds but its timers: the holder makes one per
// timer when it is first armed, and whether a logic's crash arms the
// departure timer depends on which of its two events is read first.
std::size_t descriptors_of(pid_t pid) {
  std::size_t count = 0;
  std::string root = "/proc/" + std::to_string(pid) + "/fd";
  if (DIR* d = ::opendir(root.c_str())) {
    while (dirent* e = ::readdir(d)) {
      if (e->d_name[0] == '.') continue;
      char target[256];
      ssize_t n = ::readlink((root + "/" + e->d_name).c_str(), target, sizeof target);
      if (n > 0 && std::string(target, static_cast<std::size_t>(n)) == "anon_inode:[timerfd]") continue;
      ++count;
    }
    ::closedir(d);
  }
  return count;
}

// Starts second holders on the same state directory, one after the other,
// until stopped; each must find the claim held.
class SecondHolders {
 public:
  explicit SecondHolders(std::string state) : state_(std::move(state)), thread_([this] { loop(); }) {}
  ~SecondHolders() { stop(); }

  // The exit statuses of all that ended.
  std::vector<int> stop() {
    if (thread_.joinable()) {
      done_ = true;
      thread_.join();
    }
    return statuses_;
  }

 private:
  void loop() {
    std::vector<std::string> args = {CUSTOREL, state_, "/bin/true"};
    std::vector<char*> argv;
    for (std::string& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
    while (!done_) {
      pid_t pid;
      if (::posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), environ) != 0) break;
      int status = 0;
      ::waitpid(pid, &status, 0);
      statuses_.push_back(WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status));
    }
    posix_spawn_file_actions_destroy(&actions);
  }

  std::string state_;
  std::atomic<bool> done_{false};
  std::vector<int> statuses_;
  std::thread thread_;
};

class HandOver : public Executions {
 protected:
  void SetUp() override {
    Executions::SetUp();
    put("bundle", CUSTOREL);
    program = state + "/bundle/bin/custorel";
    // A hand-over closes what the holder inherited loose; counts start without.
    only_standard = true;
  }

  void TearDown() override {
    // A holder that died leaves its logic behind in its process group.
    if (group > 0) ::kill(-group, SIGKILL);
    Executions::TearDown();
  }

  // The bundle NAME with BINARY as its holder at bin/custorel.
  void put(const std::string& name, const std::string& binary) {
    std::string root = state + "/" + name;
    ASSERT_EQ(::mkdir(root.c_str(), 0700), 0) << root;
    ASSERT_EQ(::mkdir((root + "/bin").c_str(), 0755), 0);
    std::filesystem::copy_file(binary, root + "/bin/custorel");
    ASSERT_EQ(::chmod((root + "/bin/custorel").c_str(), 0755), 0);
  }

  // Which build stands in each bundle directory.
  std::string layout() {
    static const std::map<std::string, std::string> builds = {
        {read_file(CUSTOREL), "custorel"}, {read_file(VARIANT), "variant"}, {read_file(CRASHING), "crashing"}};
    auto which = [&](const char* name) -> std::string {
      std::string holder_file = state + "/" + name + "/bin/custorel";
      if (::access(holder_file.c_str(), F_OK) != 0) return ::access((state + "/" + name).c_str(), F_OK) == 0 ? "?" : "-";
      auto found = builds.find(read_file(holder_file));
      return found == builds.end() ? "?" : found->second;
    };
    return "bundle=" + which("bundle") + " next=" + which("bundle.next") + " prior=" + which("bundle.prior");
  }

  std::vector<std::string> tables_left() {
    std::vector<std::string> left;
    for (const auto& entry : std::filesystem::directory_iterator(state))
      if (entry.path().filename().string().rfind(".holder-table-", 0) == 0) left.push_back(entry.path());
    return left;
  }

  std::vector<std::string> next_logic() const { return {TEST_LOGIC, dir + "/next-report", bridge()}; }

  // holder.entry of bundle.next: its holder at bin/custorel, and LINES.
  void entry(const std::vector<std::string>& lines) {
    std::ofstream out(state + "/bundle.next/holder.entry");
    out << "holder bin/custorel\n";
    for (const std::string& line : lines) out << line << "\n";
  }

  // The fields of the holder's /proc stat of PID after its name.
  std::vector<std::string> stat_of(pid_t pid) {
    std::string text = read_file("/proc/" + std::to_string(pid) + "/stat");
    std::vector<std::string> fields;
    std::size_t name_end = text.rfind(')');
    if (name_end == std::string::npos) return fields;
    std::istringstream after(text.substr(name_end + 1));
    for (std::string field; after >> field;) fields.push_back(field);
    return fields;
  }

  wire::Reply prepare(const std::vector<std::string>& argv, const std::string& part = "bin/custorel") {
    return ask(Frame(13, ++id).bytes(part).texts(argv).finish());
  }
  wire::Reply activate() { return ask(Frame(14, ++id).finish()); }
  void ready() { EXPECT_EQ(ask(Frame(7, ++id).finish()).kind(), frames::done_kind); }

  // Starts the holder, attaches to its logic and launches through it a pipe
  // cat "c" with an input pipe and a terminal cat "t".
  void hold_two() {
    start();
    group = holder;
    attach();
    ASSERT_EQ(launch({"c", "/bin/cat", {"cat"}, {}, false, 0, 0, 2}).kind(), frames::launched_kind);
    Launch terminal{"t", "/bin/cat", {"cat"}};
    terminal.terminal = true;
    ASSERT_EQ(launch(terminal).kind(), frames::launched_kind);
  }

  // The held frames of a greeting by key.
  static std::map<std::string, wire::Reply> held(const std::vector<wire::Reply>& greeting) {
    std::map<std::string, wire::Reply> by_key;
    for (std::size_t i = 1; i < greeting.size(); ++i) by_key[entry_of(greeting[i]).key] = greeting[i];
    return by_key;
  }

  // The pipe cat echoes through the descriptors of its held frame, and the
  // terminal cat answers on its terminal handle.
  void both_answer(const std::map<std::string, wire::Reply>& by_key, const std::string& word) {
    ASSERT_EQ(by_key.count("c"), 1u);
    ASSERT_EQ(by_key.count("t"), 1u);
    const wire::Reply& c = by_key.at("c");
    ASSERT_EQ(c.fds.size(), 3u);
    std::string line = word + "\n";
    ASSERT_EQ(::write(c.fds[2], line.data(), line.size()), static_cast<ssize_t>(line.size()));
    EXPECT_EQ(read_some(c.fds[0], line.size()), line);
    const wire::Reply& t = by_key.at("t");
    ASSERT_EQ(t.fds.size(), 1u);
    ASSERT_EQ(::write(t.fds[0], line.data(), line.size()), static_cast<ssize_t>(line.size()));
    // The terminal's echo, then cat's own line.
    std::string answer = read_some(t.fds[0], 2 * (word.size() + 2));
    EXPECT_EQ(answer, word + "\r\n" + word + "\r\n");
  }

  std::vector<std::string> cmdline() { return nul_separated(read_file("/proc/" + std::to_string(holder) + "/cmdline")); }

  // Prepares the next bundle (its holder verified first) and activates it; the
  // logic then exits with STATUS and the activation happens at the next start.
  void hand_over(const std::vector<std::string>& argv, unsigned char status) {
    wire::Reply prepared = prepare(argv);
    ASSERT_EQ(prepared.kind(), frames::done_kind) << prepared.refused_message();
    ASSERT_EQ(activate().kind(), frames::done_kind);
    end_logic(status);
  }

  pid_t group = -1;
};

TEST_F(HandOver, ToAnotherBuildKeepsEveryExecutionAndTheClaim) {
  hold_two();
  ready();
  put("bundle.next", VARIANT);
  pid_t pid = holder;
  SecondHolders second(state);
  hand_over(next_logic(), 75);
  std::vector<wire::Reply> greeting = attach();
  std::vector<int> statuses = second.stop();

  // The same process, now the next bundle's holder, started as its successor.
  EXPECT_EQ(greeting[0].u32(5), static_cast<std::uint32_t>(pid));
  ASSERT_EQ(greeting[0].fds.size(), 1u);
  EXPECT_EQ(exe_of(pid), std::filesystem::canonical(state + "/bundle/bin/custorel").string());
  EXPECT_EQ(read_file(exe_of(pid)), read_file(VARIANT));
  std::vector<std::string> argv = cmdline();
  ASSERT_EQ(argv.size(), 7u);
  EXPECT_EQ(argv[1], "--successor");
  EXPECT_EQ(argv[5], "bin/custorel");
  EXPECT_EQ(argv[6], state);
  // Its logic is the prepared bundle's.
  EXPECT_EQ(read_file(dir + "/next-report.runs"), "1");
  both_answer(held(greeting), "after the hand-over");
  EXPECT_EQ(layout(), "bundle=variant next=- prior=custorel");
  EXPECT_TRUE(tables_left().empty());
  ASSERT_FALSE(statuses.empty());
  EXPECT_EQ(std::count(statuses.begin(), statuses.end(), 2), static_cast<long>(statuses.size()));
  // The table's descriptor went with the seal; the claim is kept from children again.
  vacate();
  EXPECT_EQ(finish(), 0);
  EXPECT_EQ(errors(), "");
}

TEST_F(HandOver, TheSameImageSwitchesTheLogicAndRollsBackALogicThatNeverComesUp) {
  hold_two();
  ready();
  put("bundle.next", CUSTOREL);
  // The new logic never reports ready: every run of it exits 1 at once.
  std::vector<std::string> failing = {TEST_LOGIC, dir + "/next-report", "pid exit 1"};
  hand_over(failing, 0);
  // The switch was made: the new command line ran.
  EXPECT_TRUE(eventually([&] { return read_file(dir + "/next-report").rfind("pid ", 0) == 0; }));
  EXPECT_EQ(layout(), "bundle=custorel next=- prior=custorel");
  // After six quick failures of the new logic the old command line comes back.
  std::vector<wire::Reply> greeting = attach();
  both_answer(held(greeting), "after the rollback");
  EXPECT_EQ(layout(), "bundle=custorel next=custorel prior=-");
  std::string lines = errors();
  EXPECT_NE(lines.find("custorel: the logic of the activated bundle never came up; the prior bundle stands again\n"),
            std::string::npos)
      << lines;
  EXPECT_EQ(read_file(dir + "/next-report.runs"), "7");
  // Turned back from: the same bundle is not prepared again.
  wire::Reply again = prepare(failing);
  EXPECT_EQ(again.refused_kind(), 7);
  EXPECT_EQ(again.refused_message(),
            "the holder turned back from this bundle: its logic never came up or its holder did not take over");
  vacate();
  EXPECT_EQ(finish(), 0);
}

TEST_F(HandOver, ASuccessorWhoseLogicCannotStartReturnsToThePriorHolder) {
  hold_two();
  put("bundle.next", VARIANT);
  std::vector<std::string> missing = {"/nonexistent/logic"};
  hand_over(missing, 0);
  std::vector<wire::Reply> greeting = attach();
  std::vector<std::string> argv = cmdline();
  ASSERT_EQ(argv.size(), 7u);
  EXPECT_EQ(argv[0], state + "/bundle/bin/custorel");
  EXPECT_EQ(argv[1], "--returned");
  EXPECT_EQ(read_file(exe_of(holder)), read_file(CUSTOREL));
  both_answer(held(greeting), "back again");
  EXPECT_EQ(layout(), "bundle=custorel next=variant prior=-");
  EXPECT_TRUE(tables_left().empty());
  const std::string cannot = "posix_spawn: No such file or directory (os error 2)";
  EXPECT_EQ(errors(), "custorel: the logic would not start: " + cannot +
                          "\ncustorel: the successor cannot take over (the logic of the activated bundle would not start: " +
                          cannot + "); the prior holder returns\n");
  // The returned holder turned back from that bundle.
  EXPECT_EQ(prepare(missing).refused_kind(), 7);
  vacate();
  EXPECT_EQ(finish(), 0);
}

TEST_F(HandOver, ABundleOthersMayChangeIsNeitherVerifiedNorExecuted) {
  hold_two();
  put("bundle.next", VARIANT);
  std::string holder_file = state + "/bundle.next/bin/custorel";
  ASSERT_EQ(::chmod(holder_file.c_str(), 0775), 0);
  wire::Reply refused = prepare(next_logic());
  EXPECT_EQ(refused.refused_kind(), 7);
  EXPECT_EQ(refused.refused_message(), holder_file + " is writable by group or others");
  ASSERT_EQ(::chmod(holder_file.c_str(), 0755), 0);
  ASSERT_EQ(prepare(next_logic()).kind(), frames::done_kind);
  ASSERT_EQ(activate().kind(), frames::done_kind);
  // Changed after its verification: the activation leaves it where it is.
  ASSERT_EQ(::chmod((state + "/bundle.next/bin").c_str(), 0757), 0);
  end_logic(0);
  std::vector<wire::Reply> greeting = attach();
  both_answer(held(greeting), "still the standing holder");
  EXPECT_EQ(cmdline().size(), 5u);
  EXPECT_EQ(layout(), "bundle=custorel next=variant prior=-");
  EXPECT_EQ(errors(), "custorel: the next bundle stays inactive: " + state + "/bundle.next/bin is writable by group or others\n");
  vacate();
  EXPECT_EQ(finish(), 0);
}

TEST_F(HandOver, FifosInTheNextBundleAreRefusedNotWaitedOn) {
  hold_two();
  std::string next = state + "/bundle.next";
  ASSERT_EQ(::mkdir(next.c_str(), 0700), 0);
  ASSERT_EQ(::mkdir((next + "/bin").c_str(), 0755), 0);
  ASSERT_EQ(::mkfifo((next + "/bin/custorel").c_str(), 0755), 0);
  ASSERT_EQ(::mkfifo((next + "/holder.entry").c_str(), 0600), 0);
  // A FIFO for the next holder: the preparation is refused at once.
  wire::Reply refused = prepare(next_logic());
  EXPECT_EQ(refused.refused_kind(), 7);
  EXPECT_EQ(refused.refused_message(), "read " + next + "/bin/custorel: not a regular file");
  // A FIFO for the entry when the logic asks for the next bundle: the logic
  // starts again from the standing bundle.
  end_logic(75);
  std::vector<wire::Reply> greeting = attach();
  both_answer(held(greeting), "still the standing bundle");
  EXPECT_EQ(errors(), "custorel: the entry of the next bundle cannot be read: read " + next +
                          "/holder.entry: not a regular file\n");
  vacate();
  EXPECT_EQ(finish(), 0);
}

TEST_F(HandOver, ASuccessorWithoutItsDiagnosticOutputReturnsAndThePriorHolderGoesOn) {
  environment = {"EXECUTION_OUTPUT_LIMIT=100000"};
  hold_two();
  put("bundle.next", VARIANT);
  ASSERT_EQ(prepare(next_logic()).kind(), frames::done_kind);
  ASSERT_EQ(activate().kind(), frames::done_kind);
  // The file behind descriptor 2 loses its name: no holder can name it again.
  ASSERT_EQ(::unlink((dir + "/error").c_str()), 0);
  end_logic(0);
  std::vector<wire::Reply> greeting = attach();
  std::vector<std::string> argv = cmdline();
  ASSERT_EQ(argv.size(), 7u);
  EXPECT_EQ(argv[1], "--returned");
  both_answer(held(greeting), "without diagnostic output");
  EXPECT_EQ(layout(), "bundle=custorel next=variant prior=-");
  const std::string unnamed = "the diagnostic output file could not be named: No such file or directory (os error 2)";
  EXPECT_EQ(read_file("/proc/" + std::to_string(holder) + "/fd/2"),
            "custorel: the successor cannot take over (" + unnamed + "); the prior holder returns\ncustorel: " + unnamed +
                "; this holder goes on without it\n");
  vacate();
  EXPECT_EQ(finish(), 0);
}

// A holder file that is no working holder: one cut short, or another program
// altogether. The logic's status 75 asks for its bundle; its verifier does not
// accept the table, so nothing is executed in place of the standing holder.
class NoHolder : public HandOver, public ::testing::WithParamInterface<const char*> {};

TEST_P(NoHolder, IsNotFollowedOnStatus75) {
  const std::string how = GetParam();
  hold_two();
  ready();
  put("bundle.next", VARIANT);
  std::string holder_file = state + "/bundle.next/bin/custorel";
  if (how == "truncated") {
    ASSERT_EQ(::truncate(holder_file.c_str(), 8192), 0);  // its headers, and no code
  } else {
    ASSERT_EQ(::unlink(holder_file.c_str()), 0);
    ASSERT_EQ(::symlink("/bin/true", holder_file.c_str()), 0);
  }
  std::vector<std::string> arguments;
  for (const std::string& argument : next_logic()) arguments.push_back("text " + argument);
  entry(arguments);
  end_logic(75);
  // The standing holder goes on with its own logic.
  std::vector<wire::Reply> greeting = attach();
  EXPECT_EQ(greeting[0].u32(5), static_cast<std::uint32_t>(holder));
  EXPECT_EQ(cmdline().size(), 5u);
  both_answer(held(greeting), "still the standing holder");
  EXPECT_EQ(layout(), "bundle=custorel next=? prior=-");
  EXPECT_EQ(read_file(dir + "/next-report.runs"), "");
  std::vector<std::string> said = lines(errors());
  ASSERT_EQ(said.size(), 1u) << errors();
  EXPECT_EQ(said[0].rfind("custorel: the next bundle stays inactive: ", 0), 0u) << said[0];
  // Turned back: a second status 75 does not try it again.
  end_logic(75);
  attach();
  EXPECT_EQ(lines(errors()).size(), 1u) << errors();
  vacate();
  EXPECT_EQ(finish(), 0);
}

INSTANTIATE_TEST_SUITE_P(Builds, NoHolder, ::testing::Values("truncated", "another-program"));

TEST_F(HandOver, ABundleOthersMayChangeIsNotTakenInOnTheSameImage) {
  hold_two();
  ready();
  put("bundle.next", CUSTOREL);
  std::string evil = state + "/bundle.next/evil.sh";
  std::ofstream(evil) << "#!/bin/sh\ntouch " << dir << "/evil-ran\n";
  ASSERT_EQ(::chmod(evil.c_str(), 0755), 0);
  entry({"bundle evil.sh"});
  ASSERT_EQ(::chmod((state + "/bundle.next").c_str(), 0777), 0);
  end_logic(75);
  std::vector<wire::Reply> greeting = attach();
  both_answer(held(greeting), "the standing logic");
  EXPECT_NE(::access((dir + "/evil-ran").c_str(), F_OK), 0);
  EXPECT_EQ(layout(), "bundle=custorel next=custorel prior=-");
  EXPECT_EQ(errors(), "custorel: the next bundle stays inactive: " + state + "/bundle.next is writable by group or others\n");
  // Prepared by request, the same.
  wire::Reply refused = prepare({"/bin/sh"});
  EXPECT_EQ(refused.refused_kind(), 7);
  EXPECT_EQ(refused.refused_message(), state + "/bundle.next is writable by group or others");
  vacate();
  EXPECT_EQ(finish(), 0);
}

TEST_F(HandOver, ASuccessorWhosePriorHolderOthersMayChangeStays) {
  hold_two();
  put("bundle.next", VARIANT);
  // Writable by others once it is bundle.prior: neither the rescue nor the retreat executes it.
  ASSERT_EQ(::chmod((state + "/bundle/bin").c_str(), 0757), 0);
  hand_over({"/nonexistent/logic"}, 0);
  const std::string cannot = "posix_spawn: No such file or directory (os error 2)";
  const std::string untrusted = state + "/bundle.prior/bin is writable by group or others";
  EXPECT_TRUE(eventually([&] {
    return errors().find("; this holder stays") != std::string::npos;
  })) << errors();
  std::vector<std::string> said = lines(errors());
  ASSERT_GE(said.size(), 3u) << errors();
  EXPECT_EQ(said[0], "custorel: the successor has no way back if it crashes: " + untrusted);
  EXPECT_EQ(said[1], "custorel: the logic would not start: " + cannot);
  EXPECT_EQ(said[2], "custorel: the logic of the activated bundle would not start: " + cannot + "; " + untrusted +
                         "; this holder stays");
  // The successor holds on, and nothing moved.
  std::vector<std::string> argv = cmdline();
  ASSERT_EQ(argv.size(), 7u);
  EXPECT_EQ(argv[1], "--successor");
  EXPECT_EQ(read_file(exe_of(holder)), read_file(VARIANT));
  EXPECT_EQ(layout(), "bundle=variant next=- prior=custorel");
}

TEST_F(HandOver, ACrashingSuccessorWhosePriorHolderOthersMayChangeIsTheCrashItIs) {
  environment = {"CUSTOREL_TEST_CRASH=segv"};
  hold_two();
  put("bundle.next", CRASHING);
  ASSERT_EQ(::chmod((state + "/bundle/bin").c_str(), 0757), 0);
  hand_over(next_logic(), 0);
  // Ended by the fault (a sanitizer's report ends it with status 1 instead).
  EXPECT_NE(finish(), 0);
  std::vector<std::string> said = lines(errors());
  ASSERT_FALSE(said.empty());
  EXPECT_EQ(said[0], "custorel: the successor has no way back if it crashes: " + state +
                         "/bundle.prior/bin is writable by group or others");
  EXPECT_EQ(errors().find("the prior holder returns"), std::string::npos) << errors();
  EXPECT_EQ(layout(), "bundle=crashing next=- prior=custorel");
}

TEST_F(HandOver, ARollbackWhoseActivatedBundleCannotGoBackStillRunsThePriorLogic) {
  hold_two();
  ready();
  put("bundle.next", CUSTOREL);
  std::vector<std::string> failing = {TEST_LOGIC, dir + "/next-report", "exit 1"};
  hand_over(failing, 0);
  EXPECT_TRUE(eventually([&] { return read_file(dir + "/next-report.runs") != ""; }));
  // The host puts a newer bundle.next while the new logic keeps failing: the
  // way back cannot move the failed bundle there.
  put("bundle.next", VARIANT);
  std::vector<wire::Reply> greeting = attach();
  both_answer(held(greeting), "after the rollback");
  EXPECT_EQ(layout(), "bundle=custorel next=variant prior=custorel");
  std::string said = errors();
  EXPECT_NE(said.find("custorel: the logic of the activated bundle never came up; the prior bundle stands again, and "
                      "the activated one stays in bundle.prior: rename " +
                      state + "/bundle.prior to " + state + "/bundle.next: Directory not empty (os error 39)\n"),
            std::string::npos)
      << said;
  vacate();
  EXPECT_EQ(finish(), 0);
}

class Rescue : public HandOver, public ::testing::WithParamInterface<const char*> {};

TEST_P(Rescue, ASuccessorThatCrashesBeforeItsLogicStartsReturnsToThePriorHolder) {
  const std::string how = GetParam();
  const std::string rescued = "custorel: the successor crashed before its logic started; the prior holder returns\n";
  environment = {"CUSTOREL_TEST_CRASH=" + how};
  bool fault = how == "fault";
  if (fault) environment.push_back("EXECUTION_OUTPUT_LIMIT=100000");
  hold_two();
  put("bundle.next", CRASHING);
  hand_over(next_logic(), 0);
  std::vector<wire::Reply> greeting = attach();
  std::vector<std::string> argv = cmdline();
  ASSERT_EQ(argv.size(), 7u);
  EXPECT_EQ(argv[0], state + "/bundle/bin/custorel");
  EXPECT_EQ(argv[1], "--returned");
  EXPECT_EQ(read_file(exe_of(holder)), read_file(CUSTOREL));
  both_answer(held(greeting), "rescued from " + how);
  EXPECT_EQ(layout(), "bundle=custorel next=crashing prior=-");
  EXPECT_TRUE(tables_left().empty());
  // An internal fault is described first, by the hook the rescue wraps.
  EXPECT_EQ(errors(), fault ? "custorel: internal fault: the test fault\n" + rescued : rescued);
  vacate();
  EXPECT_EQ(finish(), 0);
}

INSTANTIATE_TEST_SUITE_P(Crashes, Rescue, ::testing::Values("segv", "abort", "overflow", "fault"));

TEST_F(HandOver, ALogicThatACrashingSuccessorSpawnedIsReapedByThePriorHolder) {
  environment = {"CUSTOREL_TEST_CRASH=spawned"};
  hold_two();
  put("bundle.next", CRASHING);
  // The successor's logic outlives the successor: it exits only once its channel is gone.
  hand_over({TEST_LOGIC, dir + "/next-report", "pid exit 0"}, 0);
  std::vector<wire::Reply> greeting = attach();
  EXPECT_EQ(cmdline().at(1), "--returned");
  both_answer(held(greeting), "rescued");
  ASSERT_TRUE(eventually([&] { return read_file(dir + "/next-report").rfind("pid ", 0) == 0; }));
  pid_t orphan = std::stoi(read_file(dir + "/next-report").substr(4));
  // Once it exits, the returned holder reaps it: no zombie of it stays behind.
  EXPECT_TRUE(eventually([&] {
    std::vector<std::string> fields = stat_of(orphan);
    return fields.size() < 2 || fields[1] != std::to_string(holder);
  })) << "state " << stat_of(orphan).at(0);
  vacate();
  EXPECT_EQ(finish(), 0);
}

TEST_F(HandOver, ARescueThatCannotExchangeTheBundlesReturnsFromThePriorOne) {
  environment = {"CUSTOREL_TEST_CRASH=unswappable"};
  hold_two();
  put("bundle.next", CRASHING);
  hand_over(next_logic(), 0);
  std::vector<wire::Reply> greeting = attach();
  std::vector<std::string> argv = cmdline();
  ASSERT_EQ(argv.size(), 7u);
  EXPECT_EQ(argv[0], state + "/bundle.prior/bin/custorel");
  EXPECT_EQ(argv[1], "--returned");
  both_answer(held(greeting), "from the prior bundle");
  // Nothing moved: the prior bundle is where the activation left it.
  EXPECT_EQ(layout(), "bundle=- next=- prior=custorel");
  EXPECT_EQ(read_file(state + "/bundle.elsewhere/bin/custorel"), read_file(CRASHING));
  vacate();
  EXPECT_EQ(finish(), 0);
}

TEST_F(HandOver, ACrashAfterTheSealIsTheCrashItIs) {
  environment = {"CUSTOREL_TEST_CRASH=after-seal"};
  hold_two();
  put("bundle.next", CRASHING);
  hand_over(next_logic(), 0);
  EXPECT_EQ(finish(), 128 + SIGSEGV);
  EXPECT_EQ(errors(), "");
  EXPECT_EQ(layout(), "bundle=crashing next=- prior=custorel");
}

TEST_F(HandOver, UnderLoadNothingIsLost) {
  constexpr int pipes = 100, terminals = 100, rounds = 20;
  start();
  attach();
  std::map<std::string, std::uint32_t> leaders;
  for (int i = 0; i < pipes + terminals; ++i) {
    Launch request{"e" + std::to_string(1000 + i), "/bin/cat", {"cat"}, {}, i >= pipes, 24, 80, 2};
    wire::Reply r = launch(request);
    ASSERT_EQ(r.kind(), frames::launched_kind) << r.refused_message();
    leaders[request.key] = entry_of(r).leader;
  }
  // Only the holder's own copies are wanted from here on.
  auto release = [&] {
    for (int fd : std::exchange(kept, {})) ::close(fd);
  };
  release();
  ready();
  std::size_t before = descriptors_of(holder);
  put("bundle.next", VARIANT);
  std::vector<wire::Reply> greeting;
  for (int round = 0; round < rounds; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    if (round % 2 == 0) {
      // The bundle that stood before is the other build.
      if (round > 0) {
        ASSERT_EQ(::rename((state + "/bundle.prior").c_str(), (state + "/bundle.next").c_str()), 0);
      }
      hand_over(next_logic(), 0);
    } else {
      end_logic(128 + SIGKILL);
    }
    greeting = attach();
    ASSERT_EQ(greeting.size(), 1u + pipes + terminals);
    std::map<std::string, std::uint32_t> seen;
    std::size_t descriptors = 0;
    for (std::size_t i = 1; i < greeting.size(); ++i) {
      Entry e = entry_of(greeting[i]);
      seen[e.key] = e.leader;
      EXPECT_FALSE(e.code) << e.key;
      descriptors += greeting[i].fds.size();
    }
    EXPECT_EQ(seen, leaders);
    EXPECT_EQ(descriptors, static_cast<std::size_t>(3 * pipes + terminals));
    ready();
    if (round + 1 < rounds) release();
  }
  EXPECT_EQ(std::string(read_file(exe_of(holder)) == read_file(VARIANT) ? "variant" : "custorel"), "custorel");
  EXPECT_EQ(descriptors_of(holder), before);
  // Every execution still answers through the last logic's descriptors.
  for (std::size_t i = 1; i < greeting.size(); ++i) {
    const wire::Reply& r = greeting[i];
    Entry e = entry_of(r);
    int in = r.fds.back(), out = r.fds[0];
    std::string line = e.key + "\n";
    ASSERT_EQ(::write(in, line.data(), line.size()), static_cast<ssize_t>(line.size()));
    std::string expected = e.transport == 1 ? e.key + "\r\n" + e.key + "\r\n" : line;
    EXPECT_EQ(read_some(out, expected.size()), expected) << e.key;
  }
  EXPECT_TRUE(tables_left().empty());
  vacate();
  EXPECT_EQ(finish(), 0);
  std::string crashes;
  for (int round = 1; round < rounds; round += 2) crashes += "custorel: the logic was ended by SIGKILL\n";
  EXPECT_EQ(errors(), crashes);
}

}  // namespace
