// The carried table: its bytes, its refusals, round trips and adoption.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <random>
#include <set>
#include <string>
#include <unistd.h>
#include <vector>

#include "handover.h"
#include "posix/backend.h"

namespace {

// The view borrows the string's bytes, so the string has to outlive every use of it. A temporary
// table passed straight to decode() lives until the end of that full expression, which covers the
// call itself.
std::span<const std::uint8_t> span(const std::string& bytes) {
  return {reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()};
}

// Table bytes written field by field.
struct Bytes {
  // Grows by appending alone; no step looks back or checks what came before, which is what lets a
  // case stop in the middle of a field or claim a count it does not fill.
  std::string out;
  Bytes& u8(std::uint8_t v) {
    out.push_back(static_cast<char>(v));
    return *this;
  }
  // Lowest byte first, by shifting, so the result does not depend on the byte order of the
  // machine: 7 becomes 07 00 00 00.
  Bytes& u32(std::uint32_t v) {
    for (int i = 0; i < 4; ++i) u8(static_cast<std::uint8_t>(v >> (8 * i)));
    return *this;
  }
  Bytes& u64(std::uint64_t v) {
    for (int i = 0; i < 8; ++i) u8(static_cast<std::uint8_t>(v >> (8 * i)));
    return *this;
  }
  // A four-byte length in bytes, then the bytes themselves: "/a" takes six bytes. Nothing here
  // checks for UTF-8, so the refusal cases can pass broken sequences.
  Bytes& data(const std::string& v) {
    u32(static_cast<std::uint32_t>(v.size()));
    out += v;
    return *this;
  }
  // A count and then each string with its own length; an empty list is four zero bytes.
  Bytes& texts(const std::vector<std::string>& v) {
    u32(static_cast<std::uint32_t>(v.size()));
    for (const std::string& t : v) data(t);
    return *this;
  }
  // No length in front: for tails that should be cut off, run short or never be reached.
  Bytes& raw(const std::string& v) {
    out += v;
    return *this;
  }
  // No generation, argv ["/a"], nothing prepared, then COUNT records follow.
  static Bytes head(std::uint32_t count) { return std::move(Bytes().u8(0).texts({"/a"}).u8(0).u32(count)); }
  // A record up to its transport byte.
  Bytes& record(const std::string& key, std::uint64_t child = 100) {
    // The child goes out in 64 bits and is repeated, cut to 32 bits, as leader and work. The birth
    // is "1:2" and the pace 0, both acceptable, so a case built on this fails at what it appends
    // or at the child it chose.
    return data(key).u64(child).u32(static_cast<std::uint32_t>(child)).u32(static_cast<std::uint32_t>(child)).data("1:2").u8(0);
  }
  // Pipes with stdout N, no stderr or stdin, no input pipe.
  Bytes& pipes(std::uint64_t output) { return u8(2).u8(1).u64(output).u8(0).u8(0).u8(0); }
  // Exit kind 0 and reap marker 0: still running. A reap marker of 1 would need an exit before it.
  Bytes& no_exit() { return u8(0).u8(0); }
};

// The explicit length is needed because the literal starts with a NUL byte; without it the string
// would be empty. The same bytes come from Bytes::head(0).u32(0): 1 + 4 + 4 + 2 + 1 + 4 + 4 = 20.
const std::string golden("\x00\x01\x00\x00\x00\x02\x00\x00\x00\x2f\x61\x00\x00\x00\x00\x00\x00\x00\x00\x00", 20);

// Encoder and decoder are each held against fixed bytes, so a matching mistake in both cannot
// cancel out as it could in a round trip.
TEST(CarriedTable, TheSmallestTableIsTwentyBytes) {
  handover::Encoded encoded = handover::encode(std::nullopt, {"/a"}, std::nullopt, Table(), {});
  EXPECT_EQ(encoded.bytes, golden);
  EXPECT_TRUE(encoded.handles.empty());
  auto decoded = handover::decode(span(golden));
  // The streamed std::get runs only when the assertion fails, when the variant does hold the
  // message; evaluated on success it would throw.
  ASSERT_TRUE(std::holds_alternative<handover::Carried>(decoded)) << std::get<std::string>(decoded);
  // This table names no handle, so a callback that takes nothing over is enough.
  auto adopted = std::move(std::get<handover::Carried>(decoded)).adopt([](std::uint64_t) { return std::nullopt; });
  ASSERT_TRUE(std::holds_alternative<handover::Adopted>(adopted));
  handover::Adopted& state = std::get<handover::Adopted>(adopted);
  EXPECT_FALSE(state.generation);
  EXPECT_EQ(state.logic_argv, std::vector<std::string>{"/a"});
  EXPECT_FALSE(state.prepared);
  EXPECT_TRUE(state.table.empty());
  EXPECT_TRUE(state.discarded.empty());
}

// Each table is sound up to one chosen field, so the expected message also pins down which check
// fires first.
TEST(CarriedTable, MalformedTablesAreRefusedWithTheirMessage) {
  const std::string ends = "the table ends inside a field";
  // A count is compared with the bytes left, not with the size its entries need. With 20 bytes
  // left, 30 handles are refused here, while 3 pass because 3 is not above 20, and then the third
  // handle finds only 4 of its 8 bytes and the table "ends inside a field".
  const std::string claims = "a list claims more entries than the table holds";
  struct Case {
    const char* what;
    std::string bytes;
    std::string message;
  };
  // Some cases fix the order of checks. A repeated key is refused as soon as it is read, before
  // the stray byte 9 behind it matters. A repeated handle is reported only after the whole table
  // has been read, so a trailing byte wins over it.
  std::vector<Case> cases = {
      {"empty", "", ends},
      {"one byte short", golden.substr(0, 19), ends},
      {"one byte long", golden + "x", "the table carries bytes past its fields"},
      {"generation marker", Bytes().u8(2).out, "presence marker 2 is neither 0 nor 1"},
      {"generation cut", Bytes().u8(1).u32(7).out, ends},
      {"no logic program", Bytes().u8(0).u32(0).raw("whatever follows").out, "the table names no logic program"},
      {"argv count", Bytes().u8(0).u32(9).data("/a").out, claims},
      {"argv count within the bytes, entries short", Bytes().u8(0).u32(3).data("/a").out, ends},
      {"argv not UTF-8", Bytes().u8(0).texts({"\xC3"}).out, "a string of the table is not UTF-8"},
      {"preparation marker", Bytes().u8(0).texts({"/a"}).u8(2).out, "preparation marker 2 is neither 0 nor 1"},
      {"prepared part not UTF-8", Bytes().u8(0).texts({"/a"}).u8(1).data("\xff").texts({"/b"}).out,
       "a string of the table is not UTF-8"},
      {"record count", Bytes::head(50).out, claims},
      {"one execution twice", Bytes::head(2).record("k").pipes(5).no_exit().data("k").u8(9).out,
       "the table names one execution twice"},
      {"birth not UTF-8", Bytes::head(1).data("k").u64(1).u32(1).u32(1).data("\xE2\x82").out,
       "a string of the table is not UTF-8"},
      {"pace", Bytes::head(1).data("k").u64(1).u32(1).u32(1).data("1:2").u8(3).out, "pace 3 is not a pace"},
      {"transport", Bytes::head(1).record("k").u8(3).out, "transport 3 is not a transport"},
      {"terminal name marker", Bytes::head(1).record("k").u8(1).u8(2).out, "terminal name marker 2 is neither 0 nor 1"},
      {"handle count passes, handles end", Bytes::head(1).record("k").u8(1).u8(0).u32(3).raw(std::string(20, '\0')).out,
       ends},
      {"handle count above the bytes left", Bytes::head(1).record("k").u8(1).u8(0).u32(30).raw(std::string(20, '\0')).out,
       claims},
      {"stdout marker", Bytes::head(1).record("k").u8(2).u8(2).out, "presence marker 2 is neither 0 nor 1"},
      {"stdin marker", Bytes::head(1).record("k").u8(2).u8(0).u8(0).u8(2).out, "presence marker 2 is neither 0 nor 1"},
      {"input marker", Bytes::head(1).record("k").u8(2).u8(0).u8(0).u8(0).u8(2).out, "input marker 2 is neither 0 nor 1"},
      {"exit kind", Bytes::head(1).record("k").pipes(5).u8(3).out, "exit kind 3 is not an exit"},
      {"exit signal not UTF-8", Bytes::head(1).record("k").pipes(5).u8(2).data("\x80").out,
       "a string of the table is not UTF-8"},
      {"reap marker", Bytes::head(1).record("k").pipes(5).u8(1).u32(0).u8(2).out, "reap marker 2 is neither 0 nor 1"},
      {"reaped without an exit", Bytes::head(1).record("k").pipes(5).u8(0).u8(1).u64(1).u64(2).u64(3).u32(0).out,
       "a reaped execution names no exit"},
      {"usage cut", Bytes::head(1).record("k").pipes(5).u8(1).u32(0).u8(1).u64(1).out, ends},
      {"discarded count", Bytes::head(0).u32(9).u64(5).out, claims},
      {"discarded cut", Bytes::head(0).u32(2).u64(5).raw("abc").out, ends},
      {"a handle named twice",
       Bytes::head(2).record("a").pipes(7).no_exit().record("b").u8(1).u8(0).u32(1).u64(7).no_exit().u32(0).out,
       "handle 7 is named twice"},
      {"a handle named twice in one record",
       Bytes::head(1).record("a").u8(2).u8(1).u64(4).u8(1).u64(4).u8(0).u8(0).no_exit().u32(0).out,
       "handle 4 is named twice"},
      {"a handle named twice and a trailing byte",
       Bytes::head(2).record("a").pipes(7).no_exit().record("b").u8(1).u8(0).u32(1).u64(7).no_exit().u32(0).u8(0).out,
       "the table carries bytes past its fields"},
  };
  // A table that is wrongly accepted ends the test, since there is no message to compare; a wrong
  // message is noted and the remaining cases still run.
  for (const Case& c : cases) {
    auto decoded = handover::decode(span(c.bytes));
    ASSERT_TRUE(std::holds_alternative<std::string>(decoded)) << c.what;
    EXPECT_EQ(std::get<std::string>(decoded), c.message) << c.what;
  }
}

// An open descriptor of /dev/null, owned by the caller.
int null_descriptor() { return ::open("/dev/null", O_RDONLY | O_CLOEXEC); }

// These tables are well formed and must decode; only adoption knows the ranges of process ids and
// descriptors and whether a number is open in this process.
TEST(CarriedTable, AdoptionChecksPidsAndDescriptors) {
  int open_one = null_descriptor();
  // Opened while open_one is still held, so the two numbers differ. Closed first, its number would
  // be the lowest free one and open_one could receive it.
  int closed = null_descriptor();
  ::close(closed);
  struct Case {
    const char* what;
    std::string bytes;
    std::string message;
  };
  // Each record case has one fault: the bad pids come with an open descriptor, the bad descriptors
  // with the default child 100. 2147483648 is 2^31, one above the largest signed 32-bit number.
  std::vector<Case> cases = {
      {"child 0", Bytes::head(1).record("k", 0).pipes(static_cast<std::uint64_t>(open_one)).no_exit().u32(0).out,
       "0 is not a process id"},
      {"child above the pid range",
       Bytes::head(1).record("k", 2147483648u).pipes(static_cast<std::uint64_t>(open_one)).no_exit().u32(0).out,
       "2147483648 is not a process id"},
      {"discarded 0", Bytes::head(0).u32(1).u64(0).out, "0 is not a process id"},
      {"discarded above the pid range", Bytes::head(0).u32(1).u64(1ull << 40).out, "1099511627776 is not a process id"},
      {"handle above the descriptor range", Bytes::head(1).record("k").pipes(1ull << 31).no_exit().u32(0).out,
       "2147483648 is not a descriptor"},
      {"handle not open", Bytes::head(1).record("k").pipes(static_cast<std::uint64_t>(closed)).no_exit().u32(0).out,
       "descriptor " + std::to_string(closed) + " is not open: errno 9"},
  };
  for (const Case& c : cases) {
    auto decoded = handover::decode(span(c.bytes));
    ASSERT_TRUE(std::holds_alternative<handover::Carried>(decoded)) << c.what << ": " << std::get<std::string>(decoded);
    // adopt() is called on an rvalue, so the decoded table is given up here and must not be used
    // afterwards.
    auto adopted = std::move(std::get<handover::Carried>(decoded)).adopt(posix::keep_handle);
    ASSERT_TRUE(std::holds_alternative<std::string>(adopted)) << c.what;
    EXPECT_EQ(std::get<std::string>(adopted), c.message) << c.what;
  }
  // 2^31 - 1 passes the range check and fails as a descriptor that is not open.
  auto decoded = handover::decode(span(Bytes::head(1).record("k").pipes(2147483647).no_exit().u32(0).out));
  // Without a check of the variant first: had decoding or adoption gone the other way, std::get
  // would throw and the test would fail.
  auto adopted = std::move(std::get<handover::Carried>(decoded)).adopt(posix::keep_handle);
  EXPECT_EQ(std::get<std::string>(adopted), "descriptor 2147483647 is not open: errno 9");
  ::close(open_one);
}

// A table of random records over real descriptors.
struct Random {
  // Every draw advances this one engine, so adding, removing or reordering a draw changes
  // everything generated after it for the same seed.
  std::mt19937 engine;
  explicit Random(unsigned seed) : engine(seed) {}
  // A number from 0 to n - 1. N must be at least 1: for 0 the upper bound wraps round to the
  // largest 64-bit value.
  std::uint64_t below(std::uint64_t n) { return std::uniform_int_distribution<std::uint64_t>(0, n - 1)(engine); }
  // Up to and including MOST bytes of any value, NUL and broken UTF-8 among them; meant for keys
  // and terminal names, which are carried as plain bytes.
  std::string bytes(std::size_t most) {
    std::string out(below(most + 1), '\0');
    for (char& c : out) c = static_cast<char>(below(256));
    return out;
  }
  // MOST counts pieces, not bytes. Whole characters are joined, so the result is valid UTF-8, as
  // the decoder demands of these fields; text(6) can reach 24 bytes.
  std::string text(std::size_t most) {
    static const std::vector<std::string> pieces = {"a", "Z", " ", "/", "\xC3\xA9", "\xE2\x82\xAC", "\xF0\x9F\x99\x82", "\n"};
    std::string out;
    for (std::size_t n = below(most + 1); n > 0; --n) out += pieces[below(pieces.size())];
    return out;
  }
  // A fresh open for each handle keeps the numbers in a table distinct; a shared number would be
  // refused as named twice.
  sys::Handle handle() { return sys::share(sys::Fd(null_descriptor())); }

