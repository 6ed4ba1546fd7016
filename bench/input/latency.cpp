// Medians over 200 runs of
//   key: a key event posted by an XTest driver -> tactilo's "hold" line
//   paste: a "paste" line -> the text arriving in a test window
// each beside `xdotool key` for the same keystroke (spawn to exit), in the
// same run on the same Xvfb.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "../../input/testing/harness.h"

using namespace tactilo::testing;
using Clock = std::chrono::steady_clock;

namespace {

constexpr int runs = 200;
constexpr int xSpace = 65;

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

}  // namespace

int main() {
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
  KeyDriver keys(x.display());

  std::vector<double> hold, holdTool, paste, pasteTool;
  for (int i = 0; i < runs; ++i) {
    auto t0 = Clock::now();
    keys.press(xSpace);
    if (!expect(t, "start")) return 1;
    hold.push_back(ms(Clock::now() - t0));
    keys.release(xSpace);
    if (!expect(t, "end")) return 1;
    holdTool.push_back(xdotool(x.display(), "space"));
    expect(t, "start");
    expect(t, "end");
  }
  // The window's own key lines are skipped.
  auto nextPaste = [&] {
    while (auto line = window.readLine())
      if (line->rfind("got ", 0) == 0) return true;
    return false;
  };
  for (int i = 0; i < runs; ++i) {
    auto t0 = Clock::now();
    t.write("{\"type\":\"paste\",\"text\":\"benchmark\"}\n");
    if (!nextPaste()) return 1;
    paste.push_back(ms(Clock::now() - t0));
    nextMessage(t);
    // The restore window ends before the next paste starts.
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    pasteTool.push_back(xdotool(x.display(), "ctrl+v"));
    if (!nextPaste()) return 1;
  }
  std::printf("key -> hold line:      median %.3f ms; xdotool key space: median %.3f ms; ratio %.3f\n", median(hold),
              median(holdTool), median(hold) / median(holdTool));
  std::printf("paste line -> window:  median %.3f ms; xdotool key ctrl+v: median %.3f ms; ratio %.3f\n",
              median(paste), median(pasteTool), median(paste) / median(pasteTool));
  return 0;
}
