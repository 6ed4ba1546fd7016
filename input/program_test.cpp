// tactilo as a whole process: the protocol without any display, and
// everything else against an Xvfb of each test's own.
#include <gtest/gtest.h>

#include <csignal>
#include <fstream>
#include <functional>
#include <random>
#include <sched.h>

#include "testing/harness.h"
#include "testing/hex.h"

namespace tactilo {
namespace {

using namespace testing;
using nlohmann::json;

const std::string tactiloPath = TACTILO_PATH;
const std::string clientPath = TEST_CLIENT_PATH;

// X key codes of the default layout.
constexpr int xEscape = 9, xA = 38, xShiftL = 50, xAltL = 64, xSpace = 65, xAltR = 108, xSuperL = 133;
// A key without a place in the positional table (code 0x10000 + 97).
constexpr int xUnmapped = 97;

json msg(const char* type, json data) { return json{{"message_type", type}, {"data", std::move(data)}}; }
json ready(bool trusted, bool tap) { return msg("ready", {{"accessibilityTrusted", trusted}, {"tapActive", tap}}); }
json access(bool trusted, bool tap) { return msg("accessibility", {{"trusted", trusted}, {"tapActive", tap}}); }
json hold(const char* transition, bool shift = false) {
  return msg("hold", {{"transition", transition}, {"shift", shift}});
}
json error(const std::string& message) { return msg("error", {{"message", message}}); }

std::map<std::string, std::string> onDisplay(const std::string& display) { return {{"DISPLAY", display}}; }

// Sends "recheck" and collects every message before its answer: the
// commands and events sent earlier have all been served by then.
std::vector<json> settle(Process& t) {
  t.write("{\"type\":\"recheck\"}\n");
  std::vector<json> before;
  for (;;) {
    json m = nextMessage(t);
    if (m.is_null()) {
      ADD_FAILURE() << "no answer to recheck";
      return before;
    }
    if (m["message_type"] == "accessibility") return before;
    before.push_back(m);
  }
}

// Reads the expected messages of key events, then taps Escape (watched in
// every key test): its report arrives behind everything the keys caused, on
// the same connection, so nothing else may come before it.
void expectFromKeys(Process& t, KeyDriver& keys, const std::vector<json>& expected) {
  std::vector<json> got;
  for (size_t i = 0; i < expected.size(); ++i) {
    json m = nextMessage(t);
    if (m.is_null()) break;
    got.push_back(m);
  }
  EXPECT_EQ(got, expected);
  keys.tap(9);
  EXPECT_EQ(nextMessage(t), msg("escape", json::object()));
}

// The window's next report of a paste, passing over its key lines.
std::string nextPaste(Process& window) {
  while (auto line = window.readLine())
    if (line->rfind("press ", 0) != 0) return *line;
  return "no paste";
}

TEST(Program, LinesWithoutADisplay) {
  struct Case {
    std::string input;
    std::vector<json> output;
  };
  const Case cases[] = {
      {"{\"type\":\"Paste\"}\n", {error("unknown command: Paste")}},
      {"{\"type\":\"a/b\"}\n", {error("unknown command: a/b")}},
      {"{\"type\":\"\"}\n", {error("unknown command: ")}},
      {"{\"Type\":\"paste\"}\n{\"type\":7}\n[1]\n\"paste\"\n",
       {error("invalid command line"), error("invalid command line"), error("invalid command line"),
        error("invalid command line")}},
      {"{\"type\":\"swallow\",\"on\":1}\n{\"type\":\"swallow\",\"on\":null}\n", {error("invalid command line")}},
      {"\xff\xfe\n  \t \r\n\n{\"type\":\"x\"} \r\n", {error("unknown command: x")}},
      {"{\"type\":\"bind\",\"keyCode\":-1}\n{\"type\":\"bind\",\"keyCode\":9223372036854775808}\n",
       {error("invalid command line")}},
      {"{\"type\":\"paste\"}\n",
       {msg("paste_result", {{"id", ""}, {"ok", false}, {"error", "the transcript could not be written to the clipboard"}})}},
      {"{\"type\":\"prompt-accessibility\"}\n", {access(false, false)}},
      {"{\"type\":\"x\",\"extra\":1}\n{\"type\":\"shutdown\"}\n{\"type\":\"y\"}\n", {error("unknown command: x")}},
      {"{\"type\":\"x\"}\n{\"type\":\"unterminated\"}", {error("unknown command: x")}},
  };
  for (const auto& c : cases) {
    Process t({tactiloPath}, {{"DISPLAY", ""}});
    t.write(c.input);
    t.closeInput();
    std::vector<json> got;
    while (auto line = t.readLine()) got.push_back(json::parse(*line));
    ASSERT_FALSE(got.empty()) << c.input;
    EXPECT_EQ(got.front(), ready(false, false)) << c.input;
    got.erase(got.begin());
    EXPECT_EQ(got, c.output) << c.input;
    EXPECT_EQ(t.wait(), 0) << c.input;
  }
}

TEST(Program, SolidusIsEscapedOnTheWire) {
  Process t({tactiloPath}, {{"DISPLAY", ""}});
  t.write("{\"type\":\"a/b\"}\n");
  EXPECT_EQ(t.readLine(), R"({"message_type":"ready","data":{"accessibilityTrusted":false,"tapActive":false}})");
  EXPECT_EQ(t.readLine(), R"({"message_type":"error","data":{"message":"unknown command: a\/b"}})");
  t.closeInput();
  EXPECT_EQ(t.wait(), 0);
}

TEST(Program, PreflightWritesOneLineAndReadsNothing) {
  Xvfb x;
  ASSERT_TRUE(x.ok());
  Xvfb untrusted({"-extension", "XTEST"});
  ASSERT_TRUE(untrusted.ok());
  struct Case {
    std::map<std::string, std::string> env;
    json line;
  };
  const Case cases[] = {
      {onDisplay(x.display()), access(true, false)},
      {onDisplay(untrusted.display()), access(false, false)},
      {{{"DISPLAY", ""}}, access(false, false)},
  };
  for (const auto& c : cases) {
    // Standard input stays open: the mode must not wait for it.
    Process t({tactiloPath, "first", "--preflight-accessibility", "last"}, c.env);
    EXPECT_EQ(nextMessage(t), c.line);
    EXPECT_EQ(t.readLine(), std::nullopt);
    EXPECT_EQ(t.wait(), 0);
  }
}

// One Xvfb per test, with the key driver, the test window and tactilo.
class OnXvfb : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(x.ok()); }

