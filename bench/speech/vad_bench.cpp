// Voice activity over 60 s of speech on an open context: auderin's stream
// path (one "vad.audio" command per 512-sample frame, its line written to
// /dev/null, then a "vad.end") against whisper.cpp's own detection of the same
// audio in one call. The counter "rtf" is processing time over audio time.
#include <benchmark/benchmark.h>

#include <fcntl.h>
#include <sys/resource.h>
#include <unistd.h>
#include <whisper.h>

#include <cstdlib>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "detector.h"
#include "log_filter.h"

namespace {

const std::string fixtures = AUDERIN_BENCH_FIXTURES;
constexpr std::size_t seconds = 60;
constexpr std::size_t samples = seconds * 16000;

// speech.raw repeated to 60 s.
const std::vector<std::uint8_t>& minute_of_speech() {
  static const std::vector<std::uint8_t> pcm = [] {
    std::ifstream in(fixtures + "/speech.raw", std::ios::binary);
    std::vector<std::uint8_t> one{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
    std::vector<std::uint8_t> all(2 * samples);
    for (std::size_t i = 0; !one.empty() && i < all.size(); ++i) all[i] = one[i % one.size()];
    return all;
  }();
  return pcm;
}

void report(benchmark::State& state) {
  state.counters["rtf"] = benchmark::Counter(static_cast<double>(seconds), benchmark::Counter::kIsIterationInvariantRate |
                                                                benchmark::Counter::kInvert);
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  state.counters["peak_rss_kib"] = static_cast<double>(usage.ru_maxrss);
}

void stream_frames(benchmark::State& state) {
  whisper_log_set(log_warnings, nullptr);
  const auto& pcm = minute_of_speech();
  int null = open("/dev/null", O_WRONLY | O_CLOEXEC);
  engine::Writer writer(null);
  engine::Detector detector(writer, fixtures + "/silero.bin");
  engine::DetectorCommand open{engine::DetectorCommand::open, "o", "s", {}};
  detector.handle(open);
  for (auto _ : state) {
    for (std::size_t at = 0; at < pcm.size(); at += 2 * 512) {
      engine::DetectorCommand audio{engine::DetectorCommand::audio, {}, "s",
                                    {pcm.begin() + static_cast<std::ptrdiff_t>(at),
                                     pcm.begin() + static_cast<std::ptrdiff_t>(at + 2 * 512)}};
      detector.handle(audio);
    }
    // The end resets the state, as the one call does before it starts.
    engine::DetectorCommand end{engine::DetectorCommand::end, "e", "s", {}};
    detector.handle(end);
  }
  report(state);
  detector.stop();
  ::close(null);
}

void one_call(benchmark::State& state) {
  whisper_log_set(log_warnings, nullptr);
  const auto& pcm = minute_of_speech();
  std::vector<float> clip = engine::samples_of(pcm);
  whisper_vad_context* context = engine::open_vad_context(fixtures + "/silero.bin");
  if (context == nullptr) {
    state.SkipWithError("the Silero model does not load");
    return;
  }
  for (auto _ : state) benchmark::DoNotOptimize(whisper_vad_detect_speech(context, clip.data(), samples));
  report(state);
  whisper_vad_free(context);
}

BENCHMARK(stream_frames)->Unit(benchmark::kMillisecond)->MinTime(2.0);
BENCHMARK(one_call)->Unit(benchmark::kMillisecond)->MinTime(2.0);

}  // namespace

BENCHMARK_MAIN();
