#include <gtest/gtest.h>

#include <signal.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

extern char** environ;

namespace {

// custorel runs a logic that speaks to it through libfundamel only: the
// launched frames' handles arrive with fundamel_fd_receive, wait in a reactor
// and are read with fundamel_fd_read; the terminal is driven through it too.
TEST(WithTheHolder, ALogicReadsItsExecutionsOutputThroughTheLibrary) {
  char dir_template[] = "/tmp/fundamel-e2e-XXXXXX";
  ASSERT_NE(::mkdtemp(dir_template), nullptr);
  const std::string dir = dir_template;
  const std::string state = dir + "/state", report = dir + "/report";
  ASSERT_EQ(::mkdir(state.c_str(), 0700), 0);
  std::vector<std::string> args = {CUSTOREL, state, E2E_LOGIC, FUNDAMEL_LIBRARY_PATH, report};
  std::vector<char*> argv;
  for (std::string& arg : args) argv.push_back(arg.data());
  argv.push_back(nullptr);
  pid_t holder = -1;
  ASSERT_EQ(::posix_spawn(&holder, argv[0], nullptr, nullptr, argv.data(), environ), 0);
  int status = 0;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  pid_t done = 0;
  while ((done = ::waitpid(holder, &status, WNOHANG)) == 0 && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  if (done == 0) {
    ::kill(holder, SIGKILL);
    ::waitpid(holder, &status, 0);
    FAIL() << "custorel did not stop after its logic vacated";
  }
  std::ifstream file(report);
  std::stringstream text;
  text << file.rdbuf();
  const std::string report_text = text.str();
  const std::string expected_start = "pipes=hello from the execution\nforeground=leader\nterminal=";
  ASSERT_EQ(report_text.substr(0, expected_start.size()), expected_start) << report_text;
  // The program read the typed line after the resize, so it saw the new size.
  EXPECT_NE(report_text.find("33 77\r\n", expected_start.size()), std::string::npos) << report_text;
  std::system(("rm -rf '" + dir + "'").c_str());
}

}  // namespace
