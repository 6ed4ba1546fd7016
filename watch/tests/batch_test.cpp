/*
 * Tests the batch on its own, with lambdas in place of the file system. Paths are added with event
 * bits, bits of the same path merge into one entry, and resolve turns the entries into changes,
 * asking for presence where the bits alone do not decide.
 */
#include <gtest/gtest.h>

#include <map>

#include "batch.h"
#include "records.h"
#include "shared.h"

namespace vigilet {
namespace {

TEST(Batch, ResolvesBitsAgainstPresence) {
  struct Case {
    uint8_t bits;
    int presence;
    Change expected;
  };
  // Presence is 0 for nothing there, 1 for a file and 2 for a directory. With mixed bits the
  // lookup decides: removed and modified but still there counts as modified, while a rename that
  // is still there counts as appeared.
  const Case cases[] = {
      {CREATED | REMOVED, 0, {Change::Removed, "p"}},
      {CREATED, 1, {Change::Appeared, "p", false}},
      {CREATED, 2, {Change::Appeared, "p", true}},
      {MODIFIED, 0, {Change::Modified, "p"}},  // exactly modified: not looked at
      {REMOVED, 1, {Change::Removed, "p"}},    // exactly removed: not looked at
      {MODIFIED | REMOVED, 0, {Change::Removed, "p"}},
      {MODIFIED | REMOVED, 1, {Change::Modified, "p"}},
      {RENAMED, 0, {Change::Removed, "p"}},
      {RENAMED, 1, {Change::Appeared, "p", false}},
      {RENAMED | MODIFIED, 1, {Change::Appeared, "p", false}},
  };
  Scope scope("/w", true, {});
  for (const auto& c : cases) {
    Batch batch;
    batch.add("p", c.bits);
    int looked = 0;
    auto out = std::move(batch).resolve(scope, [&](const std::string& path) {
      EXPECT_EQ(path, "/w/p");
      ++looked;
      return c.presence;
    });
    ASSERT_EQ(out.size(), 1u);
    EXPECT_EQ(out[0], c.expected) << int(c.bits);
    EXPECT_EQ(looked, c.bits == MODIFIED || c.bits == REMOVED ? 0 : 1) << int(c.bits);
  }
}

TEST(Batch, CoalescesInFirstOrderAndKeepsFirstDropReason) {
  Batch batch;
  EXPECT_FALSE(batch.touched());
  // The root's own path marks the batch as touched without becoming an entry. Shared::gather
  // relies on this to pick up a watch whose root may be gone although no path below it changed.
  batch.add("", MODIFIED);
  EXPECT_TRUE(batch.touched());
  EXPECT_EQ(batch.size(), 0u);
  batch.add("b", CREATED);
  batch.add("a", MODIFIED);
  // The second add of b merges into its first entry, so b stays ahead of a and resolves from
  // CREATED | REMOVED.
  batch.add("b", REMOVED);
  batch.drop_subtree("d", "first");
  batch.drop_subtree("d", "second");
  batch.drop_subtree("", "root");
  ASSERT_EQ(batch.drops().size(), 2u);
  EXPECT_EQ(batch.drops()[0], (std::pair<std::string, std::string>("d", "first")));
  EXPECT_EQ(batch.drops()[1].first, "");
  auto out = std::move(batch).resolve(Scope("/w", true, {}), [](const std::string&) { return 0; });
  ASSERT_EQ(out.size(), 2u);
  EXPECT_EQ(out[0], (Change{Change::Removed, "b"}));
  EXPECT_EQ(out[1], (Change{Change::Modified, "a"}));
}

TEST(Batch, ManyPathsCoalesceAcrossTableGrowth) {
  Batch batch;
  const int n = 10000;
  // The second round must find the 10000 entries of the first, not append: the size stays n and
  // both bits end up on each sampled path.
  for (int round = 0; round < 2; ++round)
    for (int i = 0; i < n; ++i) batch.add(records::numbered("d", i % 100).append(records::numbered("/f", i)), round ? MODIFIED : CREATED);
  ASSERT_EQ(batch.size(), size_t(n));
  for (int i = 0; i < n; i += 997) {
    EXPECT_EQ(batch.path(size_t(i)), records::numbered("d", i % 100).append(records::numbered("/f", i)));
    EXPECT_EQ(batch.bits(size_t(i)), CREATED | MODIFIED);
  }
  // A prefix of another path and the empty path are paths of their own.
  batch.add("d1", REMOVED);
  batch.add("d1/f", REMOVED);
  EXPECT_EQ(batch.size(), size_t(n + 2));
}

}  // namespace
}  // namespace vigilet
