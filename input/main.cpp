// tactilo: the hold-to-talk hotkey, paste and permission sidecar.
#include <algorithm>
#include <csignal>
#include <cstdlib>
#include <string>
#include <unistd.h>
#include <vector>

#include "accessibility.h"
#include "clipboard.h"
#include "linux/desktop.h"
#include "linux/socket_watch.h"
#include "loop.h"
#include "output.h"
#include "protocol.h"
#include "reader.h"
#include "tap.h"

namespace tactilo {
namespace {

void emit(const OutputMessage& message) { OutputWriter::shared().emit(message); }

// Lives until exit; reachable from here so that nothing of it reads as leaked.
struct App {
  MainLoop loop;
  x11::Desktop desktop;
  EventTap tap{desktop, emit};
  Clipboard clipboard{desktop, loop};
  Accessibility accessibility{[this] { return desktop.open() && desktop.trusted(); }, tap, emit};
  x11::SocketWatch socketWatch;
  StdinLineReader* stdinReader = nullptr;
  bool lossRefreshPending = false;
};
App* app = nullptr;

[[noreturn]] void finish() {
  app->tap.stop();
  app->desktop.handOverClipboard();
  app->desktop.flush();
  // The last replies (a paste's result) are still on their way.
  OutputWriter::shared().drain(std::chrono::seconds(2));
  std::exit(0);
}

void shutdown() {
  if (app->clipboard.idleNow()) finish();
  app->clipboard.setIdle([] { finish(); });
}

// Two looks, since a server that just appeared may not answer yet;
// `beforeLast` runs just ahead of the second.
void scheduleRefreshes(void (*beforeLast)() = nullptr) {
  app->loop.after(0.3, [] { app->accessibility.refresh(false); });
  app->loop.after(1.5, [beforeLast] {
    if (beforeLast) beforeLast();
    app->accessibility.refresh(false);
  });
}

// A connection that breaks again and again must not multiply its refreshes:
// one pair at a time.
void refreshAfterLoss() {
  if (app->lossRefreshPending) return;
  app->lossRefreshPending = true;
  scheduleRefreshes([] { app->lossRefreshPending = false; });
}

void handleCommand(const InputCommand& command) {
  const std::string& type = command.type;
  Matcher& matcher = app->tap.matcher;
  if (type == "bind") {
    matcher.bind(Binding::from(command));
    app->tap.syncGrab(true);
  } else if (type == "swallow") {
    matcher.swallowing = command.on.value_or(false);
    app->tap.syncGrab(true);
  } else if (type == "escape") {
    matcher.watchingEscape = command.on.value_or(false);
  } else if (type == "paste") {
    std::string id = command.id.value_or("");
    app->clipboard.paste(command.text.value_or(""), command.restore.value_or(true),
                         [id](std::optional<std::string> error) {
                           emit(PasteResultData{id, !error, error});
                         });
  } else if (type == "prompt-accessibility" || type == "recheck") {
    // X has no permission dialogue to raise, so a prompt is a recheck.
    app->accessibility.refresh(true);
  } else if (type == "shutdown") {
    shutdown();
  } else {
    emit(ErrorData{"unknown command: " + type});
  }
}

void onLine(std::string_view line) {
  if (line.empty()) return;
  auto command = decodeCommand(line);
  if (!command) {
    emit(ErrorData{"invalid command line"});
    return;
  }
  app->loop.post([command = std::move(*command)] { handleCommand(command); });
}

int preflight() {
  bool trusted = x11::probeTrust();
  if (auto line = encodeMessage(AccessibilityData{trusted, false})) writeAll(STDOUT_FILENO, *line);
  return 0;
}

}  // namespace
}  // namespace tactilo

int main(int argc, char** argv) {
  using namespace tactilo;
  std::signal(SIGPIPE, SIG_IGN);
  std::vector<std::string> arguments(argv + (argc > 0 ? 1 : 0), argv + argc);
  if (std::find(arguments.begin(), arguments.end(), "--preflight-accessibility") != arguments.end())
    return preflight();

  app = new App;
  app->desktop.setHooks(x11::Desktop::Hooks{
      [](uint32_t type, int64_t keyCode, uint64_t flags, bool repeating) {
        app->tap.eventTapCallback(type, keyCode, flags, repeating);
      },
      [](const x11::Desktop::ServerKeys& now) { app->tap.reconcile(now); },
      [] { refreshAfterLoss(); },
  });
  AccessibilityData initial = app->accessibility.refresh(false);
  // The display first: a key's report then leaves before the look at the
  // socket folder.
  app->loop.watch([] { return app->desktop.fd(); }, [](bool readable) { app->desktop.dispatch(readable); });
  app->loop.watch([] { return app->socketWatch.fd(); },
                  [](bool readable) {
                    if (readable && app->socketWatch.readChanges()) scheduleRefreshes();
                  });
  app->loop.beforeWait([] { app->desktop.flush(); });
  emit(ReadyData{initial.trusted, initial.tapActive});
  app->stdinReader = new StdinLineReader(STDIN_FILENO, onLine, [] { app->loop.post(shutdown); });
  app->stdinReader->start();
  app->loop.run();
}