  Process& startWindow(std::vector<std::string> options = {}) {
    options.insert(options.begin(), {clientPath, "window"});
    window = std::make_unique<Process>(options, onDisplay(x.display()));
    EXPECT_EQ(window->readLine(), "ready");
    return *window;
  }
  Process& startTactilo() {
    tactilo = std::make_unique<Process>(std::vector<std::string>{tactiloPath}, onDisplay(x.display()));
    EXPECT_EQ(nextMessage(*tactilo), ready(true, true));
    return *tactilo;
  }

  Xvfb x;
  KeyDriver keys{x.display()};
  std::unique_ptr<Process> window, tactilo;
};

TEST_F(OnXvfb, HoldsOfKeyAndModifierBindings) {
  Process& t = startTactilo();
  t.write(R"({"type":"escape","on":true})" "\n");

  // Command+Space; then with Shift also down (no hold), then again.
  t.write(R"({"type":"bind","keyCode":49,"modifiers":["command"]})" "\n");
  ASSERT_TRUE(settle(t).empty());
  keys.press(xSuperL);
  keys.tap(xSpace);
  keys.release(xSuperL);
  keys.press(xSuperL);
  keys.press(xShiftL);
  keys.tap(xSpace);
  keys.release(xShiftL);
  keys.tap(xSpace);
  keys.release(xSuperL);
  keys.tap(xSpace);
  expectFromKeys(t, keys, {hold("start"), hold("end"), hold("start"), hold("end")});

  // Right Option alone: left Option does nothing, another key cancels, the
  // end tells whether Shift is down.
  t.write(R"({"type":"bind","kind":"modifier","keyCode":61,"modifier":"option"})" "\n");
  ASSERT_TRUE(settle(t).empty());
  keys.tap(xAltL);
  keys.press(xAltR);
  keys.tap(xA);
  keys.release(xAltR);
  keys.press(xAltR);
  keys.press(xShiftL);
  keys.release(xAltR);
  keys.release(xShiftL);
  expectFromKeys(t, keys, {hold("start"), hold("cancel"), hold("start"), hold("end", true)});

  // Escape reports, also before the cancel of a modifier hold.
  keys.tap(xEscape);
  keys.press(xAltR);
  keys.tap(xEscape);
  keys.release(xAltR);
  expectFromKeys(t, keys, {msg("escape", json::object()), hold("start"), msg("escape", json::object()), hold("cancel")});
  t.write(R"({"type":"escape","on":false})" "\n");
  ASSERT_TRUE(settle(t).empty());
  keys.tap(xEscape);
  t.write(R"({"type":"bind","keyCode":53})" "\n");
  ASSERT_TRUE(settle(t).empty());
  keys.tap(xEscape);
  // Unwatched, Escape reports nothing; bound, it holds.
  EXPECT_EQ(nextMessage(t), hold("start"));
  EXPECT_EQ(nextMessage(t), hold("end"));
  t.closeInput();
  EXPECT_EQ(t.wait(), 0);
}

