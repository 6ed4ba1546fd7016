// The frame reader, the frame checks and the writer, from bytes in memory.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <chrono>
#include <functional>
#include <thread>
#include <string>
#include <vector>

#include "protocol.h"
#include "writer.h"

namespace {

using engine::Json;

// Eight bytes, header length first, each number with its highest byte first: prefix(2, 10) gives
// 00 00 00 02 00 00 00 0a. The lengths are not tied to any data, so a case can announce more than
// it delivers.
std::string prefix(std::uint32_t header, std::uint32_t payload) {
  std::string p;
  for (std::uint32_t v : {header, payload})
    for (int shift = 24; shift >= 0; shift -= 8) p.push_back(static_cast<char>((v >> shift) & 0xff));
  return p;
}

// Takes both lengths from the strings themselves, so a frame built here is never truncated and can
// fail only on a limit or on its contents.
std::string frame(const std::string& header, const std::string& payload = "") {
  return prefix(static_cast<std::uint32_t>(header.size()), static_cast<std::uint32_t>(payload.size())) + header +
         payload;
}

// The message of the first violation, "" when the frame passes the reader and
// the checks, "end" at a clean end of input.
std::string outcome(const std::string& bytes) {
  engine::MemoryInput input(bytes.data(), bytes.size());
  // The reader and the checks throw the same exception type, so a case names a message and not the
  // stage it comes from. Only the first frame is read; bytes after it would go unnoticed.
  try {
    auto f = engine::read_frame(input);
    if (!f) return "end";
    engine::check_frame(std::move(*f));
    return "";
  } catch (const engine::ProtocolError& e) {
    return e.what();
  }
}

// The bytes are a std::string and not a C string because prefixes and some headers hold NUL bytes.
struct Case {
  const char* what;
  std::string bytes;
  std::string message;
};

// Several frames break two rules at once to pin which is reported first. The order differs by
// type: quit with key x and payload "ab" complains of the key, while vad.open with no keys and
// payload "ab" complains of the payload. Reordering the checks changes these messages even though
// the same frames are still refused.
TEST(FrameChecks, EachViolationHasItsMessage) {
  // Both lengths are one above their limits, 65536 and 67108864, so the message shows that the
  // header length is judged first. No bytes follow the prefix, so the limits must be applied
  // before the body is read; otherwise this would come out as a truncated header.
  const std::string big_payload_prefix = prefix(65537, 67108865);
  // Strings with a NUL inside are given an explicit length, since the plain constructor stops at
  // the first NUL. The quit object is 15 characters, so 16 takes in the NUL after it and 17 the x
  // as well.
  const std::vector<Case> cases = {
      {"empty input", "", "end"},
      {"three bytes of a prefix", std::string("\0\0\0", 3), "truncated frame prefix"},
      {"seven bytes of a prefix", prefix(2, 0).substr(0, 7), "truncated frame prefix"},
      {"header length 0", prefix(0, 0), "frame header exceeds protocol limit"},
      {"header length 65537 before a too large payload", big_payload_prefix, "frame header exceeds protocol limit"},
      {"payload too large", prefix(2, 67108865), "frame payload exceeds protocol limit"},
      {"short header", prefix(10, 0) + "{}", "truncated frame header"},
      {"short payload", prefix(2, 10) + "{}abc", "truncated frame payload"},
      {"array header", frame("[1]"), "frame header is not a JSON object"},
      {"unfinished object", frame("{\"type\":"), "frame header is not a JSON object"},
      {"object then text", frame("{\"type\":\"quit\"} x"), "frame header is not a JSON object"},
      {"object, NUL byte, then text", frame(std::string("{\"type\":\"quit\"}\0x", 17)),
       "frame header is not a JSON object"},
      {"object then a NUL byte", frame(std::string("{\"type\":\"quit\"}\0", 16)),
       "frame header is not a JSON object"},
      {"comment", frame("{\"type\":\"quit\"/* c */}"), "frame header is not a JSON object"},
      {"invalid UTF-8 in the header", frame("{\"type\":\"\xff\"}"), "frame header is not a JSON object"},
      {"white space around the object", frame(" {\"type\":\"quit\"}\n"), ""},
      {"empty object", frame("{}"), "frame header has no type"},
      {"numeric type", frame("{\"type\":3}"), "frame header has no type"},
      {"quit", frame("{\"type\":\"quit\"}"), ""},
      {"quit with a key, before its payload", frame("{\"type\":\"quit\",\"x\":\"1\"}", "ab"), "unknown field x"},
      {"quit with a payload", frame("{\"type\":\"quit\"}", "ab"), "quit carries an unexpected payload"},
      {"unknown type with a payload", frame("{\"type\":\"hello\"}", "ab"), "hello carries an unexpected payload"},
      {"unknown type", frame("{\"type\":\"hello\"}"), "unknown message type hello"},
      {"type compared with its case", frame("{\"type\":\"Quit\"}"), "unknown message type Quit"},
      {"vad.open without id", frame("{\"type\":\"vad.open\",\"stream\":\"s\"}"), "missing field id"},
      {"vad.open without id and stream names id", frame("{\"type\":\"vad.open\"}"), "missing field id"},
      {"vad.open with extra", frame("{\"type\":\"vad.open\",\"id\":\"1\",\"stream\":\"s\",\"extra\":\"e\"}"),
       "unknown field extra"},
      {"vad.open with an empty id", frame("{\"type\":\"vad.open\",\"id\":\"\",\"stream\":\"s\"}"),
       "id must be a non-empty string"},
      {"vad.open id checked before stream", frame("{\"type\":\"vad.open\",\"stream\":1,\"id\":null}"),
       "id must be a non-empty string"},
      {"vad.open with a numeric stream", frame("{\"type\":\"vad.open\",\"id\":\"1\",\"stream\":7}"),
       "stream must be a non-empty string"},
      {"vad.open with a payload", frame("{\"type\":\"vad.open\"}", "ab"), "vad.open carries an unexpected payload"},
      {"vad.audio without samples", frame("{\"type\":\"vad.audio\",\"stream\":\"s\"}"),
       "vad.audio carries no samples"},
      {"vad.audio with a partial sample", frame("{\"type\":\"vad.audio\",\"stream\":\"s\"}", "abc"),
       "PCM payload holds a partial sample"},
      {"vad.audio keys before payload", frame("{\"type\":\"vad.audio\"}"), "missing field stream"},
      {"vad.audio samples before the stream name", frame("{\"type\":\"vad.audio\",\"stream\":\"\"}", "abc"),
       "PCM payload holds a partial sample"},
      {"vad.audio with an empty stream", frame("{\"type\":\"vad.audio\",\"stream\":\"\"}", "ab"),
       "stream must be a non-empty string"},
      {"vad.audio", frame("{\"type\":\"vad.audio\",\"stream\":\"s\"}", "ab"), ""},
      {"vad.reset with id", frame("{\"type\":\"vad.reset\",\"stream\":\"s\",\"id\":\"1\"}"), "unknown field id"},
      {"vad.end without stream", frame("{\"type\":\"vad.end\",\"id\":\"1\"}"), "missing field stream"},
      {"vad.close", frame("{\"type\":\"vad.close\",\"stream\":\"s\"}"), ""},
      {"load without path", frame("{\"type\":\"load\",\"id\":\"1\"}"), "missing field path"},
      {"load with an object path", frame("{\"type\":\"load\",\"id\":\"1\",\"path\":{}}"),
       "path must be a non-empty string"},
      {"unload", frame("{\"type\":\"unload\",\"id\":\"1\"}"), ""},
      {"cancel with language", frame("{\"type\":\"cancel\",\"id\":\"1\",\"language\":\"en\"}"),
       "unknown field language"},
      {"transcribe without samples", frame("{\"type\":\"transcribe\",\"id\":\"1\"}"),
       "transcribe carries no samples"},
      {"transcribe language before samples", frame("{\"type\":\"transcribe\",\"id\":\"1\",\"language\":5}", "abc"),
       "language must be a non-empty string"},
      {"transcribe id before language", frame("{\"type\":\"transcribe\",\"language\":5,\"id\":\"\"}", "ab"),
       "id must be a non-empty string"},
      {"transcribe with a partial sample", frame("{\"type\":\"transcribe\",\"id\":\"1\"}", "abc"),
       "PCM payload holds a partial sample"},
      {"transcribe with another key", frame("{\"type\":\"transcribe\",\"id\":\"1\",\"lang\":\"en\"}", "ab"),
       "unknown field lang"},
      {"transcribe", frame("{\"type\":\"transcribe\",\"id\":\"1\",\"language\":\"en\"}", "ab"), ""},
  };
  // EXPECT lets the loop go on after a mismatch, and the printed name tells which case it was.
  for (const Case& c : cases) EXPECT_EQ(outcome(c.bytes), c.message) << c.what;
}

// An empty non-blocking pipe makes read fail with EAGAIN. The input has to wait for more bytes
// then, and not take it for an error or for the end.
TEST(FrameChecks, NonBlockingInputIsWaitedOn) {
  int fds[2];
  ASSERT_EQ(pipe2(fds, O_NONBLOCK), 0);
  const std::string bytes = frame("{\"type\":\"unload\",\"id\":\"1\"}");
  // Half a prefix now, the rest once the reader has found the pipe empty.
  ASSERT_EQ(write(fds[1], bytes.data(), 4), 4);
  // The pause gives the reader time to use up the first four bytes and meet an empty pipe. Closing
  // the descriptor after the write is what gives the second read_frame its end of input.
  std::thread writer([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    EXPECT_EQ(write(fds[1], bytes.data() + 4, bytes.size() - 4), static_cast<ssize_t>(bytes.size() - 4));
    close(fds[1]);
  });
  engine::FdInput input(fds[0]);
  std::string result;
  // An exception that left the test here would destroy the thread while still joinable, which ends
  // the whole process, so the error is turned into a result and compared after the join.
  try {
    auto f = engine::read_frame(input);
    result = f ? engine::check_frame(std::move(*f)).id : "end";
    // After the only frame the reader must report a clean end, so a second frame spoils the
    // expected "1".
    if (engine::read_frame(input)) result += " and more";
  } catch (const engine::ProtocolError& e) {
    result = e.what();
  }
  // The join comes before the reading end is closed; a write to a pipe without a reader would
  // raise SIGPIPE.
  writer.join();
  close(fds[0]);
  EXPECT_EQ(result, "1");
}

// Gives `good` bytes, then fails as a broken descriptor does.
class FailingInput : public engine::Input {
 public:
  explicit FailingInput(std::string good) : good_(std::move(good)) {}
  // Hands out at most `size` bytes and drops them from the front, so successive reads continue
  // where the last one stopped. Once nothing is left it returns -1, an error, and not 0, which
  // would mean end of input.
  long read(void* into, std::size_t size) override {
    if (good_.empty()) return -1;
    std::size_t n = std::min(size, good_.size());
    std::memcpy(into, good_.data(), n);
    good_.erase(0, n);
    return static_cast<long>(n);
  }