  Record record(const std::string& key) {
    Record r;
    r.key = key;
    // From 1 to 2147483647, the ids adoption accepts.
    r.child = static_cast<pid_t>(1 + below(2147483647));
    r.leader = static_cast<std::uint32_t>(below(1ull << 32));
    r.work = static_cast<std::uint32_t>(below(1ull << 32));
    r.birth = text(6);
    // 0, 1 or 2; the decoder refuses 3.
    r.pace = static_cast<std::uint8_t>(below(3));
    if (below(2)) {
      Terminal t;
      // A terminal may have no name or an empty one, and the round trip has to keep the two apart.
      if (below(2)) t.name = bytes(12);
      for (std::uint64_t n = below(3); n > 0; --n) t.handles.push_back(handle());
      r.transport = std::move(t);
    } else {
      Pipes p;
      if (below(2)) p.output = handle();
      if (below(2)) p.error = handle();
      if (below(2)) p.input = handle();
      // An input handle implies that input was given, but input may also have been given with no
      // handle left. The second draw happens only when there is no handle.
      p.input_given = p.input || below(2);
      r.transport = std::move(p);
    }
    switch (below(3)) {
      // The cast covers negative codes too: 4294967295 becomes -1.
      case 1: r.exit = Exit::with_code(static_cast<std::int32_t>(below(1ull << 32))); break;
      case 2: r.exit = Exit::with_signal(text(8)); break;
      default: break;
    }
    // Usage goes only with an exit, because a reaped record without one is refused.
    if (r.exit && below(2)) r.usage = Usage{below(1ull << 63), below(1000), below(1ull << 40)};
    return r;
  }
};

// The descriptor numbers in list order, which is the form in which the table carries handles; the
// comparisons below depend on that order.
std::vector<std::uint64_t> numbers(const std::vector<sys::Handle>& handles) {
  std::vector<std::uint64_t> out;
  for (const sys::Handle& h : handles) out.push_back(static_cast<std::uint64_t>(h->get()));
  return out;
}

TEST(CarriedTable, RandomTablesComeBackAsTheyWent) {
  for (unsigned seed = 1; seed <= 60; ++seed) {
    Random random(seed);
    Table table;
    for (std::uint64_t n = random.below(12); n > 0; --n) {
      // Keys may be empty or repeat within a table, so later checks use the size of the table and
      // not the number of draws.
      std::string key = random.bytes(6);
      table.insert(random.record(key));
    }
    std::optional<std::uint64_t> generation;
    if (random.below(2)) generation = random.below(1ull << 53);
    // The leading slash string guarantees at least one argument; an empty command line would be
    // refused.
    std::vector<std::string> argv = {"/" + random.text(5)};
    for (std::uint64_t n = random.below(4); n > 0; --n) argv.push_back(random.text(10));
    std::optional<Prepared> prepared;
    if (random.below(2)) prepared = Prepared{random.text(5), {random.text(4), random.text(4)}};
    std::vector<pid_t> discarded;
    for (std::uint64_t n = random.below(4); n > 0; --n) discarded.push_back(static_cast<pid_t>(1 + random.below(100000)));

    handover::Encoded encoded = handover::encode(generation, argv, prepared, table, discarded);
    auto decoded = handover::decode(span(encoded.bytes));
    ASSERT_TRUE(std::holds_alternative<handover::Carried>(decoded)) << seed << ": " << std::get<std::string>(decoded);
    const handover::Carried& carried = std::get<handover::Carried>(decoded);
    EXPECT_EQ(carried.generation, generation);
    EXPECT_EQ(carried.logic_argv, argv);
    EXPECT_EQ(carried.prepared, prepared);
    // Decoding leaves pids as unchecked 64-bit numbers, so the originals are widened for the
    // comparison.
    EXPECT_EQ(carried.discarded, std::vector<std::uint64_t>(discarded.begin(), discarded.end()));
    EXPECT_EQ(carried.handles(), numbers(encoded.handles)) << seed;
    // Must stop the test on a mismatch, as the loop below indexes the carried records in step with
    // the table.
    ASSERT_EQ(carried.records.size(), table.size());
    std::size_t i = 0;
    for (const auto& [key, record] : table.records()) {
      const handover::CarriedRecord& c = carried.records[i++];
      EXPECT_EQ(c.key, key);
      EXPECT_EQ(c.child, static_cast<std::uint64_t>(record.child));
      EXPECT_EQ(c.leader, record.leader);
      EXPECT_EQ(c.work, record.work);
      EXPECT_EQ(c.birth, record.birth);
      EXPECT_EQ(c.pace, record.pace);
      EXPECT_EQ(c.exit, record.exit);
      EXPECT_EQ(c.usage, record.usage);
      EXPECT_EQ(c.handles(), numbers(record.handles()));
      // Compared before the std::get calls below, which throw if the kinds differ.
      EXPECT_EQ(std::holds_alternative<handover::CarriedTerminal>(c.transport),
                std::holds_alternative<Terminal>(record.transport));
      if (const auto* t = std::get_if<Terminal>(&record.transport)) {
        EXPECT_EQ(std::get<handover::CarriedTerminal>(c.transport).name, t->name);
      } else {
        EXPECT_EQ(std::get<handover::CarriedPipes>(c.transport).input_given, std::get<Pipes>(record.transport).input_given);
      }
    }
    // The table's own order is byte order, whatever order the keys came in.
    for (std::size_t k = 1; k < carried.records.size(); ++k)
      EXPECT_LT(carried.records[k - 1].key, carried.records[k].key);
  }
}

TEST(CarriedTable, AdoptedRecordsOwnTheDescriptorsAtTheSameNumbers) {
  Random random(7);
  Table table;
  for (const char* key : {"b", "a", "ab"}) table.insert(random.record(key));
  // Replaces whatever transport was drawn, so that three descriptors and a given input are present
  // whatever the seed yields.
  table.find("a")->transport = Pipes{random.handle(), random.handle(), random.handle(), true};
  handover::Encoded encoded = handover::encode(7, {"/logic", "x"}, Prepared{"bin/h", {"/l"}}, table, {42});
  // As a successor finds them: open, not close-on-exec, and no longer owned by the writer.
  std::vector<std::uint64_t> carried = numbers(encoded.handles);
  // Clearing the flags here is what gives the FD_CLOEXEC check further down its meaning: adoption
  // itself must have set it again.
  for (std::uint64_t fd : carried) ::fcntl(static_cast<int>(fd), F_SETFD, 0);
  for (auto& [key, record] : table.records())
    for (const sys::Handle& h : record.handles()) h->release();
  // Comes after the releases: handles that still owned their descriptors could close the numbers
  // about to be adopted, or close them a second time later.
  encoded.handles.clear();

  auto decoded = handover::decode(span(encoded.bytes));
  auto adopted = std::move(std::get<handover::Carried>(decoded)).adopt(posix::keep_handle);
  ASSERT_TRUE(std::holds_alternative<handover::Adopted>(adopted)) << std::get<std::string>(adopted);
  handover::Adopted& state = std::get<handover::Adopted>(adopted);
  EXPECT_EQ(state.generation, 7u);
  EXPECT_EQ(state.prepared, (Prepared{"bin/h", {"/l"}}));
  EXPECT_EQ(state.discarded, std::vector<pid_t>{42});
  std::vector<std::uint64_t> owned;
  for (const auto& [key, record] : state.table.records()) {
    std::vector<std::uint64_t> own = numbers(record.handles());
    owned.insert(owned.end(), own.begin(), own.end());
  }
  // Equal in order as well as in content: the adopted records, walked in table order, name the
  // descriptors just as the encoder listed them.
  EXPECT_EQ(owned, carried);
  for (std::uint64_t fd : carried) EXPECT_EQ(::fcntl(static_cast<int>(fd), F_GETFD), FD_CLOEXEC) << fd;
  ASSERT_NE(state.table.find("a"), nullptr);
  EXPECT_TRUE(std::get<Pipes>(state.table.find("a")->transport).input_given);
  // Destroying the records must close their descriptors. If anything else had kept them open,
  // F_GETFD would still succeed below.
  state.table.records().clear();
  for (std::uint64_t fd : carried) EXPECT_LT(::fcntl(static_cast<int>(fd), F_GETFD), 0) << "closed with its record";
}

}  // namespace