// Bound keys: one of the positional table, and one outside it, which the
// hold machine knows by its X key code.
struct BoundKey {
  const char* bind;
  int x;
};
const BoundKey boundKeys[] = {
    {R"({"type":"bind","keyCode":49})", xSpace},
    {R"({"type":"bind","keyCode":65633})", xUnmapped},
};

TEST_F(OnXvfb, HoldsSurviveAndEndWithAKeyboardThatComesAndGoes) {
  Process& t = startTactilo();
  t.write(R"({"type":"escape","on":true})" "\n");
  for (const auto& key : boundKeys) {
    SCOPED_TRACE(key.bind);
    t.write(std::string(key.bind) + "\n");
    ASSERT_TRUE(settle(t).empty());
    // A keyboard coming and going while the key is down on another: the
    // hold goes on, and ends with the key.
    keys.press(key.x);
    EXPECT_EQ(nextMessage(t), hold("start"));
    {
      Process other({clientPath, "keyboard", std::to_string(xA)}, onDisplay(x.display()));
      ASSERT_EQ(other.readLine(), "pressed");
      other.closeInput();
      ASSERT_EQ(other.readLine(), "removed");
    }
    expectFromKeys(t, keys, {});
    keys.release(key.x);
    expectFromKeys(t, keys, {hold("end")});
    // The key held on the keyboard of another master goes on through a
    // third keyboard's coming and going, and ends once when its own goes.
    Process other({clientPath, "keyboard", std::to_string(key.x)}, onDisplay(x.display()));
    ASSERT_EQ(other.readLine(), "pressed");
    EXPECT_EQ(nextMessage(t), hold("start"));
    {
      Process third({clientPath, "keyboard", std::to_string(xA)}, onDisplay(x.display()));
      ASSERT_EQ(third.readLine(), "pressed");
      third.closeInput();
      ASSERT_EQ(third.readLine(), "removed");
    }
    expectFromKeys(t, keys, {});
    other.closeInput();
    ASSERT_EQ(other.readLine(), "removed");
    expectFromKeys(t, keys, {hold("end")});
  }
}

TEST_F(OnXvfb, SwallowedKeyNeverReachesTheWindow) {
  Process& window = startWindow();
  Process& t = startTactilo();
  t.write(R"({"type":"escape","on":true})" "\n");
  for (const auto& key : boundKeys) {
    SCOPED_TRACE(key.bind);
    t.write(std::string(key.bind) + "\n" R"({"type":"swallow","on":true})" "\n");
    ASSERT_TRUE(settle(t).empty());
    keys.tap(key.x);
    keys.tap(xA);
    expectFromKeys(t, keys, {hold("start"), hold("end")});
    // The window saw only the other key and the Escape.
    EXPECT_EQ(window.readLine(), "press " + std::to_string(xA) + " 0");
    EXPECT_EQ(window.readLine(), "press 9 0");
    t.write(R"({"type":"swallow","on":false})" "\n");
    ASSERT_TRUE(settle(t).empty());
    keys.tap(key.x);
    expectFromKeys(t, keys, {hold("start"), hold("end")});
    EXPECT_EQ(window.readLine(), "press " + std::to_string(key.x) + " 0");
    EXPECT_EQ(window.readLine(), "press 9 0");
  }
}

TEST_F(OnXvfb, KeysTypedDuringASwallowedHoldReachTheWindow) {
  Process& window = startWindow({"--releases"});
  Process& t = startTactilo();
  t.write(R"({"type":"escape","on":true})" "\n");
  const std::string press = "press ", release = "release ";
  for (const auto& key : boundKeys) {
    SCOPED_TRACE(key.bind);
    t.write(std::string(key.bind) + "\n" R"({"type":"swallow","on":true})" "\n");
    ASSERT_TRUE(settle(t).empty());
    const std::string bound = std::to_string(key.x);
    // Alone, the bound key's press, repeat and release are all dropped.
    keys.press(key.x);
    keys.press(key.x);
    keys.release(key.x);
    expectFromKeys(t, keys, {hold("start"), hold("end")});
    EXPECT_EQ(window.readLine(), "press 9 0");
    EXPECT_EQ(window.readLine(), "release 9 0");
    // h, e, Shift, l, l, o typed during the hold, the bound key repeating
    // among them: every other key arrives, in order; the bound key's
    // presses do not, and its release, no longer under the grab, does.
    keys.press(key.x);
    std::vector<std::string> expected;
    for (int k : {43, 26, xShiftL, 46, 46, 32}) {
      keys.tap(k);
      expected.push_back(press + std::to_string(k) + " 0");
      expected.push_back(release + std::to_string(k) + (k == xShiftL ? " 1" : " 0"));
      if (k == 26) keys.press(key.x);
    }
    keys.release(key.x);
    expected.push_back(release + bound + " 0");
    expectFromKeys(t, keys, {hold("start"), hold("end")});
    expected.push_back("press 9 0");
    expected.push_back("release 9 0");
    std::vector<std::string> got;
    for (size_t i = 0; i < expected.size(); ++i) got.push_back(window.readLine().value_or("nothing"));
    EXPECT_EQ(got, expected);
  }
}