 private:
  // The bytes not yet handed out.
  std::string good_;
};

// A failed read is reported as a truncation of the part being read. The first case fails before
// any byte arrives and still gives an error, whereas an empty input that ends normally is no
// violation.
TEST(FrameChecks, ReadErrorsAreTruncations) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"", "truncated frame prefix"},
      {prefix(4, 0), "truncated frame header"},
      {prefix(2, 4) + "{}", "truncated frame payload"},
  };
  for (const auto& [good, message] : cases) {
    FailingInput input(good);
    try {
      engine::read_frame(input);
      // Without this line a read_frame that returned normally would let the case pass unnoticed.
      ADD_FAILURE() << "no error for " << message;
    } catch (const engine::ProtocolError& e) {
      EXPECT_EQ(e.what(), message);
    }
  }
}

// The accepting side of both limits; one more byte in either length is refused in the table of
// cases.
TEST(FrameChecks, LimitsThemselvesAreAccepted) {
  std::string header = "{\"type\":\"transcribe\",\"id\":\"1\"}";
  // JSON allows white space after the object, so padding with spaces brings the header to exactly
  // 65536 bytes and keeps it valid.
  header.resize(65536, ' ');
  // An even number of bytes, so the payload also passes the check for whole samples.
  std::string payload(67108864, '\0');
  EXPECT_EQ(outcome(frame(header, payload)), "");
}

