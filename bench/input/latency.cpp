// Medians of 3 rounds (1,000 runs each for the key, 200 for the paste) of
//   key: a key press posted by an XTest driver -> tactilo's "hold" line,
//        beside the bench's own raw-key client printing its line for a
//        press of another key, the two roads interleaved in blocks of 100;
//   paste: a "paste" line -> the text arriving in a test window, beside
//        `xdotool key ctrl+v` for the same keystroke (spawn to exit).
// `tactilo_latency_bench key` or `... paste` runs one of them.
// Run it as it is and under `taskset -c N` (everything on one processor):
// a wake-up across processors on this machine costs tens of microseconds.
#include <algorithm>
#include <csignal>
#include <chrono>
#include <cstdio>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "../../input/testing/harness.h"

using namespace tactilo::testing;
using Clock = std::chrono::steady_clock;

namespace {

constexpr int rounds = 3;
constexpr int keyRuns = 1000, blockRuns = 100, pasteRuns = 200;
constexpr int xSpace = 65, xA = 38;

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v.empty() ? 0 : (v[v.size() / 2] + v[(v.size() - 1) / 2]) / 2;
}

double ms(Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

double xdotool(const std::string& display, const std::string& keys) {
  auto t0 = Clock::now();
  Process p({"xdotool", "key", keys}, {{"DISPLAY", display}});
  p.wait();
  return ms(Clock::now() - t0);
}

bool expect(Process& t, const char* transition) {
  auto m = nextMessage(t);
  return !m.is_null() && m["message_type"] == "hold" && m["data"]["transition"] == transition;
}

void report(const char* what, const std::vector<double>& ours, const char* peer, const std::vector<double>& theirs) {
  std::printf("%s: tactilo median %.3f ms; %s median %.3f ms; ratio %.3f\n", what, median(ours), peer,
              median(theirs), median(ours) / median(theirs));
}

}  // namespace

int main(int argc, char** argv) {
  std::string only = argc > 1 ? argv[1] : "";
  Xvfb x;
  if (!x.ok()) {
    std::fprintf(stderr, "no Xvfb\n");
    return 1;
  }
  std::map<std::string, std::string> env{{"DISPLAY", x.display()}};
  Process window({TEST_CLIENT_PATH, "window"}, env);
  if (window.readLine() != "ready") return 1;
  Process t({TACTILO_PATH}, env);
  nextMessage(t);
  t.write("{\"type\":\"bind\",\"keyCode\":49}\n{\"type\":\"recheck\"}\n");
  nextMessage(t);
  Process raw({RAW_KEYS_PATH, std::to_string(xA)}, env);
  if (raw.readLine() != "ready") return 1;
  KeyDriver keys(x.display());
  // The window's key lines are passed over.
  auto skipKeys = [&] {
    while (auto line = window.readLine())
      if (line->rfind("got ", 0) == 0) return true;
    return false;
  };

  // A key road runs in blocks with the other reader stopped: woken by the
  // same press, the lighter of two readers would otherwise run first on a
  // shared processor and be counted in the other's time. A stopped reader
  // takes what it missed once it runs again; one untimed press of its own
  // key, answered, shows that it is through with it.
  auto holdOnce = [&](bool timed, std::vector<double>& into) {
    auto t0 = Clock::now();
    keys.press(xSpace);
    if (!expect(t, "start")) return false;
    if (timed) into.push_back(ms(Clock::now() - t0));
    keys.release(xSpace);
    return expect(t, "end");
  };
  auto rawOnce = [&](bool timed, std::vector<double>& into) {
    auto t0 = Clock::now();
    keys.press(xA);
    if (raw.readLine() != "press " + std::to_string(xA)) return false;
    if (timed) into.push_back(ms(Clock::now() - t0));
    keys.release(xA);
    return true;
  };
  std::vector<double> hold, holdPeer;
  for (int round = 0; round < rounds && only != "paste"; ++round) {
    std::vector<double> ours, theirs;
    for (int block = 0; block < keyRuns / blockRuns; ++block) {
      raw.kill(SIGSTOP);
      if (!holdOnce(false, ours)) return 1;
      for (int i = 0; i < blockRuns; ++i)
        if (!holdOnce(true, ours)) return 1;
      raw.kill(SIGCONT);
      t.kill(SIGSTOP);
      if (!rawOnce(false, theirs)) return 1;
      for (int i = 0; i < blockRuns; ++i)
        if (!rawOnce(true, theirs)) return 1;
      t.kill(SIGCONT);
    }
    report("key -> line, round", ours, "raw-key client", theirs);
    hold.push_back(median(ours));
    holdPeer.push_back(median(theirs));
  }
  std::vector<double> paste, pasteTool;
  for (int round = 0; round < rounds && only != "key"; ++round) {
    std::vector<double> ours, theirs;
    for (int i = 0; i < pasteRuns; ++i) {
      auto t0 = Clock::now();
      t.write("{\"type\":\"paste\",\"text\":\"benchmark\"}\n");
      if (!skipKeys()) return 1;
      ours.push_back(ms(Clock::now() - t0));
      nextMessage(t);
      // The restore window ends before the next paste starts.
      std::this_thread::sleep_for(std::chrono::milliseconds(300));
      theirs.push_back(xdotool(x.display(), "ctrl+v"));
      if (!skipKeys()) return 1;
    }
    report("paste line -> window, round", ours, "xdotool key ctrl+v", theirs);
    paste.push_back(median(ours));
    pasteTool.push_back(median(theirs));
  }
  if (!hold.empty()) report("key -> line, median of rounds", hold, "raw-key client", holdPeer);
  if (!paste.empty()) report("paste line -> window, median of rounds", paste, "xdotool key ctrl+v", pasteTool);
  return 0;
}
