#include "holder.h"

#include <algorithm>
#include <csignal>

namespace {

// Bundles are decoded and answered with this until this holder serves them.
constexpr const char* no_bundles = "bundles are not served by this holder yet";

}  // namespace

Holder::Holder(Platform& platform, std::vector<std::string> logic_argv)
    : platform_(platform), logic_argv_(std::move(logic_argv)), read_buffer_(Control::read_size, 0) {}

std::variant<int, std::string> Holder::run() {
  children();
  start();
  std::vector<std::uint64_t> events;
  events.reserve(32);
  while (true) {
    if (std::optional<int> status = end_check()) {
      platform_.drain_capture();
      return *status;
    }
    events.clear();
    if (std::optional<std::string> failure = platform_.wait(&events)) return *failure;
    for (std::uint64_t word : events) handle(word);
  }
}

std::optional<int> Holder::end_check() const {
  if (finished_ && channel_ == Channel::none && table_.empty() && starting_.empty() && waiting_refusals_.empty() &&
      discarded_.empty())
    return finished_;
  return std::nullopt;
}

void Holder::handle(std::uint64_t word) {
  int fd = event::fd_of(word);
  switch (event::kind_of(word)) {
    case event::readable:
      if (channel_ == Channel::attached && fd == control_->fd()) {
        read_channel();
      } else {
        started(fd);
      }
      break;
    case event::writable:
      if (starting_.count(fd) != 0) {
        started(fd);
      } else if (channel_ == Channel::attached && fd == control_->fd()) {
        if (std::optional<std::string> error = control_->flush(platform_)) detach(*error);
      }
      break;
    case event::child:
      children();
      break;
    case event::timer:
      switch (event::timer_of(word)) {
        case event::preparation:
          break;  // no preparation is ever pending in this holder
        case event::departure:
          if (channel_ == Channel::departing) {
            platform_.message("custorel: the logic closed its channel and did not exit within " +
                              std::to_string(departure_ms) + " ms; it is ended");
            platform_.kill(logic_pid_, SIGKILL);
          }
          break;
        default:
          if (channel_ == Channel::none) start();
          break;
      }
      break;
  }
}

void Holder::read_channel() {
  std::string error;
  Control::Filled filled = control_->fill(read_buffer_, &error);
  std::vector<std::uint8_t> body;
  // A request may see this logic exit and start the next one; what was filled
  // here never reaches that one's channel.
  std::uint64_t run = logic_starts_;
  auto attached = [&] { return channel_ == Channel::attached && logic_starts_ == run; };
  while (attached()) {
    std::string cut_error;
    Control::Cut cut = control_->frame(&body, &cut_error);
    if (cut == Control::Cut::failed) {
      detach(cut_error);
      return;
    }
    if (cut == Control::Cut::none) break;
    std::uint32_t id = frames::request_id(body);
    std::string decode_error;
    std::optional<frames::Request> request = frames::decode(body, &decode_error);
    if (request) {
      dispatch(id, *request);
    } else {
      refuse(id, FailureKind::invalid, decode_error);
    }
  }
  if (!attached()) return;
  control_->compact();
  if (filled == Control::Filled::closed) detach(std::nullopt);
  if (filled == Control::Filled::failed) detach(error);
}

void Holder::dispatch(std::uint32_t id, frames::Request& request) {
  std::visit([&](auto& decoded) { on(id, decoded); }, request);
}

void Holder::send(std::string bytes, std::vector<sys::Handle> handles) {
  if (channel_ != Channel::attached) return;  // dropped with its references
  control_->queue(std::move(bytes), std::move(handles));
  if (std::optional<std::string> error = control_->flush(platform_)) detach(*error);
}

void Holder::refuse(std::uint32_t id, const Failure& failure) { send(frames::refused(id, failure)); }

void Holder::refuse(std::uint32_t id, FailureKind kind, const std::string& message) {
  send(frames::refused(id, kind, message));
}

bool Holder::collect(pid_t pid) {
  Reaping reaping = platform_.reap(pid);
  if (reaping.state == Reaping::reaped) return true;
  if (reaping.state == Reaping::failed)
    platform_.message("custorel: a discarded child could not be reaped: " + reaping.failure.message);
  discarded_.push_back(pid);
  return false;
}

