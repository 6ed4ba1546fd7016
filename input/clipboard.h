// The paste queue: one paste at a time, each followed by its restore window.
#pragma once

#include <cstdint>
#include <deque>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace tactilo {

// One data target of the clipboard as its owner served it.
struct ClipData {
  std::string target;
  std::string type;
  int format = 8;
  std::string bytes;  // items packed at their format's width (8, 16 or 32 bits)
  bool operator==(const ClipData&) const = default;
};
// Every data target of the clipboard; empty when nobody owned it.
using Snapshot = std::vector<ClipData>;

// What the queue needs of the desktop; the X11 layer gives the real one.
class Pasteboard {
 public:
  virtual ~Pasteboard() = default;
  // None when some target's data could not be copied.
  virtual std::optional<Snapshot> snapshot() = 0;
  virtual bool writeText(const std::string& text) = 0;
  // Moves whenever the clipboard changes hands or content.
  virtual uint64_t changeCount() = 0;
  // Puts `saved` back; an empty snapshot gives the clipboard up.
  virtual void restore(const Snapshot& saved) = 0;
  virtual bool trusted() = 0;
  // Posts the paste keystroke; false when it could not be made.
  virtual bool postPasteKeystroke() = 0;
};

class Scheduler {
 public:
  virtual ~Scheduler() = default;
  virtual void after(double seconds, std::function<void()> task) = 0;
};

namespace pasteError {
constexpr const char* notWritten = "the transcript could not be written to the clipboard";
constexpr const char* untrusted = "untrusted";
constexpr const char* notPosted = "the paste keystroke could not be posted";
}  // namespace pasteError

class Clipboard {
 public:
  using Done = std::function<void(std::optional<std::string> error)>;
  static constexpr double pasteWindow = 0.25;

  Clipboard(Pasteboard& board, Scheduler& scheduler) : board_(board), scheduler_(scheduler) {}

  void paste(std::string text, bool restore, Done done);
  bool idleNow() const { return !busy_ && waiting_.empty(); }
  // Run once when the queue next drains; replaces an earlier callback.
  void setIdle(std::function<void()> callback) { idle_ = std::move(callback); }

 private:
  struct Job {
    std::string text;
    bool restore;
    Done done;
  };
  void next();
  void release();
  void run(Job job);

  Pasteboard& board_;
  Scheduler& scheduler_;
  std::deque<Job> waiting_;
  bool busy_ = false;
  std::function<void()> idle_;
};

}  // namespace tactilo
