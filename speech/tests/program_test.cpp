// auderin as the host runs it: frames into its standard input, JSON lines out
// of its standard output, and its exit status.
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <thread>

#include "child.h"

namespace {

using test::Child;
using test::fixture;
using test::frame;
using test::Json;

// Held here word for word because the "invocation" error line is compared whole; a change to the
// program's usage text must be made here as well.
const std::string usage = "usage: auderin --silero <path> [--threads <count>]";

// The fixture's pair comes first and `more` follows it, so {"--threads", "2"} gives --silero
// <fixture> --threads 2.
std::vector<std::string> with_silero(std::vector<std::string> more = {}) {
  std::vector<std::string> args = {"--silero", fixture("silero.bin")};
  args.insert(args.end(), more.begin(), more.end());
  return args;
}

// Fills the keys in the order Writer::error does: type, then the extras, then code and message.
// With an id and a stream as extras that gives type, id, stream, code, message.
Json error_line(const std::string& code, const std::string& message, Json extra = Json::object()) {
  Json line = {{"type", "error"}};
  for (auto& item : extra.items()) line[item.key()] = item.value();
  line["code"] = code;
  line["message"] = message;
  return line;
}

// Starts auderin and checks its ready line.
void expect_ready(Child& child) {
  // ASSERT_TRUE leaves only this helper, not the calling test, so after a missing ready line the
  // test goes on and reports further failures.
  auto ready = child.line();
  ASSERT_TRUE(ready);
  EXPECT_EQ((*ready)["type"], "ready");
  // The process id differs from run to run, so only its sign can be checked.
  EXPECT_GT((*ready)["pid"].get<long>(), 0);
  // Compares the text from the rate to the closing brace, which pins the key order and rules out a
  // field after the window. A line with no rate makes substr throw, which gtest reports as a
  // failure.
  EXPECT_EQ(ready->dump().substr(ready->dump().find(",\"rate\"")), ",\"rate\":16000,\"window\":512}");
}

TEST(Invocation, BadCommandLinesGiveTheUsageAndStatus2) {
  const std::string silero = fixture("silero.bin");
  // The thread counts mark the edges of what is accepted: zero, a sign, a leading blank and an
  // empty value are refused. So is 2147483648, one more than the largest 32-bit int, while the
  // next test shows 2147483647 passing. Option names are case-sensitive, and the "=" form is not
  // understood.
  const std::vector<std::vector<std::string>> cases = {
      {},
      {"--silero"},
      {"--silero", ""},
      {"--silero", silero, "--threads"},
      {"--silero", silero, "--threads", "0"},
      {"--silero", silero, "--threads", "-1"},
      {"--silero", silero, "--threads", "+4"},
      {"--silero", silero, "--threads", " 4"},
      {"--silero", silero, "--threads", "99999999999"},
      {"--silero", silero, "--threads", "2147483648"},
      {"--silero", silero, "--threads", ""},
      {"--threads", "4"},
      {"--verbose", "1", "--silero", silero},
      {"--Silero", silero},
      {"--silero=" + silero, "x"},
      {"--silero", silero, "extra"},
  };
  for (const auto& args : cases) {
    Child child(args);
    // Brackets around each argument keep an empty one visible in a failure message: {"--silero",
    // ""} prints as [--silero][].
    std::string joined;
    for (const auto& a : args) joined += "[" + a + "]";
    // Comparing all the output with a one-element list also proves that no ready line came before
    // the error.
    EXPECT_EQ(child.rest(), std::vector<Json>{error_line("invocation", usage)}) << joined;
    EXPECT_EQ(child.wait(), 2) << joined;
  }
}

TEST(Invocation, ValidCommandLinesReachReady) {
  const std::string silero = fixture("silero.bin");
  // A repeated option takes its last value: the nonexistent first path does no harm because a good
  // one follows, and 2147483647 threads give way to 2. Leading zeros are allowed in a count.
  const std::vector<std::vector<std::string>> cases = {
      {"--silero", silero},
      {"--silero", "/nonexistent", "--silero", silero},
      {"--threads", "007", "--silero", silero},
      {"--silero", silero, "--threads", "2147483647", "--threads", "2"},
  };
  for (const auto& args : cases) {
    Child child(args);
    expect_ready(child);
    // End of input without a quit frame is a normal end as well, with no further line and status
    // 0.
    child.close_input();
    EXPECT_TRUE(child.rest().empty());
    EXPECT_EQ(child.wait(), 0);
  }
}

TEST(Invocation, UnusableSileroModelsStopWithStatus1) {
  namespace fs = std::filesystem;
  // The process id in the name keeps test processes that run at the same time from sharing the
  // file.
  const std::string text = fs::temp_directory_path() / ("auderin-text-" + std::to_string(getpid()));
  // The unnamed stream is destroyed at the end of this statement, which flushes and closes the
  // file before a child opens it.
  std::ofstream(text) << "not a model\n";
  // The bytes ff and fe never occur in UTF-8. Writer::serialise replaces each with U+FFFD, bytes
  // ef bf bd, so the expected message holds two of them. A hex escape runs on over hex digits, so
  // the dot after \xfe is what ends it here.
  const std::string invalid_utf8 = "/nonexistent/\xff\xfe.bin";
  struct Case {
    std::string path;
    std::string message;
  };
  // Two kinds of failure are told apart: a file that does not load as Silero, a Whisper model
  // included, is named by its path, while one that loads but has another window size gets a
  // message without the path.
  const std::vector<Case> cases = {
      {"/nonexistent/silero.bin", "Silero could not be loaded from /nonexistent/silero.bin."},
      {text, "Silero could not be loaded from " + text + "."},
      {fixture("whisper-small.bin"), "Silero could not be loaded from " + fixture("whisper-small.bin") + "."},
      {fixture("silero-w256.bin"), "Silero does not compute one probability per 512 samples."},
      {invalid_utf8, "Silero could not be loaded from /nonexistent/\xef\xbf\xbd\xef\xbf\xbd.bin."},
  };
  for (const Case& c : cases) {
    Child child({"--silero", c.path});
    EXPECT_EQ(child.rest(), std::vector<Json>{error_line("detector-unavailable", c.message)}) << c.path;
    EXPECT_EQ(child.wait(), 1) << c.path;
  }
  fs::remove(text);
}

// A FIFO (or anything but a regular file) is refused at once: opening one to
// read would wait for a writer that never comes.
TEST(Invocation, SileroPathThatIsNoRegularFileStopsWithStatus1) {
  namespace fs = std::filesystem;
  const std::string fifo = fs::temp_directory_path() / ("auderin-fifo-" + std::to_string(getpid()));
  // mkfifo fails if the name already exists, so a FIFO left behind under the same process id would
  // stop the test here.
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  // The entries are spelled out as std::string because a braced list in a range-for needs one
  // common element type.
  for (const std::string& path : {fifo, std::string(fs::temp_directory_path()), std::string("/dev/null")}) {
    Child child({"--silero", path});
    EXPECT_EQ(child.rest(), std::vector<Json>{error_line("detector-unavailable",
                                                         "Silero could not be loaded from " + path + ".")})
        << path;
    EXPECT_EQ(child.wait(), 1) << path;
  }
  fs::remove(fifo);
}

TEST(Lifecycle, QuitEndsTheRunAndLaterFramesAreNotRead) {
  Child child(with_silero());
  expect_ready(child);
  // Both parts go out in one send. Had the program read on after quit, the trailing bytes would
  // have led to a protocol error line and status 2 in place of silence and 0.
  child.send(frame({{"type", "quit"}}) + "garbage that is never read");
  EXPECT_TRUE(child.rest().empty());
  EXPECT_EQ(child.wait(), 0);
}

TEST(Lifecycle, VanishedHostEndsTheProgramEvenWithSigpipeIgnored) {
  // An ignored signal stays ignored across exec, so a host can hand that state down. Writer::send
  // drops a failed write without a word and relies on the signal to end the program, so the
  // expected status shows that the default action is in force again.
  Child child(with_silero(), /*ignore_sigpipe=*/true);
  expect_ready(child);
  // Closed before the frame is sent, so that the answer to vad.open is the write that meets the
  // broken pipe.
  child.close_output();
  child.send(frame({{"type", "vad.open"}, {"id", "1"}, {"stream", "s"}}));
  EXPECT_EQ(child.wait(), -SIGPIPE);
}

// A host copies the program alone into its bundle, so the build tree must
// give it nothing at run time.
TEST(Bundle, TheProgramLoadsNoLibraryOfTheBuildTree) {
  namespace fs = std::filesystem;
  // The trailing slash limits the search to paths inside the tree: /b/build/ does not match a
  // library in /b/build-old.
  const std::string tree = test::env("AUDERIN_BUILD_TREE") + "/";
  // The dynamic loader's own account of what it maps, as ldd shows it.
  std::FILE* trace = ::popen(("LD_TRACE_LOADED_OBJECTS=1 '" + test::program() + "'").c_str(), "r");
  ASSERT_NE(trace, nullptr);
  std::string listing;
  char chunk[4096];
  while (std::size_t n = std::fread(chunk, 1, sizeof chunk, trace)) listing.append(chunk, n);
  EXPECT_EQ(::pclose(trace), 0) << listing;
  // Proves that the listing is a real one; an empty listing would satisfy the next check without
  // showing anything.
  EXPECT_NE(listing.find("libc.so"), std::string::npos) << listing;
  EXPECT_EQ(listing.find(tree), std::string::npos) << listing;

  // mkdtemp writes the chosen name over the X characters, so this has to be a writable array and
  // not a pointer to a literal.
  char dir[] = "/tmp/auderin-bundle-XXXXXX";
  ASSERT_NE(::mkdtemp(dir), nullptr);
  const std::string alone = std::string(dir) + "/auderin";
  fs::copy_file(test::program(), alone);
  fs::permissions(alone, fs::perms::owner_all);
  {
    // Runs the copy, not the built program. The enclosing block destroys the Child before its
    // directory is removed.
    Child child(with_silero(), false, alone);
    expect_ready(child);
    child.close_input();
    EXPECT_TRUE(child.rest().empty());
    EXPECT_EQ(child.wait(), 0);
  }
  fs::remove_all(dir);
}

TEST(Protocol, ViolationsEndTheRunWithOneErrorLine) {
  struct Case {
    std::string bytes;
    std::string message;
  };
  // The strings with zero bytes carry an explicit length, since a plain literal would end at its
  // first zero. Some cases break two rules and so pin the order of the checks: hello with a
  // payload is refused for the payload before its unknown type, and transcribe with a bad language
  // and three bytes of PCM for the language before the partial sample.
  const std::vector<Case> cases = {
      {std::string("\0\0\0", 3), "truncated frame prefix"},
      {std::string("\0\0\0\0\0\0\0\0", 8), "frame header exceeds protocol limit"},
      {test::frame_text("{}"), "frame header has no type"},
      {test::frame_text("[]"), "frame header is not a JSON object"},
      {test::frame_text("{\"type\":\"hello\"}", "ab"), "hello carries an unexpected payload"},
      {test::frame_text("{\"type\":\"hello\"}"), "unknown message type hello"},
      {test::frame_text("{\"type\":\"vad.open\"}"), "missing field id"},
      {test::frame_text("{\"type\":\"transcribe\",\"id\":\"1\",\"language\":3}", "abc"),
       "language must be a non-empty string"},
      {test::frame_text("{\"type\":\"transcribe\",\"id\":\"1\"}", "abc"), "PCM payload holds a partial sample"},
      {test::frame_text("{\"type\":\"load\",\"id\":\"1\",\"path\":\"/x\"}").substr(0, 20), "truncated frame header"},
  };
  for (const Case& c : cases) {
    // A violation ends the program, so each case needs a new one.
    Child child(with_silero());
    expect_ready(child);
    child.send(c.bytes);
    // The truncated cases are recognised only at end of input; with the pipe left open the reader
    // would wait for the missing bytes.
    child.close_input();
    EXPECT_EQ(child.rest(), std::vector<Json>{error_line("protocol-error", c.message)}) << c.message;
    EXPECT_EQ(child.wait(), 2) << c.message;
  }
}

// A program with the Silero model, talked to one frame at a time.
class Session : public ::testing::Test {
 protected:
  // Takes the ready line off the output, so that the first next() of a test returns the answer to
  // its first frame.
  void SetUp() override { expect_ready(child_); }

