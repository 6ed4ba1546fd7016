// One whole auderin run for the transcription benchmark: start it, load the
// model, transcribe one clip, quit.
//   auderin_transcribe_once AUDERIN SILERO MODEL CLIP.raw THREADS LANGUAGE
#include <cstdio>
#include <string>

#include "client.h"

int main(int argc, char** argv) {
  if (argc != 7) {
    std::fprintf(stderr, "usage: auderin_transcribe_once AUDERIN SILERO MODEL CLIP.raw THREADS LANGUAGE\n");
    return 2;
  }
  std::string clip = bench::read_file(argv[4]);
  bench::Auderin auderin(argv[1], argv[2], argv[5]);
  bool ok = !auderin.until("ready").empty() &&
            auderin.send(bench::frame(std::string("{\"type\":\"load\",\"id\":\"l\",\"path\":\"") + argv[3] + "\"}")) &&
            !auderin.until("loaded").empty() &&
            auderin.send(bench::frame(
                std::string("{\"type\":\"transcribe\",\"id\":\"t\",\"language\":\"") + argv[6] + "\"}", clip)) &&
            !auderin.until("result").empty() && auderin.send(bench::frame("{\"type\":\"quit\"}"));
  return auderin.finish() && ok ? 0 : 1;
}
