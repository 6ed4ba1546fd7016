// How long a cancel of a running transcription takes to be answered: one
// auderin with the model loaded times a whole transcription of the clip, then
// cancels the same transcription ROUNDS times at points spread over that time
// and prints the cancel-to-"cancelled" times. LANGUAGE is the requested
// language (en); "none" requests none, so whisper.cpp detects it first.
//   auderin_cancel_latency AUDERIN SILERO MODEL CLIP.raw THREADS ROUNDS [LANGUAGE]
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "client.h"

namespace {

using Clock = std::chrono::steady_clock;

double ms_since(Clock::time_point start) {
  return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 7 && argc != 8) {
    std::fprintf(stderr, "usage: auderin_cancel_latency AUDERIN SILERO MODEL CLIP.raw THREADS ROUNDS [LANGUAGE]\n");
    return 2;
  }
  const std::string language = argc == 8 ? argv[7] : "en";
  const std::string transcribe = bench::frame(
      std::string("{\"type\":\"transcribe\",\"id\":\"t\"") +
          (language == "none" ? std::string() : ",\"language\":\"" + language + "\"") + "}",
      bench::read_file(argv[4]));
  const int rounds = std::max(1, std::atoi(argv[6]));
  // whisper.cpp tells every abort on standard error.
  bench::Auderin auderin(argv[1], argv[2], argv[5], /*quiet=*/true);
  if (auderin.until("ready").empty() ||
      !auderin.send(bench::frame(std::string("{\"type\":\"load\",\"id\":\"l\",\"path\":\"") + argv[3] + "\"}")) ||
      auderin.until("loaded").empty())
    return 1;

  Clock::time_point start = Clock::now();
  if (!auderin.send(transcribe) || auderin.until("result").empty()) return 1;
  const double whole = ms_since(start);

  std::vector<double> waits;
  int finished = 0;
  for (int round = 0; round < rounds; ++round) {
    // From a tenth to nine tenths of the whole, past the speech check.
    const double at = whole * (0.1 + 0.8 * (round + 0.5) / rounds);
    if (!auderin.send(transcribe)) return 1;
    std::this_thread::sleep_until(Clock::now() + std::chrono::duration<double, std::milli>(at));
    start = Clock::now();
    if (!auderin.send(bench::frame("{\"type\":\"cancel\",\"id\":\"t\"}"))) return 1;
    std::string answer = auderin.until_either("cancelled", "result");
    if (answer.empty()) return 1;
    if (answer == "cancelled") {
      waits.push_back(ms_since(start));
    } else {
      ++finished;
    }
  }
  std::sort(waits.begin(), waits.end());
  std::printf("threads %s, language %s: transcription %.0f ms; cancel to \"cancelled\" over %zu cancels: median %.1f ms, max %.1f ms",
              argv[5], language.c_str(), whole, waits.size(), waits.empty() ? 0.0 : waits[waits.size() / 2],
              waits.empty() ? 0.0 : waits.back());
  if (finished > 0) std::printf(" (%d finished first)", finished);
  std::printf("\n");
  return auderin.finish() ? 0 : 1;
}