TEST(FrameChecks, DuplicateKeyKeepsTheLaterValueInTheFirstPlace) {
  std::string bytes = frame("{\"id\":\"a\",\"type\":\"unload\",\"id\":\"b\"}");
  engine::MemoryInput input(bytes.data(), bytes.size());
  auto f = engine::read_frame(input);
  ASSERT_TRUE(f);
  // The later value "b" wins, but id still stands before type, where its first occurrence was. The
  // dump is compared before check_frame, which is given the frame by move.
  EXPECT_EQ(f->header.dump(), "{\"id\":\"b\",\"type\":\"unload\"}");
  EXPECT_EQ(engine::check_frame(std::move(*f)).id, "b");
}

// The second frame is read correctly only if the first read consumed exactly its own bytes,
// neither fewer nor more.
TEST(FrameChecks, FramesFollowBackToBack) {
  std::string bytes = frame("{\"type\":\"vad.open\",\"id\":\"1\",\"stream\":\"s\"}") +
                      frame("{\"type\":\"vad.audio\",\"stream\":\"s\"}", std::string("\x00\x80\xff\x7f", 4));
  engine::MemoryInput input(bytes.data(), bytes.size());
  auto first = engine::check_frame(std::move(*engine::read_frame(input)));
  EXPECT_EQ(first.kind, engine::Kind::vad_open);
  EXPECT_EQ(first.stream, "s");
  auto second = engine::check_frame(std::move(*engine::read_frame(input)));
  EXPECT_EQ(second.kind, engine::Kind::vad_audio);
  EXPECT_EQ(second.bytes.size(), 4u);
  // With the last payload byte consumed, the input is at a frame boundary and the reader returns
  // nothing instead of throwing.
  EXPECT_FALSE(engine::read_frame(input));
}

