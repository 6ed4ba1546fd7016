// The pieces of succession on real files, directories and processes.
#include <dirent.h>
#include <fcntl.h>
#include <fstream>
#include <gtest/gtest.h>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

#include "posix/succession.h"
#include "scratch.h"

namespace {

std::vector<std::string> entries(const std::string& path) {
  std::vector<std::string> names;
  if (DIR* d = ::opendir(path.c_str())) {
    while (dirent* e = ::readdir(d))
      if (std::string(e->d_name) != "." && std::string(e->d_name) != "..") names.push_back(e->d_name);
    ::closedir(d);
  }
  std::sort(names.begin(), names.end());
  return names;
}

TEST(TableFile, WrittenUnlinkedAndReadBack) {
  Scratch scratch;
  std::string bytes;
  for (int i = 0; bytes.size() < 200000; ++i) bytes += std::to_string(i) + ",";
  std::string stale = scratch.path() + "/.holder-table-" + std::to_string(::getpid());
  for (bool nameless : {true, false}) {
    // A stale file of this pid does not stop the named road.
    std::ofstream(stale) << "left behind";
    auto made = succession::written(scratch.path(), bytes, nameless);
    ASSERT_TRUE(std::holds_alternative<sys::Fd>(made)) << std::get<Failure>(made).message;
    int fd = std::get<sys::Fd>(made).get();
    EXPECT_EQ(::fcntl(fd, F_GETFD), FD_CLOEXEC);
    EXPECT_EQ(::lseek(fd, 0, SEEK_CUR), static_cast<off_t>(bytes.size()));
    std::vector<std::string> left = nameless ? std::vector<std::string>{".holder-table-" + std::to_string(::getpid())}
                                             : std::vector<std::string>{};
    EXPECT_EQ(entries(scratch.path()), left) << nameless;
    ::unlink(stale.c_str());
    auto read = succession::table(fd);
    ASSERT_TRUE(read.ok()) << read.error().text;
    EXPECT_EQ(read.value(), bytes);
    EXPECT_EQ(::lseek(fd, 0, SEEK_CUR), static_cast<off_t>(bytes.size()));
    struct stat facts;
    ASSERT_EQ(::fstat(fd, &facts), 0);
    EXPECT_EQ(facts.st_nlink, 0u);
    EXPECT_EQ(facts.st_mode & 0777, 0600u);
  }
}

TEST(TableFile, Failures) {
  Scratch scratch;
  auto made = succession::written(scratch.path() + "/missing", "x");
  ASSERT_TRUE(std::holds_alternative<Failure>(made));
  EXPECT_EQ(std::get<Failure>(made),
            (Failure{"the holder table could not be created: No such file or directory (os error 2)", FailureKind::not_found}));
  auto nul = succession::written(std::string("a\0b", 3), "x");
  ASSERT_TRUE(std::holds_alternative<Failure>(nul));
  EXPECT_EQ(std::get<Failure>(nul).kind, FailureKind::invalid);
  EXPECT_EQ(std::get<Failure>(nul).message, std::string("a\0b/.holder-table-", 18) + std::to_string(::getpid()) + " carries a NUL");

  int fd = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
  ::close(fd);
  auto read = succession::table(fd);
  ASSERT_FALSE(read.ok());
  EXPECT_EQ(read.error().text, "the carried table could not be read: errno 9");
}

}  // namespace