  void send(const Json& header, const std::string& payload = "") { child_.send(frame(header, payload)); }
  void audio(const std::string& stream, const std::string& pcm) {
    send({{"type", "vad.audio"}, {"stream", stream}}, pcm);
  }
  // A missing line is recorded as a failure and returned as a null Json. A test can still index or
  // compare that value, so it runs on to its other checks instead of crashing.
  Json next() {
    auto line = child_.line();
    EXPECT_TRUE(line) << "no line";
    return line.value_or(Json());
  }
  // Ends the run and returns every line not yet read.
  std::vector<Json> finish() {
    // The order matters: closing the input makes the program end, reading to the end empties its
    // output so that it cannot block on a full pipe, and only then is its status collected.
    child_.close_input();
    auto lines = child_.rest();
    EXPECT_EQ(child_.wait(), 0);
    return lines;
  }

  // Lines until `count` "vad.ended" lines have come, those included.
  std::vector<Json> until_ended(int count) {
    // Counts "vad.ended" lines of whatever stream or id. Lines of several streams come back mixed,
    // and probabilities_of sorts them out by name.
    std::vector<Json> lines;
    while (count > 0) {
      auto line = child_.line();
      if (!line) {
        ADD_FAILURE() << "output ended early";
        break;
      }
      if ((*line)["type"] == "vad.ended") --count;
      lines.push_back(*line);
    }
    return lines;
  }