void Holder::reject_launch(std::uint32_t id, const Failure& failure, std::optional<pid_t> pid) {
  if (pid && !collect(*pid)) {
    waiting_refusals_.insert_or_assign(*pid, std::make_pair(failure, id));
    return;
  }
  refuse(id, failure);
}

Record* Holder::held(std::uint32_t id, const std::string& key) {
  Record* record = table_.find(key);
  if (record == nullptr) refuse(id, FailureKind::no_such_key, "the holder holds no execution under this key");
  return record;
}

Record* Holder::unreaped(std::uint32_t id, const std::string& key) {
  Record* record = held(id, key);
  if (record != nullptr && record->reaped()) {
    refuse(id, FailureKind::leader_reaped, "the leader was reaped; its pid and work may name another process");
    return nullptr;
  }
  return record;
}

void Holder::on(std::uint32_t id, frames::Launch& request) {
  bool starting = std::any_of(starting_.begin(), starting_.end(),
                              [&](const auto& entry) { return entry.second.record.key == request.key; });
  if (table_.contains(request.key) || starting) {
    refuse(id, FailureKind::key_taken, "the holder already holds an execution under this key");
    return;
  }
  pid_t killed = -1;
  Record record;
  int channel = -1;
  if (std::optional<Failure> failure = platform_.launch(request, &record, &channel, &killed)) {
    reject_launch(id, *failure, killed > 0 ? std::optional<pid_t>(killed) : std::nullopt);
    children();
    return;
  }
  record.key = request.key;
  starting_.insert_or_assign(channel, Starting{std::move(record), id});
  started(channel);
}

void Holder::started(int fd) {
  auto found = starting_.find(fd);
  if (found == starting_.end()) return;
  Settling settling = platform_.settle(fd);
  if (settling.state == Settling::not_yet) return;
  Starting entry = std::move(found->second);
  starting_.erase(found);
  Record& record = entry.record;
  if (settling.state == Settling::started) {
    // A leader that is already gone is announced by the launched frame itself.
    record.exit = platform_.probe(record.child);
    send(frames::launched(entry.id, record), record.handles());
    table_.insert(std::move(record));
  } else {
    platform_.kill(-record.child, SIGKILL);
    platform_.kill(record.child, SIGKILL);
    pid_t pid = record.child;
    record = Record();  // drops the transport before the reap
    reject_launch(entry.id, settling.failure, pid);
  }
  if (!finished_ && deferred_start_ && channel_ == Channel::none && starting_.empty() && waiting_refusals_.empty())
    start();
}

void Holder::on(std::uint32_t id, frames::Act& request) {
  Record* record = unreaped(id, request.key);
  if (record == nullptr) return;
  if (std::optional<Failure> failure = platform_.act(record->child, request.target, request.step)) {
    refuse(id, *failure);
    return;
  }
  send(frames::done(id));
}

void Holder::on(std::uint32_t id, frames::CloseInput& request) {
  Record* record = held(id, request.key);
  if (record == nullptr) return;
  if (auto* pipes = std::get_if<Pipes>(&record->transport)) {
    if (!pipes->input_given) {
      refuse(id, FailureKind::no_such_pipe, "the child was given no input pipe");
      return;
    }
    std::vector<sys::Handle> dropped;
    if (pipes->input) dropped.push_back(std::move(pipes->input));
    pipes->input.reset();
    platform_.close(std::move(dropped));
  } else {
    platform_.close(std::exchange(std::get<Terminal>(record->transport).handles, {}));
  }
  send(frames::done(id));
}

void Holder::on(std::uint32_t id, frames::Reap& request) {
  Record* record = held(id, request.key);
  if (record == nullptr) return;
  std::optional<std::string> exited;
  if (!record->exit) {
    record->exit = platform_.probe(record->child);
    if (!record->exit) {
      refuse(id, FailureKind::not_now, "the leader has not exited");
      return;
    }
    exited = frames::exited(record->key, record->exit);
  }
  if (record->reaped()) {
    send(frames::reaped(id, record->exit, *record->usage));
    return;
  }
  Reaping reaping = platform_.reap(record->child);
  std::string reply;
  if (reaping.state == Reaping::not_yet) {
    reply = frames::refused(id, FailureKind::not_now, "the leader has not exited");
  } else if (reaping.state == Reaping::failed) {
    reply = frames::refused(id, reaping.failure);
  } else {
    record->exit = reaping.exit;
    record->usage = reaping.usage;
    reply = frames::reaped(id, record->exit, reaping.usage);
  }
  if (exited) send(std::move(*exited));
  send(std::move(reply));
}