TEST_F(OnXvfb, KeyHeldThroughTheServersAutoRepeatIsOneHold) {
  keys.autoRepeat(100, 20);
  Process& t = startTactilo();
  t.write(R"({"type":"escape","on":true})" "\n");
  for (const char* swallow : {"false", "true"}) {
    for (const auto& key : boundKeys) {
      SCOPED_TRACE(std::string(key.bind) + ", swallow " + swallow);
      t.write(std::string(key.bind) + "\n" R"({"type":"swallow","on":)" + swallow + "}\n");
      ASSERT_TRUE(settle(t).empty());
      Process recorder({clientPath, "repeats", std::to_string(key.x), "5"}, onDisplay(x.display()));
      ASSERT_EQ(recorder.readLine(), "ready");
      keys.press(key.x);
      ASSERT_EQ(recorder.readLine(), "repeated");
      keys.release(key.x);
      expectFromKeys(t, keys, {hold("start"), hold("end")});
    }
  }
}

TEST_F(OnXvfb, RefusedGrabIsSaidOnceAndTakenAgain) {
  Process& window = startWindow();
  Process& first = startTactilo();
  Process second({tactiloPath}, onDisplay(x.display()), true);
  ASSERT_EQ(nextMessage(second), ready(true, true));
  const std::string swallowOn = R"({"type":"swallow","on":true})" "\n";
  const std::string swallowOff = R"({"type":"swallow","on":false})" "\n";
  const std::string bind = R"({"type":"bind","keyCode":49})" "\n";
  first.write(bind + swallowOn);
  ASSERT_TRUE(settle(first).empty());
  second.write(bind + R"({"type":"escape","on":true})" "\n");
  ASSERT_TRUE(settle(second).empty());
  // Whether Space reached the window: Escape, which nothing grabs, follows
  // it there. Both programs see every hold either way.
  bool firstRuns = true;
  auto spaceReachesTheWindow = [&] {
    keys.tap(xSpace);
    expectFromKeys(second, keys, {hold("start"), hold("end")});
    if (firstRuns) {
      EXPECT_EQ(nextMessage(first), hold("start"));
      EXPECT_EQ(nextMessage(first), hold("end"));
    }
    auto line = window.readLine().value_or("nothing");
    if (line == "press 9 0") return false;
    EXPECT_EQ(window.readLine(), "press 9 0");
    return line == "press 65 0";
  };

  struct Case {
    const char* name;
    // Makes the second program take the grab again once the first let go.
    std::function<void()> again;
    // The server's notice reaches the program in its own time, after the
    // commands it serves meanwhile: Space is tapped until it is swallowed.
    bool noticed;
  };
  const Case cases[] = {
      {"swallowing switched on again", [&] { second.write(swallowOn); }, false},
      {"the key bound again", [&] { second.write(bind); }, false},
      {"the keyboard mapping changed", [&] {
         Process layout({"setxkbmap", "-display", x.display(), "-layout", "us", "-variant", "dvorak"}, {});
         ASSERT_EQ(layout.wait(), 0);
       }, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The first program holds the grab: the second's is refused, said once
    // however often it is asked for, and swallows nothing.
    second.write(swallowOn);
    ASSERT_TRUE(settle(second).empty());
    EXPECT_EQ(second.readErrorLine(), "tactilo: the hotkey is not swallowed: another client grabs the same key");
    second.write(swallowOn);
    ASSERT_TRUE(settle(second).empty());
    first.write(swallowOff);
    ASSERT_TRUE(settle(first).empty());
    EXPECT_TRUE(spaceReachesTheWindow());
    c.again();
    ASSERT_TRUE(settle(second).empty());
    bool reached = spaceReachesTheWindow();
    for (auto deadline = std::chrono::steady_clock::now() + patience;
         c.noticed && reached && std::chrono::steady_clock::now() < deadline;)
      reached = spaceReachesTheWindow();
    EXPECT_FALSE(reached);
    // Over to the first program again.
    second.write(swallowOff);
    ASSERT_TRUE(settle(second).empty());
    first.write(swallowOn);
    ASSERT_TRUE(settle(first).empty());
  }
  // The second of two programs takes the grab once the first has exited.
  second.write(swallowOn);
  ASSERT_TRUE(settle(second).empty());
  first.closeInput();
  ASSERT_EQ(first.wait(), 0);
  firstRuns = false;
  second.write(swallowOn);
  ASSERT_TRUE(settle(second).empty());
  EXPECT_FALSE(spaceReachesTheWindow());
  second.closeInput();
  ASSERT_EQ(second.wait(), 0);
  // One line for each refusal, none for asking again.
  std::vector<std::string> lines;
  while (auto line = second.readErrorLine()) lines.push_back(*line);
  EXPECT_EQ(lines, std::vector<std::string>{"tactilo: the hotkey is not swallowed: another client grabs the same key"});
}

std::string writeFile(const std::string& name, const std::string& bytes) {
  std::string path = ::testing::TempDir() + name + std::to_string(::getpid());
  std::ofstream(path, std::ios::binary) << bytes;
  return path;
}

std::string readClipboard(const std::string& display, const std::string& target) {
  Process r({clientPath, "read", target}, onDisplay(display));
  auto line = r.readLine();
  r.wait();
  return line.value_or("no answer");
}

TEST_F(OnXvfb, PasteIntoAWindowRestoresEveryTarget) {
  // An image large enough to travel in increments both ways.
  std::string image = "\x89PNG\r\n\x1a\n";
  std::mt19937 random(7);
  while (image.size() < 400000) image += static_cast<char>(random());
  image[100] = '\0';
  const std::string earlier = "earlier text";
  Process owner({clientPath, "own", "image/png=" + writeFile("image", image), "UTF8_STRING=" + writeFile("text", earlier)},
                onDisplay(x.display()));
  ASSERT_EQ(owner.readLine(), "owned");
  Process before({clientPath, "targets"}, onDisplay(x.display()));
  auto offered = before.readLine().value_or("");
  ASSERT_EQ(offered.rfind("TARGETS ", 0), 0u) << offered;
  Process& window = startWindow();
  Process& t = startTactilo();

  const std::string text = "h\xc3\xa9llo / w\xc3\xb6rld";
  t.write(json{{"type", "paste"}, {"id", "1"}, {"text", text}}.dump() + "\n");
  EXPECT_EQ(nextMessage(t), msg("paste_result", {{"id", "1"}, {"ok", true}}));
  EXPECT_EQ(nextPaste(window), "got " + hex(text));
  EXPECT_EQ(owner.readLine(), "cleared");
  ASSERT_EQ(owner.wait(), 0);

  // The earlier owner is gone: what comes back is tactilo's copy.
  auto deadline = std::chrono::steady_clock::now() + patience;
  std::string now;
  while ((now = readClipboard(x.display(), "UTF8_STRING")) != hex(earlier) && std::chrono::steady_clock::now() < deadline)
    ::usleep(20000);
  EXPECT_EQ(now, hex(earlier));
  EXPECT_EQ(readClipboard(x.display(), "image/png"), hex(image));
  Process targets({clientPath, "targets"}, onDisplay(x.display()));
  EXPECT_EQ(targets.readLine(), "TARGETS TIMESTAMP MULTIPLE " + offered.substr(8));

  // An empty clipboard before a paste is empty after it.
  Process clear({clientPath, "own"}, onDisplay(x.display()));  // owns with no targets, then
  ASSERT_EQ(clear.readLine(), "owned");
  t.write(R"({"type":"paste","id":"2","text":"second"})" "\n");
  EXPECT_EQ(nextMessage(t), msg("paste_result", {{"id", "2"}, {"ok", true}}));
  EXPECT_EQ(nextPaste(window), "got " + hex("second"));
  // tactilo, still running, gave the clipboard up.
  deadline = std::chrono::steady_clock::now() + patience;
  while ((now = readClipboard(x.display(), "UTF8_STRING")) != "none" && std::chrono::steady_clock::now() < deadline)
    ::usleep(20000);
  EXPECT_EQ(now, "none");
  EXPECT_FALSE(t.wait(0ms));
  t.write("{\"type\":\"shutdown\"}\n");
  EXPECT_EQ(t.wait(), 0);
}

TEST_F(OnXvfb, RestoredClipboardGoesToTheManagerAtExit) {
  std::string image(300000, '\0');
  std::mt19937 random(11);
  for (char& c : image) c = static_cast<char>(random());
  const std::string earlier = "earlier text";
  Process manager({clientPath, "manager"}, onDisplay(x.display()));
  ASSERT_EQ(manager.readLine(), "ready");
  Process owner({clientPath, "own", "image/png=" + writeFile("image", image), "UTF8_STRING=" + writeFile("text", earlier)},
                onDisplay(x.display()));
  ASSERT_EQ(owner.readLine(), "owned");
  Process& window = startWindow();
  Process t({tactiloPath}, onDisplay(x.display()), true);
  ASSERT_EQ(nextMessage(t), ready(true, true));
  t.write(R"({"type":"paste","id":"1","text":"dictated"})" "\n");
  EXPECT_EQ(nextMessage(t), msg("paste_result", {{"id", "1"}, {"ok", true}}));
  EXPECT_EQ(nextPaste(window), "got " + hex("dictated"));
  // The earlier owner is gone, and tactilo serves what it had.
  ASSERT_EQ(owner.wait(), 0);
  auto deadline = std::chrono::steady_clock::now() + patience;
  while (readClipboard(x.display(), "UTF8_STRING") != hex(earlier) && std::chrono::steady_clock::now() < deadline)
    ::usleep(20000);
  t.write(R"({"type":"shutdown"})" "\n");
  EXPECT_EQ(manager.readLine(), "saved UTF8_STRING image/png");
  EXPECT_EQ(t.wait(), 0);
  EXPECT_EQ(t.readErrorLine(), std::nullopt);
  EXPECT_EQ(readClipboard(x.display(), "UTF8_STRING"), hex(earlier));
  EXPECT_EQ(readClipboard(x.display(), "image/png"), hex(image));
}

TEST_F(OnXvfb, ClipboardWithoutAManagerIsSaidToBeLost) {
  struct Case {
    const char* name;
    std::vector<std::string> manager;  // none when empty
    bool paste;
    std::vector<std::string> lines;
  };
  const Case cases[] = {
      {"nothing owned", {}, false, {}},
      {"no manager", {}, true, {"tactilo: no clipboard manager is running, so the clipboard is lost at exit"}},
      {"a manager that never answers", {"--silent"}, true,
       {"tactilo: the clipboard manager did not answer in time, so the clipboard is lost at exit"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::unique_ptr<Process> manager;
    if (!c.manager.empty()) {
      std::vector<std::string> argv{clientPath, "manager"};
      argv.insert(argv.end(), c.manager.begin(), c.manager.end());
      manager = std::make_unique<Process>(argv, onDisplay(x.display()));
      ASSERT_EQ(manager->readLine(), "ready");
    }
    Process t({tactiloPath}, onDisplay(x.display()), true);
    ASSERT_EQ(nextMessage(t), ready(true, true));
    if (c.paste) {
      t.write(R"({"type":"paste","id":"k","text":"kept","restore":false})" "\n");
      EXPECT_EQ(nextMessage(t), msg("paste_result", {{"id", "k"}, {"ok", true}}));
    }
    t.closeInput();
    EXPECT_EQ(t.wait(), 0);
    std::vector<std::string> lines;
    while (auto line = t.readErrorLine()) lines.push_back(*line);
    EXPECT_EQ(lines, c.lines);
  }
}

TEST_F(OnXvfb, CopyDuringTheWindowIsKept) {
  Process owner({clientPath, "own", "UTF8_STRING=" + writeFile("text", "earlier")}, onDisplay(x.display()));
  ASSERT_EQ(owner.readLine(), "owned");
  Process& window = startWindow({"--copy", "copied"});
  Process& t = startTactilo();
  t.write(R"({"type":"paste","id":"7","text":"dictated"})" "\n" R"({"type":"shutdown"})" "\n");
  EXPECT_EQ(nextPaste(window), "got " + hex("dictated"));
  EXPECT_EQ(window.readLine(), "copied");
  EXPECT_EQ(nextMessage(t), msg("paste_result", {{"id", "7"}, {"ok", true}}));
  // The exit comes after the window; the copy was left alone.
  EXPECT_EQ(t.wait(), 0);
  EXPECT_EQ(readClipboard(x.display(), "UTF8_STRING"), hex("copied"));
}

TEST_F(OnXvfb, CopyAtTheEndOfTheWindowIsNeverWiped) {
  // The copy and the restore meet at the end of the window, in either
  // order; whichever comes first, the copy is what stays. Each run ends
  // with its program, which exits right after its restore.
  Process& window = startWindow({"--copy-after", "250"});
  for (int i = 1; i <= 100; ++i) {
    SCOPED_TRACE(i);
    const std::string text = "dictated " + std::to_string(i);
    Process t({tactiloPath}, onDisplay(x.display()));
    ASSERT_EQ(nextMessage(t), ready(true, true));
    t.write(json{{"type", "paste"}, {"id", "c"}, {"text", text}}.dump() + "\n" R"({"type":"shutdown"})" "\n");
    ASSERT_EQ(nextPaste(window), "got " + hex(text));
    ASSERT_EQ(window.readLine(), "copied");
    EXPECT_EQ(nextMessage(t), msg("paste_result", {{"id", "c"}, {"ok", true}}));
    ASSERT_EQ(t.wait(), 0);
    // A restore after the copy would have taken the clipboard with the
    // program, or given it up.
    ASSERT_EQ(readClipboard(x.display(), "UTF8_STRING"), hex("copy of " + text));
  }
}

TEST_F(OnXvfb, OwnKeystrokesPassTheHoldMachine) {
  Process& window = startWindow();
  Process& t = startTactilo();
  t.write(R"({"type":"escape","on":true})" "\n");
  // Bindings that the paste's own Control and V would set off.
  const char* bindings[] = {
      R"({"type":"bind","keyCode":9,"modifiers":["control"]})",
      R"({"type":"bind","keyCode":9,"modifiers":["control"]})" "\n" R"({"type":"swallow","on":true})",
      R"({"type":"bind","kind":"modifier","keyCode":59,"modifier":"control"})",
  };
  for (const char* bind : bindings) {
    t.write(std::string(bind) + "\n");
    ASSERT_TRUE(settle(t).empty()) << bind;
    t.write(R"({"type":"paste","id":"p","text":"own"})" "\n");
    EXPECT_EQ(nextMessage(t), msg("paste_result", {{"id", "p"}, {"ok", true}})) << bind;
    EXPECT_EQ(nextPaste(window), "got " + hex("own")) << bind;
    expectFromKeys(t, keys, {});
  }
  // Modifiers the user holds are lifted around Control+V and pressed again.
  t.write(R"({"type":"bind"})" "\n");
  ASSERT_TRUE(settle(t).empty());
  keys.press(xShiftL);
  while (auto line = window.readLine())
    if (*line == "press 50 0") break;
  t.write(R"({"type":"paste","id":"s","text":"shifted"})" "\n");
  EXPECT_EQ(nextMessage(t), msg("paste_result", {{"id", "s"}, {"ok", true}}));
  EXPECT_EQ(window.readLine(), "press 37 0");
  EXPECT_EQ(window.readLine(), "press 55 4");
  EXPECT_EQ(window.readLine(), "press 50 0");
  EXPECT_EQ(nextPaste(window), "got " + hex("shifted"));
  keys.release(xShiftL);
}

TEST_F(OnXvfb, ClipboardTakenInTheSameInstantIsServedByWhoeverOwnsIt) {
  Process watch({clientPath, "watch"}, onDisplay(x.display()));
  ASSERT_EQ(watch.readLine(), "ready");
  // tactilo and the rival share one processor, the rival first in line:
  // woken together, the rival's take reaches the server first.
  std::string cpu = std::to_string(::sched_getcpu());
  Process t({"taskset", "-c", cpu, "nice", "-n", "19", tactiloPath}, onDisplay(x.display()));
  ASSERT_EQ(nextMessage(t), ready(true, true));
  t.write(R"({"type":"paste","id":"0","text":"first","restore":false})" "\n");
  EXPECT_EQ(nextMessage(t), msg("paste_result", {{"id", "0"}, {"ok", true}}));
  auto owner = watch.readLine().value_or("");
  ASSERT_EQ(owner.rfind("owner ", 0), 0u) << owner;
  // Whenever tactilo takes the clipboard, the rival takes it at the same
  // server time. When the rival's take comes in between tactilo's look at
  // the time and its own take, tactilo hears of it only after its own.
  // When the server lets the rival's take in after tactilo's own and before
  // tactilo asks who owns the clipboard, the paste is refused: what it would
  // paste is the rival's. Either way the owner that the server names must
  // serve the clipboard.
  Process rival({"taskset", "-c", cpu, clientPath, "rival", owner.substr(6), "rival"}, onDisplay(x.display()));
  ASSERT_EQ(rival.readLine(), "ready");
  for (int i = 1; i <= 20; ++i) {
    std::string text = "text " + std::to_string(i), id = std::to_string(i);
    t.write(json{{"type", "paste"}, {"id", id}, {"text", text}, {"restore", false}}.dump() + "\n");
    const json result = nextMessage(t);
    auto served = readClipboard(x.display(), "UTF8_STRING");
    if (result == msg("paste_result", {{"id", id}, {"ok", true}})) {
      EXPECT_TRUE(served == hex(text) || served == hex("rival")) << i << ": " << served;
    } else {
      EXPECT_EQ(result, msg("paste_result",
                            {{"id", id}, {"ok", false}, {"error", "the transcript could not be written to the clipboard"}}));
      EXPECT_EQ(served, hex("rival")) << i;
    }
  }
}

TEST_F(OnXvfb, ShutdownWaitsForTheRestore) {
  Process owner({clientPath, "own", "UTF8_STRING=" + writeFile("text", "earlier")}, onDisplay(x.display()));
  ASSERT_EQ(owner.readLine(), "owned");
  Process watch({clientPath, "watch"}, onDisplay(x.display()));
  ASSERT_EQ(watch.readLine(), "ready");
  Process& t = startTactilo();
  t.write(R"({"type":"paste","id":"1","text":"a"})" "\n" R"({"type":"shutdown"})" "\n" R"({"type":"shutdown"})" "\n");
  EXPECT_EQ(nextMessage(t), msg("paste_result", {{"id", "1"}, {"ok", true}}));
  EXPECT_EQ(t.wait(), 0);
  // tactilo took the clipboard for the text, took it again for the restore,
  // and only then quit.
  auto taken = watch.readLine().value_or("");
  ASSERT_EQ(taken.rfind("owner ", 0), 0u) << taken;
  EXPECT_EQ(watch.readLine(), taken);
  EXPECT_EQ(watch.readLine(), "closed");
}

TEST_F(OnXvfb, DvorakPastesWithTheKeyThatTypesV) {
  Process layout({"setxkbmap", "-display", x.display(), "-layout", "us", "-variant", "dvorak"}, {});
  ASSERT_EQ(layout.wait(), 0);
  Process& window = startWindow();
  Process& t = startTactilo();
  t.write(R"({"type":"paste","id":"d","text":"dvorak"})" "\n");
  EXPECT_EQ(nextMessage(t), msg("paste_result", {{"id", "d"}, {"ok", true}}));
  // Control (37) and the period key, where Dvorak has "v".
  EXPECT_EQ(window.readLine(), "press 37 0");
  EXPECT_EQ(window.readLine(), "press 60 4");
  EXPECT_EQ(window.readLine(), "got " + hex("dvorak"));
}

TEST(Desktop, WithoutXTestNothingIsTrusted) {
  Xvfb x({"-extension", "XTEST"});
  ASSERT_TRUE(x.ok());
  Process t({tactiloPath}, onDisplay(x.display()));
  ASSERT_EQ(nextMessage(t), ready(false, false));
  t.write(R"({"type":"paste","id":"u","text":"kept"})" "\n");
  EXPECT_EQ(nextMessage(t), msg("paste_result", {{"id", "u"}, {"ok", false}, {"error", "untrusted"}}));
  // The text stays on the clipboard.
  EXPECT_EQ(readClipboard(x.display(), "UTF8_STRING"), hex("kept"));
}

TEST(Desktop, DisplayThatComesAndGoes) {
  // The number is chosen before the server exists; a server that loses the
  // race for it is tried again on another.
  for (int attempt = 0; attempt < 5; ++attempt) {
    int number = freeDisplayNumber();
    ASSERT_GE(number, 0);
    std::string display = ":" + std::to_string(number);
    Process t({tactiloPath}, onDisplay(display));
    ASSERT_EQ(nextMessage(t), ready(false, false));
    Xvfb x(number, {});
    if (!x.ok()) continue;
    // The socket's appearance brings two refreshes, 0.3 s and 1.5 s later.
    EXPECT_EQ(nextMessage(t), access(true, true));
    t.write(R"({"type":"bind","keyCode":49})" "\n");
    ASSERT_TRUE(settle(t).empty());
    {
      KeyDriver keys(display);
      keys.press(xSpace);
      EXPECT_EQ(nextMessage(t), hold("start"));
    }
    // The server dies during the hold: no end, and tactilo stays.
    x.kill(SIGKILL);
    EXPECT_EQ(nextMessage(t), access(false, false));
    EXPECT_EQ(settle(t), std::vector<json>{});
    t.write("{\"type\":\"recheck\"}\n");
    EXPECT_EQ(nextMessage(t), access(false, false));
    // A new server on the same display: the hotkey starts idle again.
    Xvfb again(number, {});
    if (again.ok()) {
      EXPECT_EQ(nextMessage(t), access(true, true));
      KeyDriver keys(display);
      keys.tap(xSpace);
      EXPECT_EQ(nextMessage(t), hold("start"));
      EXPECT_EQ(nextMessage(t), hold("end"));
    }
    t.closeInput();
    EXPECT_EQ(t.wait(), 0);
    return;
  }
  FAIL() << "no display number could be had";
}

}  // namespace
}  // namespace tactilo
