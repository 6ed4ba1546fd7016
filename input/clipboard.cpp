/*
 * Runs paste jobs strictly one after another: paste() queues a job, next() starts one when none is
 * running, and release() ends it and moves on. A posted paste holds the queue for pasteWindow,
 * while a failed one releases it at once.
 */
#include "clipboard.h"

namespace tactilo {

void Clipboard::paste(std::string text, bool restore, Done done) {
  waiting_.push_back(Job{std::move(text), restore, std::move(done)});
  next();
}

void Clipboard::next() {
  if (busy_) return;
  if (!waiting_.empty()) {
    busy_ = true;
    Job job = std::move(waiting_.front());
    waiting_.pop_front();
    run(std::move(job));
    return;
  }
  if (idle_) {
    auto callback = std::move(idle_);
    idle_ = nullptr;
    callback();
  }
}

void Clipboard::release() {
  busy_ = false;
  next();
}

void Clipboard::run(Job job) {
  std::optional<Snapshot> saved;
  if (job.restore) saved = board_.snapshot();
  if (!board_.writeText(job.text)) {
    job.done(pasteError::notWritten);
    release();
    return;
  }
  // Taken after the write, so the job's own change is not mistaken for another client's copy.
  uint64_t count = board_.changeCount();
  if (!board_.trusted()) {
    job.done(pasteError::untrusted);
    release();
    return;
  }
  if (!board_.postPasteKeystroke()) {
    job.done(pasteError::notPosted);
    release();
    return;
  }
  job.done(std::nullopt);
  scheduler_.after(pasteWindow, [this, saved = std::move(saved), count] {
    if (saved && board_.changeCount() == count) board_.restore(*saved);
    release();
  });
}

}  // namespace tactilo