void Holder::on(std::uint32_t id, frames::Release& request) {
  if (Record* record = table_.find(request.key)) {
    if (!record->reaped()) {
      refuse(id, FailureKind::not_now, "the leader must be reaped before the execution is released");
      return;
    }
    table_.erase(request.key);
  }
  send(frames::done(id));
}

void Holder::on(std::uint32_t id, frames::Vacate&) {
  vacate_ = true;
  send(frames::done(id));
}

void Holder::on(std::uint32_t id, frames::Ready&) {
  ready_since_start_ = true;
  send(frames::done(id));
}

void Holder::on(std::uint32_t id, frames::Signal& request) {
  Record* record = unreaped(id, request.key);
  if (record == nullptr) return;
  if (std::optional<Failure> failure = platform_.signal(record->child, request.target, request.name)) {
    refuse(id, *failure);
    return;
  }
  send(frames::done(id));
}

void Holder::on(std::uint32_t id, frames::Check& request) {
  Record* record = held(id, request.key);
  if (record == nullptr) return;
  if (!record->exit) {
    record->exit = platform_.probe(record->child);
    if (record->exit) send(frames::exited(record->key, record->exit));
  }
  send(frames::done(id));
}

void Holder::on(std::uint32_t id, frames::CloseOutput& request) {
  Record* record = held(id, request.key);
  if (record == nullptr) return;
  auto* pipes = std::get_if<Pipes>(&record->transport);
  if (pipes == nullptr) {
    refuse(id, FailureKind::no_such_pipe, "the terminal has no separate output pipe");
    return;
  }
  sys::Handle& chosen = request.output == 1 ? pipes->output : pipes->error;
  std::vector<sys::Handle> dropped;
  if (chosen) dropped.push_back(std::move(chosen));
  chosen.reset();
  platform_.close(std::move(dropped));
  send(frames::done(id));
}

void Holder::on(std::uint32_t id, frames::Pace& request) {
  std::vector<frames::Kept> results;
  results.reserve(request.entries.size());
  for (const frames::Paced& entry : request.entries)
    results.push_back(platform_.pace(entry.pid, entry.birth, entry.launch_pace, entry.wanted));
  send(frames::paced(id, results));
}

void Holder::on(std::uint32_t id, frames::Generation& request) {
  if (generation_ && *generation_ != request.value) {
    refuse(id, FailureKind::stale, "the holder already holds another generation");
    return;
  }
  generation_ = request.value;
  send(frames::done(id));
}

void Holder::on(std::uint32_t id, frames::Prepare&) { refuse(id, FailureKind::unsupported, no_bundles); }

// No preparation ever succeeds, so there is never a bundle to activate.
void Holder::on(std::uint32_t id, frames::Activate&) {
  refuse(id, FailureKind::invalid, "no bundle was prepared to be activated");
}

void Holder::drop_control() {
  if (control_) platform_.forget(control_->fd());
  control_.reset();
}

void Holder::detach(std::optional<std::string> reason) {
  if (channel_ == Channel::none) return;
  drop_control();
  channel_ = Channel::departing;
  if (!reason) {
    if (int error = platform_.arm(event::departure, departure_ms)) {
      platform_.message("custorel: the departure of the logic could not be bounded (" +
                        sys::errno_message("event queue", error) + "); it is ended now");
      platform_.kill(logic_pid_, SIGKILL);
    }
    return;
  }
  platform_.message("custorel: " + *reason + "; the logic is ended so that the next one starts on a clean channel");
  platform_.kill(logic_pid_, SIGKILL);
}

