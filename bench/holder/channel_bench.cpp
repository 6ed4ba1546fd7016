// How fast the holder turns channel bytes into requests: cutting frames out of
// one large read, and decoding a launch request with a realistic environment.
#include <benchmark/benchmark.h>

#include "control.h"
#include "frames.h"

namespace {

std::string launch_frame() {
  std::vector<std::string> env;
  for (int i = 0; i < 60; ++i) env.push_back("VARIABLE_" + std::to_string(i) + "=/some/value/of/moderate/length");
  return frames::Frame(1, 7)
      .bytes("execution-key-0001")
      .bytes("/usr/bin/env")
      .texts({"env", "-i", "program", "--flag", "argument"})
      .texts(env)
      .u8(1)
      .bytes("/home/user/project")
      .u8(1)
      .u16(40)
      .u16(120)
      .u8(0)
      .finish();
}

void DecodeLaunch(benchmark::State& state) {
  std::string frame = launch_frame();
  std::span<const std::uint8_t> body(reinterpret_cast<const std::uint8_t*>(frame.data()) + 4, frame.size() - 4);
  std::string error;
  for (auto _ : state) benchmark::DoNotOptimize(frames::decode(body, &error));
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * body.size()));
}
BENCHMARK(DecodeLaunch);

// One 64 KiB read of small requests, cut and compacted as the loop does.
void CutFrames(benchmark::State& state) {
  std::string read;
  std::string check = frames::Frame(9, 1).bytes("key").finish();
  while (read.size() + check.size() <= Control::read_size) read += check;
  std::span<const std::uint8_t> bytes(reinterpret_cast<const std::uint8_t*>(read.data()), read.size());
  Control control{sys::Fd()};
  std::vector<std::uint8_t> body;
  std::string error;
  for (auto _ : state) {
    control.take(bytes);
    while (control.frame(&body, &error) == Control::Cut::frame) benchmark::DoNotOptimize(body.data());
    control.compact();
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * read.size()));
}
BENCHMARK(CutFrames);

}  // namespace

BENCHMARK_MAIN();