TEST(Samples, ConvertLittleEndianPcm) {
  // Four 16-bit samples, low byte first: 00 80 is -32768, ff 7f is 32767, then 0 and 1. Each is
  // divided by 32768, a power of two, so the floats are exact and can be compared with EXPECT_EQ.
  std::vector<std::uint8_t> pcm = {0x00, 0x80, 0xff, 0x7f, 0x00, 0x00, 0x01, 0x00};
  auto samples = engine::samples_of(pcm);
  ASSERT_EQ(samples.size(), 4u);
  EXPECT_EQ(samples[0], -1.0f);
  EXPECT_EQ(samples[1], 0.999969482421875f);
  EXPECT_EQ(samples[2], 0.0f);
  EXPECT_EQ(samples[3], 1.0f / 32768.0f);
  // No bytes give no samples and no error, while an odd count cannot be split into pairs and
  // throws.
  EXPECT_TRUE(engine::samples_of({}).empty());
  EXPECT_THROW(engine::samples_of({1, 2, 3}), engine::ProtocolError);
}

// Reads what a Writer put into a pipe.
std::string written(const std::function<void(engine::Writer&)>& write) {
  int fds[2];
  EXPECT_EQ(pipe(fds), 0);
  {
    engine::Writer writer(fds[1]);
    // Nothing reads the pipe until this call returns, so the output has to fit in the pipe's
    // buffer; a longer one would block here for good.
    write(writer);
  }
  // A Writer does not close its descriptor. The read loop below ends only when the last writing
  // end is closed.
  close(fds[1]);
  std::string out;
  char buffer[4096];
  ssize_t n;
  while ((n = read(fds[0], buffer, sizeof buffer)) > 0) out.append(buffer, static_cast<std::size_t>(n));
  close(fds[0]);
  return out;
}