void Holder::start() {
  if (!starting_.empty() || !waiting_refusals_.empty()) {
    deferred_start_ = true;
    return;
  }
  deferred_start_ = false;
  vacate_ = false;
  pid_t pid = -1;
  sys::Fd channel;
  if (std::optional<std::string> failure = platform_.start_logic(logic_argv_, &pid, &channel)) {
    platform_.message("custorel: the logic would not start: " + *failure);
    if (!table_.empty()) {
      pause(false);
    } else {
      finished_ = 1;
    }
    return;
  }
  logic_started_ = platform_.now_ms();
  logic_pid_ = pid;
  ++logic_starts_;
  ready_since_start_ = false;
  channel_ = Channel::attached;
  control_.emplace(std::move(channel));
  std::optional<std::uint64_t> limit = platform_.own_limit();
  control_->queue(frames::hello(platform_.own_pid(), static_cast<std::uint32_t>(table_.size()), limit,
                                platform_.capabilities(), generation_),
                  {platform_.claim()});
  if (std::optional<std::string> error = control_->flush(platform_)) detach(*error);
  if (channel_ == Channel::attached) {
    for (const auto& [key, record] : table_.records()) control_->queue(frames::held(record), record.handles());
    if (std::optional<std::string> error = control_->flush(platform_)) detach(*error);
  }
  children();
}

void Holder::children() {
  // Discarded children, and the refusals that wait for them.
  std::vector<pid_t> discarded = std::exchange(discarded_, {});
  for (pid_t pid : discarded) {
    if (!collect(pid)) continue;
    auto waiting = waiting_refusals_.find(pid);
    if (waiting != waiting_refusals_.end()) {
      auto [failure, id] = waiting->second;
      waiting_refusals_.erase(waiting);
      refuse(id, failure);
    }
  }

  // Leaders that exited since the last look stay unreaped until a reap request.
  std::vector<std::string> exits;
  for (auto& [key, record] : table_.records()) {
    if (record.exit) continue;
    record.exit = platform_.probe(record.child);
    if (record.exit) exits.push_back(frames::exited(record.key, record.exit));
  }
  for (std::string& frame : exits) send(std::move(frame));

  if (channel_ != Channel::none) {
    Reaping reaping = platform_.reap(logic_pid_);
    if (reaping.state == Reaping::not_yet) return;
    int status = 1;
    if (reaping.state == Reaping::reaped) {
      if (reaping.exit.by_signal) {
        platform_.message("custorel: the logic was ended by " + reaping.exit.signal);
      } else {
        status = reaping.exit.code;
      }
    }
    end_logic(status);
    return;
  }
  if (!finished_ && deferred_start_ && starting_.empty() && waiting_refusals_.empty()) start();
}

void Holder::end_logic(int status) {
  std::uint64_t now = platform_.now_ms();
  std::uint64_t ran = now > logic_started_ ? now - logic_started_ : 0;
  drop_control();
  channel_ = Channel::none;
  if (vacate_ && starting_.empty()) {
    Table::Map records = std::exchange(table_.records(), {});
    for (auto& [key, record] : records) {
      if (record.reaped()) continue;
      for (frames::Target target : {frames::Target::work, frames::Target::leader}) {
        std::optional<Failure> failure = platform_.act(record.child, target, 3);
        if (failure && failure->kind != FailureKind::gone)
          platform_.message("custorel: a held execution left behind by a vacating logic would not take its kill: " +
                            failure->message);
      }
      pid_t pid = record.child;
      record = Record();  // drops its descriptors before the reap
      collect(pid);
    }
    finished_ = 0;
    return;
  }
  if (!starting_.empty() || !table_.empty() || ready_since_start_) {
    // Status 75 asks for the next bundle, of which this holder has none.
    pause(ready_since_start_ || ran >= healthy_run_ms);
    return;
  }
  finished_ = status >= 2 ? status : 1;
}

void Holder::pause(bool immediate) {
  if (immediate) {
    failures_ = 1;
    start();
    return;
  }
  std::uint32_t before = failures_;
  failures_ = before + 1;
  if (before == 0) {
    start();
    return;
  }
  std::uint64_t delay = std::min<std::uint64_t>(250ULL << std::min<std::uint32_t>(before - 1, 10), 8000);
  // Past five failures a next bundle or a rollback would be tried first; this
  // holder has neither, so the back-off goes on.
  if (int error = platform_.arm(event::restart, delay)) {
    platform_.message("custorel: the restart timer could not be armed: " + sys::errno_message("event queue", error));
    start();
  }
}
