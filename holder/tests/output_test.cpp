/*
 * Checks a sink that appends to a file while keeping only its newest bytes, and the parser for the
 * sink's size limit. The fixture writes the starting content, opens a descriptor on it and hands
 * both name and descriptor to open_sink, which refuses unless they lead to the same regular file.
 * Results are read back through the name, so they show what a later reader of the file would find.
 */
#include <fcntl.h>
#include <fstream>
#include <gtest/gtest.h>
#include <sstream>
#include <unistd.h>

#include "posix/output.h"
#include "scratch.h"

namespace {

class Output : public ::testing::Test {
 protected:

  std::string contents() {
    std::ifstream in(path, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
  }

  // A sink over a file that starts with BEFORE.
  std::optional<output::Sink> sink(const std::string& before, std::uint64_t limit, std::string* message) {
    // The temporary stream is closed at the end of this statement, so the content is in the file
    // before it is opened.
    std::ofstream(path, std::ios::binary) << before;
    sys::Fd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
    return output::open_sink(path, fd.get(), limit, message);
  }

  // Members are initialised in this order: dir needs scratch, and path needs dir.
  Scratch scratch;
  std::string dir = scratch.path();
  std::string path = dir + "/out";
};

TEST(OutputLimit, Parse) {
  struct Case { const char* text; std::optional<std::uint64_t> limit; };
  // The largest 64-bit value passes and the next one is refused rather than wrapped. Zero is
  // refused with or without a plus sign.
  for (Case c : {Case{"100", 100}, {"+100", 100}, {"18446744073709551615", UINT64_MAX}, {"0", std::nullopt},
                 {"+0", std::nullopt}, {"-5", std::nullopt}, {"+", std::nullopt}, {"", std::nullopt}, {"1 ", std::nullopt},
                 {"18446744073709551616", std::nullopt}, {"0x10", std::nullopt}, {"\xff", std::nullopt}})
    EXPECT_EQ(output::parse_limit(c.text), c.limit) << c.text;
}

TEST_F(Output, AppendsKeepTheNewestBytesWithinTheLimit) {
  struct Case { std::string before, appended, after; };
  // With a limit of 10, 8 + 5 bytes make 13 and the oldest 3 go. Even an empty append trims a file
  // of 25 bytes to its last 10.
  std::vector<Case> cases = {
      {"abcdefgh", "12345", "defgh12345"},
      {"abcdefgh", "123456789012345", "6789012345"},
      {"abc", "", "abc"},
      {"abcdefghijklmnopqrstuvwxy", "", "pqrstuvwxy"},
      {"", "12", "12"},
  };
  for (const Case& c : cases) {
    std::string message;
    std::optional<output::Sink> s = sink(c.before, 10, &message);
    ASSERT_TRUE(s) << message;
    EXPECT_EQ(s->append(c.appended), 0);
    EXPECT_EQ(contents(), c.after) << c.before << " + " << c.appended;
  }
}

TEST_F(Output, TheFileMustStillBeTheOneOfTheDescriptor) {
  // Another file now stands at the name the descriptor was found under.
  std::ofstream(path) << "old";
  sys::Fd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  ASSERT_EQ(::rename(path.c_str(), (path + ".moved").c_str()), 0);
  std::ofstream(path) << "new";
  std::string message;
  EXPECT_FALSE(output::open_sink(path, fd.get(), 10, &message));
  EXPECT_EQ(message, "the diagnostic output file could not be opened: " + path + " is no longer the file of descriptor " +
                         std::to_string(fd.get()));
  EXPECT_EQ(contents(), "new");
  // The refused open leaves no file with the suffix ".writing" behind.
  EXPECT_NE(::access((path + ".writing").c_str(), F_OK), 0);
}

TEST_F(Output, UnopenableFiles) {
  std::string message;
  sys::Fd fd(::open("/dev/null", O_RDONLY | O_CLOEXEC));
  EXPECT_FALSE(output::open_sink(dir + "/none", fd.get(), 10, &message));
  EXPECT_EQ(message, "the diagnostic output file could not be opened: No such file or directory (os error 2)");
  EXPECT_FALSE(output::open_sink("/dev/null", fd.get(), 10, &message));
  EXPECT_EQ(message, "the diagnostic output is not a regular file");
}

}  // namespace