  // gtest builds a new fixture object for each test, so no test sees the streams or models of
  // another.
  Child child_{with_silero({"--threads", "2"})};
};

// Takes a count of samples, not bytes: a sample is two bytes wide, so 512 samples are 1024 zero
// bytes.
std::string silence(std::size_t samples) { return std::string(2 * samples, '\0'); }

TEST_F(Session, WindowsPositionsAndTail) {
  send({{"type", "vad.open"}, {"id", "o"}, {"stream", "a"}});
  // The parentheses around the Json are needed: without them the preprocessor would take the
  // commas between the braces as separators of macro arguments.
  EXPECT_EQ(next(), (Json{{"type", "vad.opened"}, {"id", "o"}, {"stream", "a"}}));
  audio("a", silence(100));
  audio("a", silence(500));
  // The first frame, at 100 samples, fills no window and gets no line. With the second there are
  // 600: one window of 512 goes out and 88 samples wait.
  Json probs = next();
  EXPECT_EQ(probs["type"], "vad.probs");
  EXPECT_EQ(probs["stream"], "a");
  EXPECT_EQ(probs["at"], 0);
  EXPECT_EQ(probs["samples"], 512);
  EXPECT_EQ(probs["probs"].size(), 1u);
  // 88 pending and 1124 more: 1212, of which two windows go now.
  audio("a", silence(1124));
  probs = next();
  // The position is that of the first sample of the first window in the line. 1212 less 1024
  // leaves 188 samples pending.
  EXPECT_EQ(probs["at"], 512);
  EXPECT_EQ(probs["samples"], 1024);
  EXPECT_EQ(probs["probs"].size(), 2u);
  send({{"type", "vad.end"}, {"id", "e1"}, {"stream", "a"}});
  probs = next();
  // Ending the stream sends the 188 samples left over. They get one probability, and "samples"
  // reports the 188 that really came, not a full window. The position is 512 + 1024 = 1536.
  EXPECT_EQ(probs["at"], 1536);
  EXPECT_EQ(probs["samples"], 188);
  EXPECT_EQ(probs["probs"].size(), 1u);
  EXPECT_EQ(next(), (Json{{"type", "vad.ended"}, {"id", "e1"}, {"stream", "a"}}));
  // The stream stays open after an end. With nothing pending, a second end is answered without a
  // probability line.
  send({{"type", "vad.end"}, {"id", "e2"}, {"stream", "a"}});
  EXPECT_EQ(next(), (Json{{"type", "vad.ended"}, {"id", "e2"}, {"stream", "a"}}));
  // A reset drops the pending samples but counts them.
  audio("a", silence(88));
  send({{"type", "vad.reset"}, {"stream", "a"}});
  audio("a", silence(512));
  probs = next();
  // The tail ended at 1536 + 188 = 1724, so an end does not set the position back, and neither
  // does a reset.
  EXPECT_EQ(probs["at"], 1724 + 88);
  // Twenty frames of 512: the buffer is compacted on the way, the position not.
  send({{"type", "vad.open"}, {"id", "o2"}, {"stream", "b"}});
  EXPECT_EQ(next()["type"], "vad.opened");
  for (int i = 0; i < 20; ++i) audio("b", silence(512));
  for (int i = 0; i < 19; ++i) next();
  // Nineteen lines have been read, so this one belongs to the twentieth window, which starts at 19
  // * 512 = 9728.
  EXPECT_EQ(next()["at"], 9728);
  EXPECT_TRUE(finish().empty());
}

TEST_F(Session, StreamNamesAndErrors) {
  send({{"type", "vad.open"}, {"id", "1"}, {"stream", "s"}});
  EXPECT_EQ(next()["type"], "vad.opened");
  send({{"type", "vad.open"}, {"id", "2"}, {"stream", "s"}});
  EXPECT_EQ(next(), error_line("stream-exists", "The detector stream is already open.", {{"id", "2"}, {"stream", "s"}}));
  audio("s", silence(600));
  EXPECT_EQ(next()["at"], 0);
  // A successful close gets no answer, so the next line read belongs to the second close. The 88
  // samples still pending from the 600 go without a probability.
  send({{"type", "vad.close"}, {"stream", "s"}});
  const std::string unknown = "The detector stream is not open.";
  send({{"type", "vad.close"}, {"stream", "s"}});
  EXPECT_EQ(next(), error_line("stream-unknown", unknown, {{"stream", "s"}}));
  audio("never", silence(512));
  EXPECT_EQ(next(), error_line("stream-unknown", unknown, {{"stream", "never"}}));
  send({{"type", "vad.reset"}, {"stream", "never"}});
  EXPECT_EQ(next(), error_line("stream-unknown", unknown, {{"stream", "never"}}));
  // An end has an id, which its error line repeats; audio, reset and close have none, so their
  // errors name the stream alone.
  send({{"type", "vad.end"}, {"id", "9"}, {"stream", "never"}});
  EXPECT_EQ(next(), error_line("stream-unknown", unknown, {{"id", "9"}, {"stream", "never"}}));
  // Reopened, the name is a new stream from position 0.
  send({{"type", "vad.open"}, {"id", "3"}, {"stream", "s"}});
  EXPECT_EQ(next()["type"], "vad.opened");
  audio("s", silence(512));
  EXPECT_EQ(next()["at"], 0);
  EXPECT_TRUE(finish().empty());
}

// Joins the probabilities in order of arrival across lines, so that streams cut into different
// frames can be compared value by value.
std::vector<double> probabilities_of(const std::vector<Json>& lines, const std::string& stream) {
  std::vector<double> all;
  for (const auto& line : lines)
    if (line["type"] == "vad.probs" && line["stream"] == stream)
      for (const auto& p : line["probs"]) all.push_back(p.get<double>());
  return all;
}

TEST_F(Session, ChunkSizesAndInterleavingDoNotChangeProbabilities) {
  const std::string speech = test::pcm_file("speech.raw");
  // Integer division cuts the clip to whole windows, for instance 1000 samples to 512. No stream
  // then ends with a partial window, and each must give samples / 512 probabilities.
  const std::size_t samples = speech.size() / 2 / 512 * 512;
  for (const char* name : {"whole", "small", "odd"}) send({{"type", "vad.open"}, {"id", name}, {"stream", name}});
  audio("whole", speech.substr(0, samples * 2));
  // Interleaved frames of 700 and 333 samples.
  for (std::size_t at = 0, small = 0; at < samples || small < samples;) {
    if (small < samples) {
      std::size_t n = std::min<std::size_t>(700, samples - small);
      // Offsets and lengths are in samples and substr counts bytes, hence the factor of two.
      audio("small", speech.substr(small * 2, n * 2));
      small += n;
    }
    if (at < samples) {
      std::size_t n = std::min<std::size_t>(333, samples - at);
      audio("odd", speech.substr(at * 2, n * 2));
      at += n;
    }
  }
  for (const char* name : {"whole", "small", "odd"}) send({{"type", "vad.end"}, {"id", name}, {"stream", name}});
  auto lines = until_ended(3);
  auto whole = probabilities_of(lines, "whole");
  ASSERT_EQ(whole.size(), samples / 512);
  // Compared exactly, with no tolerance: the same windows in the same order must give the same
  // numbers.
  EXPECT_EQ(probabilities_of(lines, "small"), whole);
  EXPECT_EQ(probabilities_of(lines, "odd"), whole);
  // Guards the equalities above, which a model giving one low value for everything would also
  // satisfy.
  EXPECT_GT(*std::max_element(whole.begin(), whole.end()), 0.8);
}

TEST_F(Session, ResetAndEndRestartTheModelState) {
  const std::string speech = test::pcm_file("speech.raw");
  // Eight whole windows of two-byte samples, 8192 bytes. Being whole, they leave nothing pending
  // for the reset to drop or the end to flush, so each pass adds eight probabilities.
  const std::string part = speech.substr(0, 2 * 8 * 512);
  for (const char* name : {"carried", "reset", "ended"}) send({{"type", "vad.open"}, {"id", name}, {"stream", name}});
  for (const char* name : {"carried", "reset", "ended"}) audio(name, part);
  send({{"type", "vad.reset"}, {"stream", "reset"}});
  send({{"type", "vad.end"}, {"id", "x"}, {"stream", "ended"}});
  for (const char* name : {"carried", "reset", "ended"}) audio(name, part);
  for (const char* name : {"carried", "reset", "ended"}) send({{"type", "vad.end"}, {"id", "y"}, {"stream", name}});
  // Four ends were sent: "x" in the middle of the run and "y" once for each of the three streams.
  auto lines = until_ended(4);
  auto carried = probabilities_of(lines, "carried");
  auto reset = probabilities_of(lines, "reset");
  ASSERT_EQ(carried.size(), 16u);
  ASSERT_EQ(reset.size(), 16u);
  std::vector<double> first(reset.begin(), reset.begin() + 8), second(reset.begin() + 8, reset.end());
  EXPECT_EQ(first, second) << "a reset stream analyses the part afresh";
  // Shows that the comparison can tell the difference: with a model that ignored its state, the
  // reset checks would pass whether or not a reset did anything.
  EXPECT_NE(std::vector<double>(carried.begin() + 8, carried.end()), second) << "the state was carried";
  EXPECT_EQ(probabilities_of(lines, "ended"), reset);
}

TEST_F(Session, RecognizerModelErrors) {
  namespace fs = std::filesystem;
  const std::string text = fs::temp_directory_path() / ("auderin-model-" + std::to_string(getpid()));
  std::ofstream(text) << "not a model\n";
  const std::string missing = "The model path is not an absolute regular file.";
  const std::string failed = "whisper.cpp could not load the model.";
  send({{"type", "transcribe"}, {"id", "t0"}}, test::pcm_file("speech.raw"));
  EXPECT_EQ(next(), error_line("model-missing", "No Whisper model is loaded.", {{"id", "t0"}}));
  // The model is looked for before the language.
  send({{"type", "transcribe"}, {"id", "t0"}, {"language", "klingon"}}, test::pcm_file("speech.raw"));
  EXPECT_EQ(next(), error_line("model-missing", "No Whisper model is loaded.", {{"id", "t0"}}));
  // Unloading with no model loaded is not an error and is answered as usual.
  send({{"type", "unload"}, {"id", "u0"}});
  EXPECT_EQ(next(), (Json{{"type", "unloaded"}, {"id", "u0"}}));
  send({{"type", "load"}, {"id", "l1"}, {"path", fixture("whisper-small.bin")}});
  EXPECT_EQ(next(), (Json{{"type", "loaded"}, {"id", "l1"}}));
  struct Case {
    std::string path;
    std::string message;
    std::string code;
  };
  const std::string fifo = fs::temp_directory_path() / ("auderin-model-fifo-" + std::to_string(getpid()));
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  // These paths are refused before the loaded model is touched, which the transcription after the
  // loop confirms.
  const std::vector<Case> kept = {
      {"relative/model.bin", missing, "model-missing"},
      {"/nonexistent/model.bin", missing, "model-missing"},
      {fs::temp_directory_path(), missing, "model-missing"},
      {fifo, missing, "model-missing"},
      {"/dev/null", missing, "model-missing"},
  };
  for (const Case& c : kept) {
    send({{"type", "load"}, {"id", "l"}, {"path", c.path}});
    EXPECT_EQ(next(), error_line(c.code, c.message, {{"id", "l"}})) << c.path;
  }
  // The earlier model is still loaded.
  send({{"type", "transcribe"}, {"id", "t1"}, {"language", "english"}}, test::pcm_file("speech.raw"));
  Json result = next();
  EXPECT_EQ(result["type"], "result");
  // The request gave the language by name; the result gives it as a code.
  EXPECT_EQ(result["language"], "en");

  // The generated model with a weight type that ggml has no tensor type for
  // (5), and with one whose blocks are wider than the model's rows (10).
  std::vector<std::string> unloadable = {text, fixture("silero.bin"), fixture("silero-w256.bin")};
  for (char weights : {'\x05', '\x0a'}) {
    // to_string promotes the char to int, so the file names contain 5 and 10 and not control
    // characters.
    unloadable.push_back(fs::temp_directory_path() /
                         ("auderin-ftype-" + std::to_string(weights) + "-" + std::to_string(getpid())));
    std::string bytes = test::pcm_file("whisper-small.bin");
    // Overwrites the four bytes in place, low byte first, so 5 becomes 05 00 00 00 and the rest of
    // the file keeps its offsets. The braces build the string from characters, which keeps the
    // zeros.
    bytes.replace(44, 4, std::string{weights, '\0', '\0', '\0'});
    std::ofstream(unloadable.back(), std::ios::binary) << bytes;
  }
  for (const auto& path : unloadable) {
    send({{"type", "load"}, {"id", "l2"}, {"path", path}});
    EXPECT_EQ(next(), error_line("model-load-failed", failed, {{"id", "l2"}})) << path;
    // Unlike a refused path, a load that fails in whisper.cpp leaves no model behind, not even the
    // earlier one.
    send({{"type", "transcribe"}, {"id", "t2"}}, test::pcm_file("speech.raw"));
    EXPECT_EQ(next(), error_line("model-missing", "No Whisper model is loaded.", {{"id", "t2"}})) << path;
  }
  EXPECT_TRUE(finish().empty());
  // The list also holds paths of shared fixtures, which must not be deleted, so only the files
  // generated above are picked out by name.
  for (const auto& path : unloadable)
    if (path.find("auderin-ftype-") != std::string::npos) fs::remove(path);
  fs::remove(text);
  fs::remove(fifo);
}

TEST_F(Session, Transcripts) {
  const std::string speech = test::pcm_file("speech.raw");
  send({{"type", "load"}, {"id", "l"}, {"path", fixture("whisper-small.bin")}});
  EXPECT_EQ(next()["type"], "loaded");
  const Json hello = Json::array({{{"from", 0}, {"to", 30000}, {"text", " Hello world"}}});
  struct Case {
    std::optional<std::string> language;
    std::string payload;
    Json line;
  };
  // Forty seconds of silence at 16000 samples a second take the clip past 30 seconds, hence two
  // segments, 0 to 30000 and 30000 to 60000 milliseconds.
  const std::string long_clip = speech + silence(16000 * 40);
  // With speech, a language given by name or by code comes back as the code. With silence alone
  // there are no segments and the request's own value is returned: "german" stays "german", and
  // none becomes null. The extra 100 samples in the delayed clip make the speech start inside a
  // detector window, as 48100 is no multiple of 512.
  const std::vector<Case> cases = {
      {std::nullopt, speech, {{"type", "result"}, {"id", "t"}, {"language", "en"}, {"segments", hello}}},
      {"german", speech, {{"type", "result"}, {"id", "t"}, {"language", "de"}, {"segments", hello}}},
      {"de", speech, {{"type", "result"}, {"id", "t"}, {"language", "de"}, {"segments", hello}}},
      {"auto", speech, error_line("language-unsupported", "Whisper does not know language auto.", {{"id", "t"}})},
      {"klingon", speech,
       error_line("language-unsupported", "Whisper does not know language klingon.", {{"id", "t"}})},
      {std::nullopt, silence(16000), {{"type", "result"}, {"id", "t"}, {"language", nullptr}, {"segments", Json::array()}}},
      {"german", silence(16000), {{"type", "result"}, {"id", "t"}, {"language", "german"}, {"segments", Json::array()}}},
      // Speech only after several seconds of silence is still found.
      {std::nullopt, silence(16000 * 3 + 100) + speech,
       {{"type", "result"}, {"id", "t"}, {"language", "en"}, {"segments", hello}}},
      {std::nullopt, long_clip,
       {{"type", "result"},
        {"id", "t"},
        {"language", "en"},
        {"segments",
         Json::array({{{"from", 0}, {"to", 30000}, {"text", " Hello world"}},
                      {{"from", 30000}, {"to", 60000}, {"text", " Hello world"}}})}}},
  };
  for (const Case& c : cases) {
    // The language key is left out altogether when a case has none, since the program requires a
    // non-empty string where the key is present.
    Json header = {{"type", "transcribe"}, {"id", "t"}};
    if (c.language) header["language"] = *c.language;
    send(header, c.payload);
    EXPECT_EQ(next(), c.line) << c.language.value_or("(none)");
  }
  EXPECT_TRUE(finish().empty());
}

// The Silero file is read again for every stream and for the first speech
// check, so one that vanished after the start fails those alone.
TEST(Detector, SileroGoneAfterTheStart) {
  namespace fs = std::filesystem;
  // Works on a copy, because the test deletes the file and other tests need the fixture.
  const std::string silero = fs::temp_directory_path() / ("auderin-silero-" + std::to_string(getpid()));
  fs::copy_file(fixture("silero.bin"), silero, fs::copy_options::overwrite_existing);
  Child child({"--silero", silero});
  expect_ready(child);
  child.send(frame({{"type", "vad.open"}, {"id", "1"}, {"stream", "kept"}}));
  EXPECT_EQ((*child.line())["type"], "vad.opened");
  // Removed only after the "vad.opened" line has been read; any earlier, the removal could
  // overtake the opening of the first stream.
  fs::remove(silero);
  child.send(frame({{"type", "vad.open"}, {"id", "2"}, {"stream", "new"}}));
  EXPECT_EQ(child.line(),
            error_line("detector-unavailable", "Silero could not be loaded.", {{"id", "2"}, {"stream", "new"}}));
  // The failed open must not leave the name behind, so audio for it is answered as for a stream
  // never opened.
  child.send(frame({{"type", "vad.audio"}, {"stream", "new"}}, silence(512)));
  EXPECT_EQ(child.line(), error_line("stream-unknown", "The detector stream is not open.", {{"stream", "new"}}));
  // The open stream keeps its context.
  child.send(frame({{"type", "vad.audio"}, {"stream", "kept"}}, silence(512)));
  EXPECT_EQ((*child.line())["type"], "vad.probs");

  child.send(frame({{"type", "load"}, {"id", "l"}, {"path", fixture("whisper-small.bin")}}));
  EXPECT_EQ((*child.line())["type"], "loaded");
  // Asked twice to show that the failure neither ends the program nor lets a later clip pass
  // unchecked.
  for (const char* id : {"t1", "t2"}) {
    child.send(frame({{"type", "transcribe"}, {"id", id}}, test::pcm_file("speech.raw")));
    EXPECT_EQ(child.line(),
              error_line("detector-failed", "Silero could not check the clip for speech.", {{"id", id}}));
  }
  child.close_input();
  EXPECT_TRUE(child.rest().empty());
  EXPECT_EQ(child.wait(), 0);
}

// With the slow model a transcription runs long enough to be cancelled
// while whisper works on it.
class Cancelling : public Session {
 protected:
  void SetUp() override {
    // gtest does not chain SetUp, and the ready line has to be read before the answer to the load.
    Session::SetUp();
    send({{"type", "load"}, {"id", "l"}, {"path", fixture("whisper-slow.bin")}});
    EXPECT_EQ(next()["type"], "loaded");
  }
  void transcribe(const std::string& id) { send({{"type", "transcribe"}, {"id", id}}, test::pcm_file("speech.raw")); }
};

TEST_F(Cancelling, QueuedAndRunningTranscriptionsAnswerCancelledOnce) {
  transcribe("run");
  transcribe("queued");
  transcribe("twice");
  transcribe("twice");
  send({{"type", "cancel"}, {"id", "queued"}});
  // Two requests share this id and one cancel stops only the first of them; the second runs to its
  // result.
  send({{"type", "cancel"}, {"id", "twice"}});
  send({{"type", "cancel"}, {"id", "nobody"}});
  // Once the program works, the first is in its speech check or in whisper;
  // either way it ends cancelled.
  ASSERT_TRUE(child_.busy_for(std::chrono::milliseconds(100)));
  send({{"type", "cancel"}, {"id", "run"}});
  // Answers come in the order of the transcriptions, not of the cancels: "queued" was cancelled
  // before "run" but is answered after it. The cancel for "nobody" gets no line at all.
  EXPECT_EQ(next(), (Json{{"type", "cancelled"}, {"id", "run"}}));
  EXPECT_EQ(next(), (Json{{"type", "cancelled"}, {"id", "queued"}}));
  EXPECT_EQ(next(), (Json{{"type", "cancelled"}, {"id", "twice"}}));
  Json second = next();
  EXPECT_EQ(second["type"], "result");
  EXPECT_EQ(second["id"], "twice");
  // An id cancelled while nothing had it runs normally later.
  transcribe("nobody");
  EXPECT_EQ(next()["type"], "result");
  EXPECT_TRUE(finish().empty());
}

TEST_F(Cancelling, ProtocolErrorDuringATranscription) {
  transcribe("run");
  transcribe("queued");
  ASSERT_TRUE(child_.busy_for(std::chrono::milliseconds(100)));
  child_.send(test::frame_text("{}"));
  // The error line comes at once, ahead of the answer for the transcription still being aborted.
  EXPECT_EQ(next(), error_line("protocol-error", "frame header has no type"));
  // The running one is aborted; the queued one gets no line.
  std::vector<Json> rest = child_.rest();
  EXPECT_EQ(rest, std::vector<Json>{(Json{{"type", "cancelled"}, {"id", "run"}})});
  // finish() does not fit here, as it expects status 0; the program ends by itself, so its input
  // need not be closed either.
  EXPECT_EQ(child_.wait(), 2);
}

TEST_F(Cancelling, EndOfInputAbortsTheTranscriptionInHand) {
  transcribe("run");
  ASSERT_TRUE(child_.busy_for(std::chrono::milliseconds(100)));
  // finish() closes the input while the transcription runs and also checks for status 0, so an
  // abort at end of input counts as a normal end.
  EXPECT_EQ(finish(), std::vector<Json>{(Json{{"type", "cancelled"}, {"id", "run"}})});
}

// Input ending just as the worker takes a transcription: it is either dropped
// unanswered or answered "cancelled", never run to its result.
TEST(Shutdown, EndOfInputRightAfterATranscriptionNeverRunsIt) {
  // Which of the two outcomes occurs depends on timing, so the sequence is repeated with a new
  // program each round.
  for (int round = 0; round < 3; ++round) {
    Child child(with_silero({"--threads", "2"}));
    expect_ready(child);
    child.send(frame({{"type", "load"}, {"id", "l"}, {"path", fixture("whisper-slow.bin")}}));
    EXPECT_EQ((*child.line())["type"], "loaded");
    child.send(frame({{"type", "transcribe"}, {"id", "t"}}, test::pcm_file("speech.raw")));
    child.close_input();
    auto lines = child.rest();
    EXPECT_TRUE(lines.empty() || lines == std::vector<Json>{(Json{{"type", "cancelled"}, {"id", "t"}})})
        << Json(lines).dump();
    EXPECT_EQ(child.wait(), 0);
  }
}

}  // namespace
