/*
 * Checks the wire format in both directions, against literal bytes and exact messages. On the
 * decoding side, bodies built with Frame go through frames::decode, and either the refusal's text
 * or the decoded fields are compared. On the writing side, finished frames are compared as hex or
 * at computed offsets, so a change in field order or width shows up here. The last test covers how
 * error numbers become failure kinds. No process and no socket is involved; pipe_record only opens
 * a pipe to have real descriptors to count.
 */
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <string>
#include <unistd.h>
#include <vector>

#include "frames.h"
#include "wire.h"

namespace {

using frames::Frame;

// A request body built with the frame writer, without its length prefix.
std::string body(Frame frame) { return frame.finish().substr(4); }

// Only a view, so the string must live until the decoder is done; a temporary lasts to the end of
// the full expression it appears in.
std::span<const std::uint8_t> span(const std::string& bytes) {
  return {reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()};
}

// Returns the message for the caller to compare. A body that decodes against expectation is
// reported here, and the message is then whatever decode left in it.
std::string refusal(const std::string& bytes) {
  std::string error;
  auto request = frames::decode(span(bytes), &error);
  EXPECT_FALSE(request) << "decoded";
  return error;
}

template <class T>
T decoded(const std::string& bytes) {
  std::string error;
  auto request = frames::decode(span(bytes), &error);
  EXPECT_TRUE(request) << error;
  EXPECT_TRUE(request && std::holds_alternative<T>(*request));
  // After a failure an empty T is returned, so the checks that follow fail one by one instead of
  // throwing on the missing value.
  return request && std::holds_alternative<T>(*request) ? std::get<T>(*request) : T{};
}

// Holds the fields up to the environment. The caller adds the cwd marker, the transport with its
// size or stdin policy, and the pace, and can stop or go wrong at any of them.
Frame launch_head() {
  Frame f(1, 9);
  f.bytes("k").bytes("/bin/true").texts({"true"}).texts({"A=1"});
  return f;
}

// The writer's calls return a reference to the temporary, so the move is needed to take the frame
// out. One logic word is given so that the part's name alone decides.
Frame prepare(const std::string& part) { return std::move(Frame(13, 1).bytes(part).texts({"/logic"})); }

struct Malformed {
  const char* name;
  std::string body;
  std::string message;
};

// Each body is meant to hold a single fault, so the message shows which check caught it. A new
// case should be well formed up to its fault, or an earlier check answers first.
TEST(Decode, MalformedBodiesAreRefusedWithTheirMessage) {
  const std::string ends = "the frame ends inside a field";
  // An overlong encoding of "/": the bit pattern looks like a two-byte character, but UTF-8 allows
  // only the shortest form.
  std::string bad_utf8 = "\xC0\xAF";
  // The two count cases hit different checks. A claim of 1000 entries exceeds the 14 bytes of its
  // body and is refused at once. A claim of 3 fits the 18 bytes there, so the first, empty entry
  // is read and the refusal comes where the second one's length should be.
  std::vector<Malformed> cases = {
      {"empty", "", ends},
      {"one byte", std::string(1, '\x06'), ends},
      {"four bytes", std::string("\x06\x01\x00\x00", 4), ends},
      {"op 0", body(Frame(0, 1)), "operation 0 is not one the holder serves"},
      {"op 15", body(Frame(15, 1)), "operation 15 is not one the holder serves"},
      {"op 200", body(Frame(200, 1)), "operation 200 is not one the holder serves"},
      {"vacate with a byte more", body(std::move(Frame(6, 1).u8(0))), "the frame carries bytes past its fields"},
      {"ready with a byte more", body(std::move(Frame(7, 1).u8(0))), "the frame carries bytes past its fields"},
      {"activate with a byte more", body(std::move(Frame(14, 1).u8(0))), "the frame carries bytes past its fields"},
      {"key longer than the frame", body(std::move(Frame(3, 1).u32(5).u8('a'))), ends},
      {"key without length", body(std::move(Frame(3, 1).u8(1))), ends},
      {"count above N", body(std::move(Frame(13, 1).bytes("p").u32(1000))), "a list claims more entries than the frame holds"},
      {"count above what remains", body(std::move(Frame(13, 1).bytes("p").u32(3).u32(0))), ends},
      {"text not UTF-8", body(std::move(Frame(8, 1).bytes("k").u8(1).bytes(bad_utf8))), "a string is not UTF-8"},
      {"surrogate", body(std::move(Frame(8, 1).bytes("k").u8(1).bytes("\xED\xA0\x80"))), "a string is not UTF-8"},
      {"target 0", body(std::move(Frame(2, 1).bytes("k").u8(0).u8(0))), "target 0 is neither leader nor work"},
      {"target 3", body(std::move(Frame(8, 1).bytes("k").u8(3).bytes("SIGTERM"))), "target 3 is neither leader nor work"},
      {"stop step 4", body(std::move(Frame(2, 1).bytes("k").u8(2).u8(4))), "stop step 4 is not an action"},
      {"output 3", body(std::move(Frame(10, 1).bytes("k").u8(3))), "output 3 is neither stdout nor stderr"},
      {"output 0", body(std::move(Frame(10, 1).bytes("k").u8(0))), "output 0 is neither stdout nor stderr"},
      {"cwd marker 2", body(std::move(launch_head().u8(2))), "cwd marker 2 is neither 0 nor 1"},
      {"transport 3", body(std::move(launch_head().u8(0).u8(3))), "transport 3 is not a transport"},
      {"stdin 3", body(std::move(launch_head().u8(0).u8(2).u8(3).u8(0))), "stdin 3 is not a policy"},
      {"pace 3", body(std::move(launch_head().u8(0).u8(1).u16(24).u16(80).u8(3))), "pace 3 is not a pace"},
      {"launch cut in its size", body(std::move(launch_head().u8(0).u8(1).u16(24))), ends},
      {"pace body of 8", body(std::move(Frame(11, 1).u8(0).u8(0).u8(0))), ends},
      {"pace count above N", body(std::move(Frame(11, 1).u32(100))), "a pace list claims more processes than the frame holds"},
      {"pace entry with bad pace", body(std::move(Frame(11, 1).u32(1).u32(5).bytes("1:2").u8(0).u8(7))), "pace 7 is not a pace"},
      {"generation of 12 bytes", body(std::move(Frame(12, 1).u32(0).u8(0).u8(0).u8(0))), ends},
      {"generation 2^53", body(std::move(Frame(12, 1).u64(std::uint64_t{1} << 53))), "the generation exceeds the wire integer"},
      {"generation with a byte more", body(std::move(Frame(12, 1).u64(1).u8(0))), "the frame carries bytes past its fields"},
      {"prepare empty part", body(prepare("")), " does not name a part inside a bundle"},
      {"prepare dot", body(prepare(".")), ". does not name a part inside a bundle"},
      {"prepare a/./b", body(prepare("a/./b")), "a/./b does not name a part inside a bundle"},
      {"prepare a/../b", body(prepare("a/../b")), "a/../b does not name a part inside a bundle"},
      {"prepare absolute", body(prepare("/bin/holder")), "/bin/holder does not name a part inside a bundle"},
      {"prepare double slash", body(prepare("bin//holder")), "bin//holder does not name a part inside a bundle"},
      {"prepare trailing slash", body(prepare("bin/")), "bin/ does not name a part inside a bundle"},
      {"prepare NUL", body(prepare(std::string("a\0b", 3))), std::string("a\0b", 3) + " does not name a part inside a bundle"},
      {"prepare no logic", body(std::move(Frame(13, 1).bytes("holder").texts({}))), "a preparation names no logic program"},
  };
  // EXPECT with the case's name lets the loop go on, so one run shows all the wrong messages.
  for (const Malformed& c : cases) EXPECT_EQ(refusal(c.body), c.message) << c.name;
}

TEST(Decode, RequestIdIsZeroWithoutRoomForIt) {
  EXPECT_EQ(frames::request_id(span(std::string("\x06\x01\x02\x03", 4))), 0u);
  // One operation byte and four id bytes are the shortest body that has an id. They are stored low
  // byte first, as 01 02 03 04.
  EXPECT_EQ(frames::request_id(span(body(Frame(6, 0x04030201)))), 0x04030201u);
}

TEST(Decode, FieldlessRequestsNeedExactlyFiveBytes) {
  // The other side of the limit is in the table above, where the same three operations with one
  // byte more are refused.
  decoded<frames::Vacate>(body(Frame(6, 1)));
  decoded<frames::Ready>(body(Frame(7, 1)));
  decoded<frames::Activate>(body(Frame(14, 1)));
}

TEST(Decode, Launch) {
  // After the head come marker 1 with "/tmp", transport 1 with 24 rows and 80 columns, and pace 2.
  // Rows and columns differ, so a swap would be noticed.
  auto terminal = decoded<frames::Launch>(body(std::move(launch_head().u8(1).bytes("/tmp").u8(1).u16(24).u16(80).u8(2))));
  EXPECT_EQ(terminal.key, "k");
  EXPECT_EQ(terminal.program, "/bin/true");
  EXPECT_EQ(terminal.argv, std::vector<std::string>{"true"});
  EXPECT_EQ(terminal.env, std::vector<std::string>{"A=1"});
  EXPECT_EQ(terminal.cwd, "/tmp");
  EXPECT_TRUE(terminal.terminal);
  EXPECT_EQ(terminal.rows, 24);
  EXPECT_EQ(terminal.columns, 80);
  EXPECT_EQ(terminal.pace, 2);
  // Zero sizes are not the decoder's business.
  auto pipes = decoded<frames::Launch>(body(std::move(launch_head().u8(0).u8(2).u8(2).u8(1))));
  // Here the bytes after the head are 0, 2, 2, 1: no cwd, pipes, stdin policy 2, pace 1.
  EXPECT_FALSE(pipes.terminal);
  EXPECT_FALSE(pipes.cwd);
  EXPECT_EQ(pipes.stdin_policy, 2);
  EXPECT_EQ(pipes.pace, 1);
  decoded<frames::Launch>(body(std::move(launch_head().u8(0).u8(1).u16(0).u16(0).u8(0))));
}

TEST(Decode, OtherRequests) {
  // The key is neither text nor free of NUL, and it must come back unchanged: keys are plain
  // bytes, while a signal's name has to be UTF-8.
  auto act = decoded<frames::Act>(body(std::move(Frame(2, 1).bytes(std::string("\0\xff", 2)).u8(2).u8(3))));
  EXPECT_EQ(act.key, std::string("\0\xff", 2));
  EXPECT_EQ(act.target, frames::Target::work);
  EXPECT_EQ(act.step, 3);
  auto signal = decoded<frames::Signal>(body(std::move(Frame(8, 1).bytes("k").u8(1).bytes("SIGUSR1"))));
  EXPECT_EQ(signal.name, "SIGUSR1");
  auto pace = decoded<frames::Pace>(body(std::move(Frame(11, 1).u32(2).u32(7).bytes("1:2").u8(0).u8(2).u32(8).bytes("3:4").u8(1).u8(1))));
  ASSERT_EQ(pace.entries.size(), 2u);
  // The second entry is the one checked because it is found only if every field of the first was
  // read at its right width.
  EXPECT_EQ(pace.entries[1].pid, 8u);
  EXPECT_EQ(pace.entries[1].birth, "3:4");
  // A count of zero is a valid request, not a malformed one.
  EXPECT_EQ(decoded<frames::Pace>(body(std::move(Frame(11, 1).u32(0)))).entries.size(), 0u);
  // This is 2^53 - 1, the largest generation accepted; the table shows 2^53 refused. Up to here a
  // double holds every integer exactly.
  EXPECT_EQ(decoded<frames::Generation>(body(std::move(Frame(12, 1).u64(9007199254740991ULL)))).value, 9007199254740991ULL);
  // Dots inside a segment are fine: "..c" is an ordinary name, and only a segment that is exactly
  // "." or ".." is refused.
  for (const char* part : {"holder", "bin/holder", "a.b/..c"}) EXPECT_EQ(decoded<frames::Prepare>(body(prepare(part))).part, part);
  EXPECT_EQ(decoded<frames::CloseOutput>(body(std::move(Frame(10, 1).bytes("k").u8(2)))).output, 2);
}

TEST(Writers, HelloByteForByte) {
  // The pid has four different bytes, so its order in the output, 04 03 02 01, proves that numbers
  // go low byte first.
  std::string none = frames::hello(0x01020304, 2, 4096, {"ab"}, std::nullopt);
  EXPECT_EQ(wire::hex(none),
            "27000000"            // N = 39
            "80" "00000000"       // hello, id 0
            "04030201" "02000000" // pid, count
            "01" "0010000000000000" // limit 4096
            "04" "08"
            "01000000" "02000000" "6162"  // capabilities
            "00000000"            // empty list
            "00");                // no generation
  std::string seven = frames::hello(1, 0, std::nullopt, {}, 7);
  // The last nine bytes are the marker 1 and the generation 7 as a 64-bit number, in place of the
  // single 0 that ends the frame above.
  EXPECT_EQ(wire::hex(seven.substr(seven.size() - 9)), "010700000000000000");
  EXPECT_EQ(static_cast<unsigned char>(seven[13]), 0u);  // no limit
}

Record pipe_record(bool with_input) {
  Record record;
  record.key = "k";
  record.leader = 10;
  record.work = 10;
  record.birth = "5:6";
  // The two ends of one pipe serve as output and error. Nothing is read or written; the record
  // only needs open descriptors to hand over.
  int fds[2];
  EXPECT_EQ(::pipe2(fds, O_CLOEXEC), 0);
  Pipes pipes;
  pipes.output = sys::share(sys::Fd(fds[0]));
  pipes.error = sys::share(sys::Fd(fds[1]));
  if (with_input) {
    // A duplicate gives input a descriptor of its own, so releasing it does not close the one that
    // error owns.
    pipes.input = sys::share(sys::Fd(::dup(fds[1])));
    // Stays true after the input handle is released, which is how the writer can tell a closed
    // input from one that was never given.
    pipes.input_given = true;
  }
  record.transport = std::move(pipes);
  return record;
}

TEST(Writers, RecordInputStateAndHandles) {
  Record without = pipe_record(false);
  std::string frame = frames::held(without);
  // After key(5), leader, work, name (4), birth (7): transport, pace, input.
  std::size_t at = 4 + 5 + 5 + 4 + 4 + 4 + 7;
  EXPECT_EQ(frame[at], 2);
  // Three input states are covered from here on: 0 for none given, 1 for open, 2 for given and
  // since closed.
  EXPECT_EQ(frame[at + 2], 0);
  // The byte is a mask and not a count, as two handles give 3. Four more bytes follow it, hence
  // the offset from the end.
  EXPECT_EQ(static_cast<unsigned char>(frame[frame.size() - 5]), 3u);  // output and error, no input
  EXPECT_EQ(without.handles().size(), 2u);

  Record with = pipe_record(true);
  EXPECT_EQ(frames::held(with)[at + 2], 1);
  EXPECT_EQ(with.handles().size(), 3u);
  // Released after the frame with state 1 was checked, so the same record now has to report state
  // 2.
  std::get<Pipes>(with.transport).input.reset();
  with.exit = Exit::with_signal("SIGKILL");
  with.usage = Usage{1, 2, 3};
  std::string closed = frames::held(with);
  EXPECT_EQ(closed[at + 2], 2);
  // The comparison starts right after the input byte. The usage is a marker and three 64-bit
  // numbers, the same 24 bytes that entry_of in executions.h steps over.
  EXPECT_EQ(wire::hex(closed.substr(at + 3)),
            "02" "07000000" "5349474b494c4c"  // exit by SIGKILL
            "01" "0100000000000000" "0200000000000000" "0300000000000000"
            "03" "00000000");

  Record terminal;
  terminal.key = "t";
  terminal.transport = Terminal{{}, std::string("/dev/pts/9")};
  std::string t = frames::launched(4, terminal);
  // Searched for anywhere in the frame, so this checks that the path is sent but not where.
  EXPECT_NE(t.find("/dev/pts/9"), std::string::npos);
  EXPECT_EQ(t[t.size() - 5], 0);  // no handle left
}

TEST(Writers, SmallReplies) {
  EXPECT_EQ(wire::hex(frames::done(3)), "05000000" "83" "03000000");
  // The length 0c counts 1 kind byte, 4 of id, 1 for the failure kind, 4 of text length and the 2
  // letters, 12 in all. The prefix does not count itself.
  EXPECT_EQ(wire::hex(frames::refused(2, FailureKind::invalid, "no")), "0c000000" "85" "02000000" "07" "02000000" "6e6f");
  // The id is 0 because an exit answers no request. Code -1 travels as ffffffff and turns negative
  // again when the reader casts it.
  EXPECT_EQ(wire::hex(frames::exited("k", Exit::with_code(-1))), "0f000000" "86" "00000000" "01000000" "6b" "01" "ffffffff");
  // Two hex digits per byte: position 18 is byte 9, just past the prefix, kind and id, where 0
  // says that there is no exit yet.
  EXPECT_EQ(wire::hex(frames::reaped(1, std::nullopt, Usage{})).substr(18, 2), "00");
}

TEST(Writers, PacedStaysWithinTheBound) {
  // Three texts of 2 MiB each, made of three-byte characters: the first whole,
  // the second cut on a character boundary, the third empty.
  std::string big;
  while (big.size() < 2 * 1024 * 1024) big += "\xE2\x82\xAC";
  Failure failure{big, FailureKind::stale};
  std::vector<frames::Kept> results = {{frames::Kept::changed, {}},
                                       {frames::Kept::failed, failure},
                                       {frames::Kept::failed, failure},
                                       {frames::Kept::failed, failure}};
  // Four results, of which the first carries no text, so a success has to take its place in the
  // frame without disturbing the failures after it.
  std::string frame = frames::paced(5, results);
  // The bound is on the body, so the four bytes of the prefix come on top.
  EXPECT_LE(frame.size(), 4u + frames::max_body);
  // Skips the prefix (4), then kind, id and count (9), then the single byte of the changed result,
  // and lands on the first failure.
  std::size_t at = 4 + 9 + 1;
  std::vector<std::string> texts;
  for (int i = 0; i < 3; ++i) {
    EXPECT_EQ(frame[at], 2);
    // Each failure has a byte 2, a kind byte, 11 for stale, and a four-byte length: six bytes
    // before its text. Even the third, left without text, must keep these six.
    EXPECT_EQ(frame[at + 1], 11);
    std::uint32_t length;
    std::memcpy(&length, frame.data() + at + 2, 4);
    texts.push_back(frame.substr(at + 6, length));
    at += 6 + length;
  }
  // The walk ends exactly at the end of the frame, so the lengths written agree with the texts
  // after they were cut.
  EXPECT_EQ(at, frame.size());
  EXPECT_EQ(texts[0], big);
  EXPECT_TRUE(frames::is_utf8(texts[1]));
  EXPECT_GT(texts[1].size(), 0u);
  EXPECT_LT(texts[1].size(), big.size());
  EXPECT_EQ(texts[2], "");
  // The characters are three bytes long, so cutting on a boundary gives up at most two bytes. A
  // larger gap would mean that text was dropped although it still fitted.
  EXPECT_GT(frame.size(), 4u + frames::max_body - 3);

  // Well below the bound a text has to arrive whole.
  std::string few = frames::paced(6, {{frames::Kept::failed, Failure{"stale birth", FailureKind::stale}}});
  EXPECT_NE(few.find("stale birth"), std::string::npos);
}

TEST(Failures, KindByErrorNumber) {
  struct Case { int error; FailureKind kind; };
  // Only the first entry spells out its type; the compiler deduces the list's element type from
  // it. EINVAL and ECHILD stand for the numbers without a kind of their own, which become system.
  for (Case c : {Case{EPERM, FailureKind::denied}, {EACCES, FailureKind::denied}, {ENOENT, FailureKind::not_found},
                 {ESRCH, FailureKind::gone}, {ENFILE, FailureKind::out_of_descriptors},
                 {EMFILE, FailureKind::out_of_descriptors}, {ENOTSUP, FailureKind::unsupported},
                 {ESTALE, FailureKind::stale}, {EINVAL, FailureKind::system}, {ECHILD, FailureKind::system}})
    EXPECT_EQ(kind_of(c.error), c.kind) << c.error;
  // Both the wording and the number 116 are those of Linux, so this line is tied to that platform.
  EXPECT_EQ(sys::failure(ESTALE, "tempo of 5"), (Failure{"tempo of 5: Stale file handle (os error 116)", FailureKind::stale}));
  // An error number of 0 still gives a failure, of kind system.
  EXPECT_EQ(sys::failure(0, "x").kind, FailureKind::system);
}

}  // namespace