TEST(Writer, LinesAreCompactOrderedAndUtf8) {
  struct Line {
    Json message;
    std::string text;
  };
  // The expected texts pin key order, the ".0" kept on 1.0, and ü written as it is and not as an
  // escape. The bytes e4 b8 start a three-byte character and together become one U+FFFD (ef bf
  // bd). "\xff" and "b" are separate literals because the escape would otherwise take the b as a
  // hexadecimal digit. The float 0.1f widened to double prints its extra digits, and NaN, which
  // JSON lacks, becomes null.
  const std::vector<Line> lines = {
      {Json{{"type", "vad.probs"}, {"stream", "s"}, {"at", 0}, {"samples", 512}, {"probs", {0.5, 1.0}}},
       "{\"type\":\"vad.probs\",\"stream\":\"s\",\"at\":0,\"samples\":512,\"probs\":[0.5,1.0]}\n"},
      {Json{{"type", "result"}, {"text", "grüß \"x\"\n"}}, "{\"type\":\"result\",\"text\":\"grüß \\\"x\\\"\\n\"}\n"},
      {Json{{"text", "cut \xe4\xb8"}}, "{\"text\":\"cut \xef\xbf\xbd\"}\n"},
      {Json{{"text", "a\xff" "b"}}, "{\"text\":\"a\xef\xbf\xbd" "b\"}\n"},
      {Json{{"p", static_cast<double>(0.1f)}, {"n", std::nan("")}}, "{\"p\":0.10000000149011612,\"n\":null}\n"},
  };
  // Each message gets its own pipe and Writer, so one line's bytes cannot run into the next
  // comparison.
  for (const Line& line : lines) EXPECT_EQ(written([&](engine::Writer& w) { w.send(line.message); }), line.text);
}

// Whole lines are compared, so the position of the keys counts as well as their values, with one,
// two and no extra keys.
TEST(Writer, ErrorPutsExtraKeysBetweenTypeAndCode) {
  EXPECT_EQ(written([](engine::Writer& w) { w.error({{"id", "7"}}, "model-missing", "No Whisper model is loaded."); }),
            "{\"type\":\"error\",\"id\":\"7\",\"code\":\"model-missing\",\"message\":\"No Whisper model is loaded.\"}\n");
  EXPECT_EQ(written([](engine::Writer& w) {
              w.error({{"id", "1"}, {"stream", "s"}}, "stream-exists", "The detector stream is already open.");
            }),
            "{\"type\":\"error\",\"id\":\"1\",\"stream\":\"s\",\"code\":\"stream-exists\",\"message\":\"The "
            "detector stream is already open.\"}\n");
  EXPECT_EQ(written([](engine::Writer& w) { w.error(Json::object(), "invocation", "usage"); }),
            "{\"type\":\"error\",\"code\":\"invocation\",\"message\":\"usage\"}\n");
}

TEST(Writer, WaitsOnAFullNonBlockingPipe) {
  int fds[2];
  ASSERT_EQ(pipe(fds), 0);
  // Only the writing end is made non-blocking; the reader thread relies on its own reads blocking
  // until data comes.
  fcntl(fds[1], F_SETFL, O_NONBLOCK);
  // A line is 3009 bytes, so two do not fit into 4096 and the writer meets a full pipe. All 20
  // lines come to 60180 bytes, which would fit into Linux's usual 65536 without any wait.
  fcntl(fds[1], F_SETPIPE_SZ, 4096);
  const std::string text(3000, 'x');
  const int lines = 20;
  // Only the reader thread appends to this, and the test looks at it after the join, so it needs
  // no lock.
  std::string out;
  std::thread reader([&] {
    char buffer[512];
    ssize_t n;
    while ((n = read(fds[0], buffer, sizeof buffer)) > 0) {
      out.append(buffer, static_cast<std::size_t>(n));
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
  });
  {
    engine::Writer writer(fds[1]);
    for (int i = 0; i < lines; ++i) writer.send(Json{{"t", text}});
  }
  // The reader's loop ends when the writing end is closed, so closing after the join would wait
  // forever.
  close(fds[1]);
  reader.join();
  close(fds[0]);
  std::string line = "{\"t\":\"" + text + "\"}\n";
  // A line dropped or cut on a full pipe would make the total smaller than 60180.
  EXPECT_EQ(out.size(), lines * line.size());
}

}  // namespace
