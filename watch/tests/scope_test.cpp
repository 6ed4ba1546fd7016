/*
 * Tables of paths pin down how a Scope turns absolute paths into root-relative ones and back, and
 * which of them it lets through. The tests go from the plain mapping through its inverse to kept,
 * whose results combine that mapping with the depth limit and the excludes. An empty result stands
 * for the root itself, and NONE for a path that is left out.
 */
#include <gtest/gtest.h>

#include "scope.h"

namespace vigilet {
namespace {

const std::optional<std::string> NONE;

TEST(Scope, RelativePathsByBytes) {
  struct Case {
    std::string root, path;
    std::optional<std::string> rel;
  };
  // /tmp/wx/a begins with the bytes of /tmp/w but not at a '/' boundary, so it is outside. A root
  // written with its slash does not contain the path without it.
  const Case cases[] = {
      {"/tmp/w", "/tmp/w", ""},        {"/tmp/w", "/tmp/w/a/b", "a/b"}, {"/tmp/w", "/tmp/wx/a", NONE},
      {"/tmp/w", "/tmp", NONE},        {"/tmp/w", "/tmp/W/a", NONE},    {"/tmp/w/", "/tmp/w/", ""},
      {"/tmp/w/", "/tmp/w/a", "a"},    {"/tmp/w/", "/tmp/w", NONE},     {"/", "/a/b", "a/b"},
      {"/", "/", ""},                  {"/tmp/w", "/tmp/w/", ""},
  };
  for (const auto& c : cases) {
    Scope scope(c.root, true, {});
    EXPECT_EQ(scope.relative(c.path), c.rel) << c.root << " " << c.path;
  }
}

TEST(Scope, AbsoluteKeepsTheRootAsPassed) {
  EXPECT_EQ(Scope("/tmp/w", true, {}).absolute("a"), "/tmp/w/a");
  EXPECT_EQ(Scope("/tmp/w", true, {}).absolute(""), "/tmp/w");
  // A root that ends in '/' gets no second one.
  EXPECT_EQ(Scope("/tmp/w/", true, {}).absolute("a"), "/tmp/w/a");
  EXPECT_EQ(Scope("/tmp/w/", true, {}).absolute(""), "/tmp/w/");
  EXPECT_EQ(Scope("/", true, {}).absolute("a"), "/a");
}

TEST(Scope, KeptHonoursDepthAndExcludes) {
  struct Case {
    bool recursive;
    std::vector<std::string> excludes;
    std::string path;
    std::optional<std::string> kept;
  };
  // Excludes match whole components: a/b covers a/b/c, but neither a/bc nor the parent a.
  const Case cases[] = {
      {false, {}, "/tmp/w/a", "a"},
      {false, {}, "/tmp/w/a/b", NONE},
      {false, {}, "/tmp/w", ""},
      {true, {"a"}, "/tmp/w/a", NONE},
      {true, {"a"}, "/tmp/w/a/x/y", NONE},
      {true, {"a"}, "/tmp/w/ab", "ab"},
      {true, {"a/b"}, "/tmp/w/a/b/c", NONE},
      {true, {"a/b"}, "/tmp/w/a/bc", "a/bc"},
      {true, {"a/b"}, "/tmp/w/a", "a"},
      {true, {"a"}, "/tmp/w", ""},  // the root is never excluded
      {true, {"x", "x"}, "/tmp/w/x/1", NONE},
  };
  for (const auto& c : cases) {
    Scope scope("/tmp/w", c.recursive, c.excludes);
    EXPECT_EQ(scope.kept(c.path), c.kept) << c.path;
  }
}

TEST(Scope, NoExcludesExcludeNothing) {
  Scope scope("/tmp/w", true, {});
  EXPECT_FALSE(scope.excludes(""));
  EXPECT_FALSE(scope.excludes("a/b"));
}

}  // namespace
}  // namespace vigilet
