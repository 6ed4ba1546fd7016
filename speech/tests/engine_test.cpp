// The workers' parts in process: the inbox, the thread count, the log filter,
// the model file checks, and whisper.cpp's streaming voice-activity calls on
// the converted Silero model.
#include <ggml.h>
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <whisper.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <iterator>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "detector.h"
#include "inbox.h"
#include "log_filter.h"
#include "model_file.h"
#include "threads.h"
#include "vad_calls.h"

namespace {

namespace fs = std::filesystem;

std::string fixture(const std::string& name) { return std::string(std::getenv("AUDERIN_FIXTURES")) + "/" + name; }

std::vector<char> bytes_of(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

std::vector<float> samples_of_file(const std::string& name) {
  auto bytes = bytes_of(fixture(name));
  return engine::samples_of({bytes.begin(), bytes.end()});
}

class TempDir {
 public:
  TempDir() {
    // `mkdtemp` writes the chosen name over the X's, so it needs a writable array, not a string
    // literal.
    char name[] = "/tmp/auderin-test-XXXXXX";
    path_ = mkdtemp(name);
  }
  ~TempDir() { fs::remove_all(path_); }
  std::string file(const std::string& name, const std::vector<char>& content) const {
    std::string p = path_ + "/" + name;
    // The temporary stream is destroyed at the end of this statement, which flushes and closes the
    // file before its path is returned. A second call with the same name replaces the content.
    std::ofstream(p, std::ios::binary).write(content.data(), static_cast<std::streamsize>(content.size()));
    return p;
  }
  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

TEST(Inbox, TakesInOrderAndNothingOnceClosed) {
  engine::Inbox<int> inbox;
  inbox.push(1);
  inbox.push(2);
  EXPECT_EQ(inbox.take(), 1);
  // The 2 is still queued at this point: closing discards what waits instead of letting a taker
  // drain it.
  inbox.close();
  EXPECT_EQ(inbox.take(), std::nullopt);
}

TEST(Inbox, CloseWakesAWaitingTaker) {
  engine::Inbox<int> inbox;
  // A starting value other than nothing shows that `take` really returned and assigned its result.
  std::optional<int> got = 5;
  std::thread taker([&] { got = inbox.take(); });
  // This may run before or after the taker begins to wait; either order must end with nothing
  // taken.
  inbox.close();
  taker.join();
  EXPECT_EQ(got, std::nullopt);
}

TEST(Threads, DefaultCount) {
  struct Case {
    std::optional<int> performance;
    unsigned hardware;
    int threads;
  };
  // Without a count of performance cores, the table expects even hardware counts from 4 up to be
  // halved (6 gives 3), odd ones and those below 4 to be kept, and 0 to give 1. A performance
  // count of 0 is treated like none, while a positive one wins: 6 of 16 gives 6.
  const Case cases[] = {{std::nullopt, 0, 1}, {std::nullopt, 1, 1}, {std::nullopt, 2, 2}, {std::nullopt, 3, 3},
                        {std::nullopt, 4, 2}, {std::nullopt, 5, 5}, {std::nullopt, 6, 3}, {std::nullopt, 8, 4},
                        {std::nullopt, 9, 9}, {0, 6, 3},            {6, 16, 6}};
  for (const Case& c : cases)
    EXPECT_EQ(engine::default_threads(c.performance, c.hardware), c.threads)
        << c.hardware << " " << c.performance.value_or(-1);
}

TEST(Threads, PerformanceCoresCountDistinctCores) {
  TempDir sys;
  fs::create_directories(sys.path() + "/devices/cpu_core");
  std::ofstream(sys.path() + "/devices/cpu_core/cpus") << "0-3,6\n";
  // cpus 0 and 1 are two threads of one core
  const int core[] = {0, 0, 1, 2, 0, 0, 3};
  // The list "0-3,6" names five cpus with the core ids 0, 0, 1, 2 and 3, hence the four cores
  // expected below. The array's entries for cpus 4 and 5 only fill the gap.
  for (int cpu : {0, 1, 2, 3, 6}) {
    std::string topology = sys.path() + "/devices/system/cpu/cpu" + std::to_string(cpu) + "/topology";
    fs::create_directories(topology);
    std::ofstream(topology + "/physical_package_id") << "0\n";
    std::ofstream(topology + "/core_id") << core[cpu] << "\n";
  }
  EXPECT_EQ(engine::performance_cores(sys.path()), 4);
  // A tree without the `cpu_core` entry must give no value rather than a count of 0.
  TempDir plain;
  EXPECT_EQ(engine::performance_cores(plain.path()), std::nullopt);
}

// Runs `body` with standard error sent to a file and returns what it wrote.
std::string stderr_of(const std::function<void()>& body) {
  TempDir dir;
  std::string path = dir.path() + "/err";
  int file = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  // Flushed before the switch so that older buffered text does not land in the file, and again
  // before the switch back so that text from `body` does.
  std::fflush(stderr);
  int saved = dup(2);
  // This redirects descriptor 2 for the whole process, so output from threads started by `body` is
  // caught too.
  dup2(file, 2);
  body();
  std::fflush(stderr);
  dup2(saved, 2);
  close(saved);
  close(file);
  auto bytes = bytes_of(path);
  return {bytes.begin(), bytes.end()};
}

// A continuation shares the fate of the message before it: "news" follows an error and is kept,
// "more" follows an info message and is dropped. Debug messages and those without a level are
// dropped as well.
TEST(LogFilter, WarningsAndErrorsPassWithTheirContinuations) {
  EXPECT_EQ(stderr_of([] {
              log_warnings(GGML_LOG_LEVEL_ERROR, "bad ", nullptr);
              log_warnings(GGML_LOG_LEVEL_CONT, "news\n", nullptr);
              log_warnings(GGML_LOG_LEVEL_INFO, "loading\n", nullptr);
              log_warnings(GGML_LOG_LEVEL_CONT, "more\n", nullptr);
              log_warnings(GGML_LOG_LEVEL_WARN, "careful", nullptr);
              log_warnings(GGML_LOG_LEVEL_DEBUG, "x", nullptr);
              log_warnings(GGML_LOG_LEVEL_NONE, "y", nullptr);
            }),
            "bad news\ncareful");
}

TEST(LogFilter, ContinuationsFollowTheirOwnThread) {
  std::string out = stderr_of([] {
    log_warnings(GGML_LOG_LEVEL_INFO, "a", nullptr);
    // The join fixes the order: the error from the other thread falls between "a" and its
    // continuation "c". If the last level were shared between threads, "c" would follow the error
    // and the output would be "bc".
    std::thread([] { log_warnings(GGML_LOG_LEVEL_ERROR, "b", nullptr); }).join();
    log_warnings(GGML_LOG_LEVEL_CONT, "c", nullptr);
  });
  EXPECT_EQ(out, "b");
}

// Damaged and foreign files, each judged by the checks before whisper.cpp
// would read it; a whisper model that passes must then load.
TEST(ModelFiles, DamagedFilesAreRefused) {
  TempDir dir;
  auto silero = bytes_of(fixture("silero.bin"));
  auto whisper = bytes_of(fixture("whisper-small.bin"));
  // The cases below patch fixed offsets, the highest being 114, so the files must be long enough
  // to hold them.
  ASSERT_GT(silero.size(), 1000u);
  ASSERT_GT(whisper.size(), 1000u);
  // The bytes are taken by value, so each case damages a copy of its own and the originals stay
  // whole for the next.
  auto with = [](std::vector<char> b, std::size_t at, std::int32_t v) {
    std::memcpy(b.data() + at, &v, 4);
    return b;
  };
  auto cut = [](std::vector<char> b, std::size_t size) {
    b.resize(size);
    return b;
  };
  auto renamed = [](std::vector<char> b, const std::string& from, const std::string& to) {
    auto at = std::search(b.begin(), b.end(), from.begin(), from.end());
    EXPECT_NE(at, b.end()) << from;
    // The new name is written over the old one in place, so it must have the same length or the
    // bytes after it would be hit.
    if (at != b.end()) std::copy(to.begin(), to.end(), at);
    return b;
  };
  // The model with a text context of `size` and a positional embedding to
  // match, so that only the context itself is wrong.
  auto text_context = [&](std::vector<char> b, std::int32_t size) {
    const std::string name = "decoder.positional_embedding";
    auto at = std::search(b.begin(), b.end(), name.begin(), name.end());
    EXPECT_NE(at, b.end());
    if (at == b.end()) return b;
    // A tensor's sizes stand directly before its name, so the last 8 bytes there are the row
    // length and the number of rows of this two-dimensional tensor.
    std::size_t name_at = static_cast<std::size_t>(at - b.begin());
    std::int32_t state = 0, rows = 0;
    std::memcpy(&state, b.data() + name_at - 8, 4);
    std::memcpy(&rows, b.data() + name_at - 4, 4);
    auto data = b.begin() + static_cast<std::ptrdiff_t>(name_at + name.size());
    // Keeps the first `size` rows of 4-byte floats and drops the rest, so `size` must not exceed
    // the rows stored. The row count in the tensor's record and the context in the header at 24
    // are then set to agree with the data.
    b.erase(data + std::ptrdiff_t{4} * state * size, data + std::ptrdiff_t{4} * state * rows);
    std::memcpy(b.data() + name_at - 4, &size, 4);
    std::memcpy(b.data() + 24, &size, 4);
    return b;
  };
  // The model with mel filters of another shape, their bytes to match.
  auto filters = [](std::vector<char> b, std::int32_t mels, std::int32_t bins) {
    // The filters' two sizes stand at 48 and 52 and their 4-byte values from 56 on. The old sizes
    // must be read first, as they tell how much to erase; 80 by 201 takes 64320 bytes.
    std::int32_t old_mels = 0, old_bins = 0;
    std::memcpy(&old_mels, b.data() + 48, 4);
    std::memcpy(&old_bins, b.data() + 52, 4);
    b.erase(b.begin() + 56, b.begin() + 56 + std::ptrdiff_t{4} * old_mels * old_bins);
    // The new filters are all zeros. The case that rewrites them in their own shape is expected to
    // pass, so the check looks at the shape and not at the values.
    b.insert(b.begin() + 56, std::size_t{4} * static_cast<std::size_t>(mels * bins), '\0');
    std::memcpy(b.data() + 48, &mels, 4);
    std::memcpy(b.data() + 52, &bins, 4);
    return b;
  };
  // The model with the tensors that `pick` chooses (by name and type) stored
  // in `type`, their data zeros of that type's size.
  auto retyped = [](const std::vector<char>& b, const std::function<bool(const std::string&, ggml_type)>& pick,
                    ggml_type type) {
    // Copied out with `memcpy` because words and names of any length precede many of these
    // numbers, which leaves them unaligned.
    auto i32 = [&](std::size_t at) {
      std::int32_t v = 0;
      std::memcpy(&v, b.data() + at, 4);
      return static_cast<std::size_t>(v);
    };
    // Finds the first tensor, which lies past two parts of varying size: the mel filters, and the
    // vocabulary, a count followed by words that each carry a 4-byte length. With 80 by 201
    // filters the vocabulary starts at 56 + 64320 = 64376.
    std::size_t at = 56 + 4 * i32(48) * i32(52);
    const std::size_t words = i32(at);
    at += 4;
    for (std::size_t i = 0; i < words; ++i) at += 4 + i32(at);
    std::vector<char> out(b.begin(), b.begin() + static_cast<std::ptrdiff_t>(at));
    while (at < b.size()) {
      // A tensor's record is three 4-byte numbers (dimension count, name length, type), then 4
      // bytes for each dimension, the name and the data. Two dimensions and a name of 20
      // characters make a head of 12 + 8 + 20 = 40 bytes.
      const std::size_t dims = i32(at), name_size = i32(at + 4);
      const auto stored = static_cast<ggml_type>(i32(at + 8));
      std::int64_t elements = 1;
      for (std::size_t d = 0; d < dims; ++d) elements *= static_cast<std::int64_t>(i32(at + 12 + 4 * d));
      const std::size_t head = 12 + 4 * dims + name_size;
      const std::string name(b.data() + at + 12 + 4 * dims, name_size);
      // The whole tensor is measured as if it were one row, which gives its byte size for plain
      // and block types alike; for a block type the element count must be a multiple of the block
      // length.
      const std::size_t size = ggml_row_size(stored, elements);
      out.insert(out.end(), b.begin() + static_cast<std::ptrdiff_t>(at),
                 b.begin() + static_cast<std::ptrdiff_t>(at + head));
      if (pick(name, stored)) {
        const std::int32_t t = type;
        // The head was just appended, so its type word is 8 bytes in from where it starts, counted
        // back from the end. This has to come before the resize, which moves that end and adds the
        // zeros.
        std::memcpy(out.data() + out.size() - head + 8, &t, 4);
        out.resize(out.size() + ggml_row_size(type, elements));
      } else {
        out.insert(out.end(), b.begin() + static_cast<std::ptrdiff_t>(at + head),
                   b.begin() + static_cast<std::ptrdiff_t>(at + head + size));
      }
      // Steps by the size stored in the input, whatever size was written to the output.
      at += head + size;
    }
    return out;
  };
  // The generated model's half-precision tensors: its weight matrices alone,
  // or those and the convolutions.
  auto matrices = [](const std::string& name, ggml_type stored) {
    // Convolutions are told apart because the cases expect them to follow the weights to single
    // precision under type F32, but to stay in half precision under Q5_1.
    return stored == GGML_TYPE_F16 && name.find("conv") == std::string::npos;
  };
  auto half = [](const std::string&, ggml_type stored) { return stored == GGML_TYPE_F16; };
  auto named = [](std::string wanted) {
    // The name is captured by value, since the returned function outlives the parameter.
    return [wanted](const std::string& name, ggml_type) { return name == wanted; };
  };
  auto longer = silero;
  longer.push_back(0);
  struct SileroCase {
    const char* what;
    std::vector<char> content;
    // A window other than 512 has a result of its own, apart from `unusable`, because a detector
    // reports the two with different messages.
    engine::SileroFile result;
  };
  // Header: magic, length 10, "silero-16k", three version words, window at 30.
  const std::vector<SileroCase> silero_cases = {
      {"converted model", silero, engine::SileroFile::usable},
      {"window 256", with(silero, 30, 256), engine::SileroFile::other_window},
      {"empty file", {}, engine::SileroFile::unusable},
      {"text", {'h', 'e', 'l', 'l', 'o', '\n'}, engine::SileroFile::unusable},
      {"whisper model", whisper, engine::SileroFile::unusable},
      {"truncated in a tensor", cut(silero, silero.size() - 7), engine::SileroFile::unusable},
      {"truncated header", cut(silero, 40), engine::SileroFile::unusable},
      {"trailing byte", longer, engine::SileroFile::unusable},
      {"negative type length", with(silero, 4, -5), engine::SileroFile::unusable},
      {"five encoder layers", with(silero, 38, 5), engine::SileroFile::unusable},
      {"bad magic", with(silero, 0, 0x12345678), engine::SileroFile::unusable},
      {"first tensor with an unknown type", with(silero, 114, 99), engine::SileroFile::unusable},
  };
  // Each pass overwrites the same file, and the `ModelFile` is gone at the end of the statement,
  // before the next content is written.
  for (const auto& c : silero_cases)
    EXPECT_EQ(engine::check_silero_file(engine::ModelFile(dir.file("silero", c.content))), c.result) << c.what;
  EXPECT_EQ(engine::check_silero_file(engine::ModelFile(dir.path())), engine::SileroFile::unusable) << "a directory";

  // Offset 44 holds the weight type, with the quantisation version in its thousands: 2001 is
  // version 2 and type 1. The number is not a `ggml_type`: Q5_1 is 9 here, but 7 in a tensor's
  // record. Patching this word leaves the tensors as they are, so the cases that change the type
  // and should still pass also convert the tensors.
  struct WhisperCase {
    const char* what;
    std::vector<char> content;
    bool usable;
  };
  // Header: magic, then n_vocab, n_audio_ctx, n_audio_state, ... at 4, 8, 12.
  const std::vector<WhisperCase> whisper_cases = {
      {"generated model", whisper, true},
      {"Silero model", silero, false},
      {"empty file", {}, false},
      {"small vocabulary", with(whisper, 4, 1000), false},
      {"audio state apart from text state", with(whisper, 12, 32), false},
      {"zero heads", with(whisper, 16, 0), false},
      {"truncated", cut(whisper, whisper.size() / 2), false},
      {"header only", cut(whisper, 48), false},
      {"one more text layer than stored", with(whisper, 36, 2), false},
      {"weight type 4", with(whisper, 44, 4), false},
      {"weight type 5", with(whisper, 44, 5), false},
      {"weight type beyond the known", with(whisper, 44, 28), false},
      {"text context of 2", text_context(whisper, 2), false},
      {"more mel filters than the model's bands", filters(whisper, 128, 201), false},
      {"filters over other FFT bins", filters(whisper, 80, 300), false},
      {"filters rewritten in their own shape", filters(whisper, 80, 201), true},
      {"text context of 64", text_context(whisper, 64), true},
      {"weight type Q2_K, whose blocks are wider than a row", with(whisper, 44, 10), false},
      {"weight type F32 over half-precision weights", with(whisper, 44, 0), false},
      {"weight type F32 and every tensor in single precision", with(retyped(whisper, half, GGML_TYPE_F32), 44, 0),
       true},
      {"weight type F32 with the convolutions left in half precision",
       with(retyped(whisper, matrices, GGML_TYPE_F32), 44, 0), false},
      {"weight type Q5_1 over half-precision weights", with(whisper, 44, 9), false},
      {"weight type Q5_1, whose blocks fit a row", with(retyped(whisper, matrices, GGML_TYPE_Q5_1), 44, 9), true},
      {"a bias in half precision", retyped(whisper, named("decoder.ln.bias"), GGML_TYPE_F16), false},
      {"a weight in single precision", retyped(whisper, named("encoder.blocks.0.mlp.0.weight"), GGML_TYPE_F32),
       false},
      {"weight type 1 of quantisation version 2", with(whisper, 44, 2001), true},
      {"a tensor renamed", renamed(whisper, "encoder.conv1.weight", "encoder.conv9.weight"), false},
  };
  for (const auto& c : whisper_cases) {
    engine::ModelFile file(dir.file("whisper", c.content));
    EXPECT_EQ(engine::check_whisper_file(file), c.usable) << c.what;
    // Refused files stop here. For accepted ones whisper.cpp has the last word, which shows a
    // check that lets through more than the library can load.
    if (!c.usable) continue;
    // `file` has to stay alive until the load is over, as the loader reads through it.
    whisper_model_loader loader = file.loader();
    whisper_context* context = whisper_init_with_params(&loader, whisper_context_default_params());
    EXPECT_NE(context, nullptr) << c.what << " does not load";
    if (context != nullptr) whisper_free(context);
  }
}

// Only a regular file is opened, and the open never waits: a FIFO without a
// writer would hold a blocking open forever.
TEST(ModelFiles, OnlyRegularFilesOpenAndNothingBlocks) {
  TempDir dir;
  const std::string fifo = dir.path() + "/fifo";
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  const std::string model = fixture("silero.bin");
  const std::string link = dir.path() + "/link";
  fs::create_symlink(model, link);
  struct Case {
    std::string path;
    engine::ModelFile::Open outcome;
  };
  // The link counts as the regular file it leads to. A missing path shares its outcome with the
  // FIFO, the directory and the device.
  const Case cases[] = {
      {model, engine::ModelFile::Open::opened},
      {link, engine::ModelFile::Open::opened},
      {fifo, engine::ModelFile::Open::no_regular_file},
      {dir.path(), engine::ModelFile::Open::no_regular_file},
      {"/dev/null", engine::ModelFile::Open::no_regular_file},
      {dir.path() + "/missing", engine::ModelFile::Open::no_regular_file},
  };
  for (const Case& c : cases) {
    // Run aside, so that a blocking open fails the test instead of hanging it;
    // a writer's open then releases it.
    std::promise<engine::ModelFile::Open> opened;
    auto result = opened.get_future();
    std::thread look([&] {
      engine::ModelFile file(c.path);
      // The checks run on files that did not open as well, and must then answer "unusable" instead
      // of failing.
      EXPECT_EQ(engine::check_silero_file(file) == engine::SileroFile::usable, c.path == model || c.path == link);
      EXPECT_FALSE(engine::check_whisper_file(file));
      // Set last, so that a wait in either check also counts as blocking.
      opened.set_value(file.outcome());
    });
    bool done = result.wait_for(std::chrono::seconds(30)) == std::future_status::ready;
    EXPECT_TRUE(done) << c.path << " blocked";
    // Opening the write end without blocking succeeds if a reader waits in its own open, and lets
    // it go on. Closing it at once gives that reader the end of the file, so the join can return.
    if (!done) close(open(fifo.c_str(), O_WRONLY | O_NONBLOCK));
    // The thread uses `c` and `opened` by reference, so it must end before this pass of the loop
    // does.
    look.join();
    EXPECT_EQ(result.get(), c.outcome) << c.path;
  }
}

// The loader hands whisper.cpp the bytes of the file that was checked, with
// the end of the file seen as whisper.cpp's own file loader sees it.
TEST(ModelFiles, LoaderReadsTheCheckedFile) {
  TempDir dir;
  engine::ModelFile file(dir.file("model", {'a', 'b', 'c', 'd', 'e'}));
  ASSERT_EQ(file.outcome(), engine::ModelFile::Open::opened);
  whisper_model_loader loader = file.loader();
  char got[4] = {};
  EXPECT_EQ(loader.read(loader.context, got, 3), 3u);
  EXPECT_EQ(std::string(got, 3), "abc");
  EXPECT_FALSE(loader.eof(loader.context));
  EXPECT_EQ(loader.read(loader.context, got, 2), 2u);
  EXPECT_EQ(std::string(got, 2), "de");
  EXPECT_FALSE(loader.eof(loader.context)) << "the end is seen only by a read past it";
  // Past the end the loader still reports the 4 bytes asked for and fills them with zeros, so the
  // count does not reveal the end; only `eof` does. The buffer held "dec" before, so the zeros
  // must have been written by this read.
  EXPECT_EQ(loader.read(loader.context, got, 4), 4u);
  EXPECT_EQ(std::string(got, 4), std::string(4, '\0'));
  EXPECT_TRUE(loader.eof(loader.context));
  // A new loader starts again from the beginning.
  loader = file.loader();
  EXPECT_EQ(loader.read(loader.context, got, 1), 1u);
  EXPECT_EQ(got[0], 'a');
  EXPECT_FALSE(loader.eof(loader.context));
}

// Reads small and large, forward and back, across the stretches the file is
// read in and past its end, each give the file's own bytes.
TEST(ModelFiles, ReadsAtAnyOffsetGiveTheFilesBytes) {
  TempDir dir;
  std::vector<char> content(300 * 1000);
  for (std::size_t i = 0; i < content.size(); ++i) content[i] = static_cast<char>((i * 7919) >> 5);
  engine::ModelFile file(dir.file("model", content));
  ASSERT_EQ(file.outcome(), engine::ModelFile::Open::opened);
  struct Read {
    std::uint64_t offset;
    std::size_t size;
  };
  // Bytes 65530 to 65541 cross the offset 65536, and the read at 100 steps back after one further
  // on. The last three of the reads near 300000 and beyond test the end: 16 bytes at 299996 give
  // 4, and 400000 gives none.
  const Read reads[] = {{0, 4},      {4, 60000},   {65530, 12},      {100, 8},    {65536, 200000}, {131000, 3000},
                        {299990, 4}, {299996, 16}, {299990, 100000}, {400000, 4}, {0, 300 * 1000}, {250000, 70000}};
  for (const Read& r : reads) {
    std::vector<char> got(r.size, '\x5a');
    std::size_t n = file.read_at(r.offset, got.data(), r.size);
    // The offset is capped at the file's size, or the subtraction below would wrap around for
    // 400000.
    std::size_t at = static_cast<std::size_t>(std::min<std::uint64_t>(r.offset, content.size()));
    // Fatal on a mismatch, because the next line uses `n` to read from both buffers and a count
    // too large would run past them.
    ASSERT_EQ(n, std::min(r.size, content.size() - at)) << r.offset << "+" << r.size;
    EXPECT_EQ(std::string(got.data(), n), std::string(content.data() + at, n)) << r.offset << "+" << r.size;
  }
}

// whisper.cpp's streaming calls: the state runs on across calls until reset.
class Streaming : public ::testing::Test {
 protected:
  void SetUp() override {
    // googletest makes a new fixture object for each test, so no state carries over from one test
    // to another. A fatal failure here keeps the test body from running.
    context_ = engine::open_vad_context(fixture("silero.bin"));
    ASSERT_NE(context_, nullptr);
  }
  void TearDown() override { whisper_vad_free(context_); }

  std::vector<float> run(const float* samples, std::size_t n, bool reset) {
    bool ok = reset ? whisper_vad_detect_speech(context_, samples, static_cast<int>(n))
                    : whisper_vad_detect_speech_no_reset(context_, samples, static_cast<int>(n));
    EXPECT_TRUE(ok);
    const float* p = whisper_vad_probs(context_);
    // Copied out because the context owns the array and the next detection overwrites it.
    return {p, p + whisper_vad_n_probs(context_)};
  }

  whisper_vad_context* context_ = nullptr;
};

TEST_F(Streaming, StateIsCarriedAcrossCallsAndResetOnRequest) {
  auto speech = samples_of_file("speech.raw");
  ASSERT_GE(speech.size(), 16u * 512);
  // Sixteen windows of 512 samples. Half of that, 4096, is eight whole windows, so the split below
  // cuts no window in two.
  const std::size_t n = 16 * 512;
  auto whole = run(speech.data(), n, true);
  ASSERT_EQ(whole.size(), 16u);

  // Two calls without reset continue the sequence of one call.
  whisper_vad_reset_state(context_);
  auto first = run(speech.data(), n / 2, false);
  auto second = run(speech.data() + n / 2, n / 2, false);
  first.insert(first.end(), second.begin(), second.end());
  // Exact equality is meant: the same windows from the same state must give the same floats.
  EXPECT_EQ(first, whole);

  // After a reset the second half is analysed as a fresh sequence, which
  // differs from the carried one.
  whisper_vad_reset_state(context_);
  auto fresh = run(speech.data() + n / 2, n / 2, false);
  // The last eight of the sixteen probabilities cover the same samples as `fresh`.
  std::vector<float> carried(whole.begin() + 8, whole.end());
  EXPECT_NE(fresh, carried);
  // Both ways to reset, the separate call and the detection that resets by itself, must agree.
  EXPECT_EQ(fresh, run(speech.data() + n / 2, n / 2, true));
}

// whisper.cpp keeps a context's graph across calls here; the probabilities
// must be those of whisper.cpp as fetched, which builds it on every call.
TEST(KeptGraph, GivesTheProbabilitiesOfAGraphPerCall) {
  const std::string clip = fixture("speech.raw");
  std::vector<std::uint32_t> ours = test::vad_calls(fixture("silero.bin"), samples_of_file("speech.raw"));
  // Keeps the comparison at the end from passing on two empty lists.
  ASSERT_GT(ours.size(), 100u);

  int out[2];
  ASSERT_EQ(pipe2(out, O_CLOEXEC), 0);
  // The strings are built before the fork, so the child only has to redirect its output and start
  // the program.
  const std::string program = fixture("../auderin_vad_reference");
  const std::string silero = fixture("silero.bin");
  pid_t pid = fork();
  if (pid == 0) {
    dup2(out[1], 1);
    execl(program.c_str(), program.c_str(), silero.c_str(), clip.c_str(), static_cast<char*>(nullptr));
    _exit(127);
  }
  // With this end still open here, the loop below would wait forever after the program has
  // finished.
  close(out[1]);
  std::string text;
  char chunk[4096];
  // The output is read to its end before the process is waited for. The other way round, a program
  // with more output than the pipe holds would block on writing while the test waits for it to
  // exit.
  for (ssize_t n; (n = read(out[0], chunk, sizeof chunk)) != 0;) {
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) break;
    text.append(chunk, static_cast<std::size_t>(n));
  }
  close(out[0]);
  int status = 0;
  waitpid(pid, &status, 0);
  // A program that could not be started exits with 127 and is reported here, not as a difference
  // in the probabilities.
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;

  std::vector<std::uint32_t> reference;
  std::istringstream lines(text);
  // One hexadecimal number a line; `std::stoul` throws on a line that does not start with one.
  for (std::string line; std::getline(lines, line);) reference.push_back(std::stoul(line, nullptr, 16));
  EXPECT_EQ(ours, reference);
}

TEST_F(Streaming, SpeechScoresHighAndTheRestLow) {
  auto max_of = [&](const std::string& name) {
    auto s = samples_of_file(name);
    // Starts from a reset state, so a clip's scores do not depend on the clips run before it.
    auto p = run(s.data(), s.size(), true);
    return *std::max_element(p.begin(), p.end());
  };
  // The maximum makes the two bounds differ in strength: one high window is enough for speech,
  // while in the other clips every window must stay low.
  EXPECT_GT(max_of("speech.raw"), 0.8f);
  EXPECT_LT(max_of("noise.raw"), 0.3f);
  EXPECT_LT(max_of("tone.raw"), 0.3f);
  std::vector<float> silence(16000, 0.0f);
  auto p = run(silence.data(), silence.size(), true);
  EXPECT_LT(*std::max_element(p.begin(), p.end()), 0.1f);
}

// whisper.cpp's compute asks the abort callback after each graph node, not
// only between passes: an abort raised at the first question leaves the first
// encoder pass unfinished (whisper.cpp counts an encoder pass at its end).
// Without a language the first pass is the one of the language detection.
TEST(Abort, StopsTheRunInsideItsFirstPass) {
  whisper_context_params context_params = whisper_context_default_params();
  context_params.use_gpu = false;
  whisper_context* model = whisper_init_from_file_with_params(fixture("whisper-small.bin").c_str(), context_params);
  ASSERT_NE(model, nullptr);
  const std::vector<float> clip = samples_of_file("speech.raw");
  for (const char* language : {"en", "auto"}) {
    for (int threads : {1, 3}) {
      // The four runs share one context, whose timings would otherwise add up across them.
      whisper_reset_timings(model);
      // Atomic because the question may come from any of the compute threads.
      std::atomic<int> asked{0};
      whisper_full_params params = whisper_full_default_params(WHISPER_SAMPLING_BEAM_SEARCH);
      params.n_threads = threads;
      params.language = language;
      params.print_progress = false;
      // whisper.cpp takes a plain function pointer, so the lambda captures nothing and gets the
      // counter through the user data. It asks to abort from the very first call.
      params.abort_callback = [](void* count) {
        static_cast<std::atomic<int>*>(count)->fetch_add(1);
        return true;
      };
      params.abort_callback_user_data = &asked;
      EXPECT_NE(whisper_full(model, params, clip.data(), static_cast<int>(clip.size())), 0) << language << threads;
      // Shows that the callback was consulted, since a nonzero result alone could come from
      // another failure.
      EXPECT_GE(asked.load(), 1) << language << threads;
      whisper_timings* timings = whisper_get_timings(model);
      ASSERT_NE(timings, nullptr);
      EXPECT_EQ(timings->encode_ms, 0.0f)
          << "an encoder pass ran to its end, language " << language << ", " << threads << " threads";
      // `whisper_get_timings` allocates a new object for each call, which the caller has to free.
      delete timings;
    }
  }
  whisper_free(model);
}

TEST(Probe, WindowAndLoadability) {
  struct Case {
    std::string path;
    bool ok;
    std::string message;
  };
  TempDir dir;
  const std::string text = dir.file("text", {'n', 'o', '\n'});
  // Only the file with another window gets a message about windows. A model of another kind, a
  // text file and a missing file share one message, which names the path.
  const Case cases[] = {
      {fixture("silero.bin"), true, ""},
      {fixture("silero-w256.bin"), false, "Silero does not compute one probability per 512 samples."},
      {fixture("whisper-small.bin"), false, "Silero could not be loaded from " + fixture("whisper-small.bin") + "."},
      {text, false, "Silero could not be loaded from " + text + "."},
      {"/nonexistent/silero.bin", false, "Silero could not be loaded from /nonexistent/silero.bin."},
  };
  for (const Case& c : cases) {
    engine::Writer writer;
    engine::Detector detector(writer, c.path);
    // Starts empty and must still be empty after a probe that succeeds.
    std::string message;
    EXPECT_EQ(detector.probe(message), c.ok) << c.path;
    EXPECT_EQ(message, c.message);
  }
}

}  // namespace
