/*
 * Runs a single-threaded event loop that keeps launched executions and their descriptors while the
 * logic process that directs them comes and goes. Each pass asks whether the holder may end, waits
 * for events, and hands each one to the channel, a pending launch, the child sweep or a timer.
 * Requests become handler calls that answer through send, which drops frames while no logic is
 * attached; the table keeps the state, and start replays it to the next logic in held frames. The
 * end of a logic is acted on in children, which passes its status to end_logic to choose between
 * ending, restarting and switching bundles. Handlers can lead back into start and children, so
 * state is moved out of members and cleared before the next step is called.
 */
#include "holder.h"

#include <algorithm>
#include <cerrno>
#include <csignal>

Holder::Holder(Platform& platform, std::vector<std::string> logic_argv)
    : platform_(platform), logic_argv_(std::move(logic_argv)), read_buffer_(Control::read_size, 0) {}

// Continues from state that already exists, such as executions in the table and pids still to be
// reaped. With seal_at_start set, the first start either seals the bundle or turns back from it.
Holder::Holder(Platform& platform, Initial initial)
    : platform_(platform),
      generation_(initial.generation),
      logic_argv_(std::move(initial.logic_argv)),
      prepared_(std::move(initial.prepared)),
      table_(std::move(initial.table)),
      discarded_(std::move(initial.discarded)),
      read_buffer_(Control::read_size, 0),
      turned_back_(std::move(initial.turned_back)),
      seal_at_start_(initial.seal_at_start) {}

std::variant<int, std::string> Holder::run() {
  // Looks at the children before the first logic starts, so exits found here are already in the
  // records when start queues the held frames.
  children();
  start();
  std::vector<std::uint64_t> events;
  events.reserve(32);
  while (true) {
    // Asked before each wait: the last event may have removed the last reason to stay, and no
    // further event need follow to wake the loop.
    if (std::optional<int> status = end_check()) {
      platform_.drain_capture();
      return *status;
    }
    events.clear();
    if (std::optional<std::string> failure = platform_.wait(&events)) return *failure;
    for (std::uint64_t word : events) handle(word);
  }
}

// A chosen exit status is not enough to end. Killed children must be reaped, pending launches
// settled and a verifier answered first. finished_ is tested for presence, so a status of 0 ends
// the holder just as 1 does.
std::optional<int> Holder::end_check() const {
  if (finished_ && channel_ == Channel::none && table_.empty() && starting_.empty() && waiting_refusals_.empty() &&
      discarded_.empty() && !preparation_)
    return finished_;
  return std::nullopt;
}

void Holder::handle(std::uint64_t word) {
  int fd = event::fd_of(word);
  switch (event::kind_of(word)) {
    case event::readable:
      // The channel state is tested before control_ is dereferenced, because control_ is empty
      // once detached. Any other descriptor is taken for a launch channel, and started ignores one
      // it does not know, such as one settled earlier in the same batch of events.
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
          prepared_timed_out();
          break;
        case event::departure:
          // The timer is not cancelled when the logic exits in time, so a late one must find the
          // state still departing before it kills.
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

// Serves every frame that can be cut before it acts on the end of the stream, so requests written
// just before the logic closed its channel are still carried out. A body that does not decode only
// gets a refusal, while a framing error ends the channel, since the start of the next frame is
// then unknown.
void Holder::read_channel() {
  std::string error;
  Control::Filled filled = control_->fill(read_buffer_, &error);
  std::vector<std::uint8_t> body;
  // A request may see this logic exit and start the next one; what was filled
  // here never reaches that one's channel.
  std::uint64_t run = logic_starts_;
  // Testing the state alone would not do: after a restart inside a handler it is attached again,
  // but control_ is then another object with its own input.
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

// A flush error detaches at once, so the channel may be gone when this returns. The table is not
// touched, and a Record pointer held by the caller stays valid.
void Holder::send(std::string bytes, std::vector<sys::Handle> handles) {
  if (channel_ != Channel::attached) return;  // dropped with its references
  control_->queue(std::move(bytes), std::move(handles));
  if (std::optional<std::string> error = control_->flush(platform_)) detach(*error);
}

void Holder::refuse(std::uint32_t id, const Failure& failure) { send(frames::refused(id, failure)); }

void Holder::refuse(std::uint32_t id, FailureKind kind, const std::string& message) {
  send(frames::refused(id, kind, message));
}

// Gives true once nothing is left to wait for under this pid. Otherwise the pid goes to
// discarded_, and children tries again at its next sweep; end_check keeps the holder running until
// then.
bool Holder::collect(pid_t pid) {
  Reaping reaping = platform_.reap(pid);
  if (reaping.state == Reaping::reaped) return true;
  if (reaping.state == Reaping::failed)
    platform_.message("custorel: a discarded child could not be reaped: " + reaping.failure.message);
  // No child of this process any more (a holder that came back after its
  // successor reaped it): waiting for it would never end, and a new child
  // under the same pid must not be reaped in its place.
  if (reaping.state == Reaping::failed && reaping.error == ECHILD) return true;
  discarded_.push_back(pid);
  return false;
}

// Holds the refusal back until the killed child is reaped, so a logic that reads it knows the
// process is gone. collect has then put the pid in discarded_, which is where children finds it
// and sends the waiting refusal.
void Holder::reject_launch(std::uint32_t id, const Failure& failure, std::optional<pid_t> pid) {
  if (pid && !collect(*pid)) {
    waiting_refusals_.insert_or_assign(*pid, std::make_pair(failure, id));
    return;
  }
  refuse(id, failure);
}

// A null result means the refusal has already been sent; the caller must return without a second
// reply.
Record* Holder::held(std::uint32_t id, const std::string& key) {
  Record* record = table_.find(key);
  if (record == nullptr) refuse(id, FailureKind::no_such_key, "the holder holds no execution under this key");
  return record;
}

// For the requests that send signals. Once the leader is reaped the system may give its pid to
// another process, which a signal would then hit.
Record* Holder::unreaped(std::uint32_t id, const std::string& key) {
  Record* record = held(id, key);
  if (record != nullptr && record->reaped()) {
    refuse(id, FailureKind::leader_reaped, "the leader was reaped; its pid and work may name another process");
    return nullptr;
  }
  return record;
}

void Holder::on(std::uint32_t id, frames::Launch& request) {
  // A launch that has not settled is not in the table yet, so its key must be looked for in
  // starting_ as well, or two launches could claim the same one.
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
    // This sweep may reap the killed child and send the refusal right away. It may also find that
    // the logic itself exited and start the next one, which is the case read_channel guards
    // against with its run number.
    children();
    return;
  }
  record.key = request.key;
  starting_.insert_or_assign(channel, Starting{std::move(record), id});
  // Asks for the outcome at once, since it may already be there; if not, the entry waits for an
  // event on its channel.
  started(channel);
}

// Settles one pending launch. The entry leaves starting_ before anything is sent, because start
// holds back while that map has entries.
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
    // If the logic has left meanwhile the frame is dropped, but the record still enters the table,
    // and the next logic learns of it from a held frame.
    send(frames::launched(entry.id, record), record.handles());
    table_.insert(std::move(record));
  } else {
    // The negative pid addresses the process group as in kill(2); the second call reaches the
    // leader even where no group with its number exists.
    platform_.kill(-record.child, SIGKILL);
    platform_.kill(record.child, SIGKILL);
    // Copied out first, because the next line empties the record.
    pid_t pid = record.child;
    record = Record();  // drops the transport before the reap
    reject_launch(entry.id, settling.failure, pid);
  }
  // The last pending launch may be what a deferred start was waiting for. It comes after the
  // insert, so the count in hello and the held frames include the new record.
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

// Only descriptors are involved, so a reaped leader is no obstacle. For pipes input_given, not the
// handle, decides on a refusal: the first close takes the handle, and a second finds none, closes
// nothing and is answered with done again.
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
    // A terminal has no separate input end, so all its handles are given up; the exchange leaves
    // an empty list and a repeated request closes nothing.
    platform_.close(std::exchange(std::get<Terminal>(record->transport).handles, {}));
  }
  send(frames::done(id));
}

// Probing only looks at the exit, while reaping consumes it and frees the pid. An exit first
// noticed here is kept as a frame and sent ahead of the reply, so the logic hears of the exit
// before the result of its reap.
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
  // A child can be waited for only once, so a repeated request is answered from the stored exit
  // and usage.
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

// An unknown key is answered with done, so a logic that lost the first reply may repeat the
// request. Erasing the record also drops its references to the descriptors.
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
  // Only a mark: end_logic acts on it when this logic exits, and start clears it for the next
  // logic.
  vacate_ = true;
  send(frames::done(id));
}

void Holder::on(std::uint32_t id, frames::Ready&) {
  // The two flags differ in span. ready_since_start_ is cleared at each logic start; ready_seen_
  // lasts over restarts and is cleared when another bundle takes over.
  ready_since_start_ = true;
  ready_seen_ = true;
  rollback_.reset();  // the new logic came up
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

// An exit found here is sent before done, so after done the logic has been told of any exit that
// had happened by the probe.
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

// Failures travel inside the results, one for each entry in request order; the request as a whole
// is not refused here.
void Holder::on(std::uint32_t id, frames::Pace& request) {
  std::vector<frames::Kept> results;
  results.reserve(request.entries.size());
  for (const frames::Paced& entry : request.entries)
    results.push_back(platform_.pace(entry.pid, entry.birth, entry.launch_pace, entry.wanted));
  send(frames::paced(id, results));
}

void Holder::on(std::uint32_t id, frames::Generation& request) {
  // The first value sticks. With 7 held, another 7 is answered with done and an 8 is refused as
  // stale.
  if (generation_ && *generation_ != request.value) {
    refuse(id, FailureKind::stale, "the holder already holds another generation");
    return;
  }
  generation_ = request.value;
  send(frames::done(id));
}

handover::Encoded Holder::encode() const {
  return handover::encode(generation_, logic_argv_, prepared_, table_, discarded_);
}

void Holder::on(std::uint32_t id, frames::Prepare& request) {
  if (preparation_) {
    refuse(id, FailureKind::not_now, "the holder is already preparing a change");
    return;
  }
  // Dropped before the checks below, so a refused or failed preparation leaves nothing prepared
  // rather than the earlier bundle.
  prepared_.reset();
  Prepared wanted{std::move(request.part), std::move(request.argv)};
  if (std::find(turned_back_.begin(), turned_back_.end(), wanted) != turned_back_.end()) {
    refuse(id, FailureKind::invalid,
           "the holder turned back from this bundle: its logic never came up or its holder did not take over");
    return;
  }
  std::variant<bool, Failure> differs = platform_.differs(wanted.part);
  if (const Failure* failure = std::get_if<Failure>(&differs)) {
    refuse(id, *failure);
    return;
  }
  // The same holder image already understands its own table, so the bundle counts as prepared
  // without a verifier. In the other case the reply comes later, from settle.
  if (!std::get<bool>(differs)) {
    prepared_ = std::move(wanted);
    send(frames::done(id));
    return;
  }
  // Another holder image must first accept this holder's table.
  await_verifier(Preparation{std::move(wanted), id});
}

void Holder::on(std::uint32_t id, frames::Activate&) {
  if (!prepared_) {
    refuse(id, FailureKind::invalid, "no bundle was prepared to be activated");
    return;
  }
  activate_ = true;  // at the next logic start
  send(frames::done(id));
}

// Called from each child sweep. Acceptance needs both exit code 0 and the platform's word: a
// verifier that merely exits with 0 is refused with "exit 0 without its acceptance".
void Holder::verified() {
  if (!preparation_) return;
  Reaping reaping = platform_.reap(preparation_->verifier);
  if (reaping.state == Reaping::not_yet) return;
  Preparation preparation = std::move(*preparation_);
  // Cleared before settle, which may lead to start; start returns without doing anything while a
  // preparation other than an answer to a request is pending.
  preparation_.reset();
  bool accepted = platform_.accepted(preparation.verifier);
  std::optional<Failure> refusal;
  if (reaping.state == Reaping::failed) {
    refusal = reaping.failure;
  } else if (reaping.exit.by_signal || reaping.exit.code != 0 || !accepted) {
    std::string why = reaping.exit.by_signal ? reaping.exit.signal : "exit " + std::to_string(reaping.exit.code);
    if (!reaping.exit.by_signal && reaping.exit.code == 0) why += " without its acceptance";
    refusal = Failure{"the next holder refused this holder's table: " + why, FailureKind::invalid};
  }
  settle(std::move(preparation), std::move(refusal));
}

void Holder::prepared_timed_out() {
  if (!preparation_) return;  // the verifier answered in time
  Preparation preparation = std::move(*preparation_);
  preparation_.reset();
  end_verifier(preparation.verifier);
  settle(std::move(preparation),
         Failure{"the next holder did not answer within " + std::to_string(preparation_ms) + " ms",
                 FailureKind::time_out});
}

// The one way out of every verification, whether accepted, refused, timed out or never begun. A
// prepare request gets its reply here, and the holder's own checks go on in followed.
void Holder::settle(Preparation preparation, std::optional<Failure> refusal) {
  if (preparation.then != Preparation::Then::answer) {
    followed(std::move(preparation), std::move(refusal));
  } else if (refusal) {
    refuse(preparation.id, *refusal);
  } else {
    prepared_ = std::move(preparation.prepared);
    send(frames::done(preparation.id));
  }
}

// May settle before it returns, when the verifier cannot be started or its timer cannot be armed.
// preparation_ is set only once both succeeded, so a failure does not leave the start blocked.
void Holder::await_verifier(Preparation preparation) {
  std::variant<pid_t, Failure> verifier;
  {
    // The inner scope ends the extra descriptor references in the encoded table before any outcome
    // is settled.
    handover::Encoded table = encode();
    verifier = platform_.prepare(preparation.prepared.part, table.bytes, table.handles);
  }
  if (const Failure* failure = std::get_if<Failure>(&verifier)) {
    settle(std::move(preparation), *failure);
    return;
  }
  preparation.verifier = std::get<pid_t>(verifier);
  if (int error = platform_.arm(event::preparation, preparation_ms)) {
    end_verifier(preparation.verifier);
    settle(std::move(preparation),
           Failure{"the preparation could not be bounded: " + sys::errno_message("event queue", error),
                   FailureKind::system});
    return;
  }
  preparation_ = std::move(preparation);
}

void Holder::end_verifier(pid_t pid) {
  platform_.kill(pid, SIGKILL);
  // If the killed verifier has not ended yet, collect leaves its pid in discarded_ for later
  // sweeps.
  collect(pid);
  platform_.accepted(pid);
}

// Sends no reply and no signal: the verifier's pid joins the discarded ones and is reaped when it
// exits. This is reached only while no logic is attached, so whoever asked for the preparation is
// gone.
void Holder::abandon_preparation() {
  if (!preparation_) return;
  platform_.accepted(preparation_->verifier);
  discarded_.push_back(preparation_->verifier);
  preparation_.reset();
}

// True means the caller must stop, since followed carries on, perhaps already before this returns.
// False means the image is the same or could not be compared; the caller then goes on, and
// activate compares again and reports a failure.
bool Holder::verify_first(const Prepared& next, Preparation::Then then, std::uint64_t delay) {
  std::variant<bool, Failure> differs = platform_.differs(next.part);
  const bool* other = std::get_if<bool>(&differs);
  if (other == nullptr || !*other) return false;
  // The image executed in place of this one must have accepted this holder's
  // table first, as for a prepare request.
  abandon_preparation();
  await_verifier(Preparation{next, 0, -1, then, delay});
  return true;
}

void Holder::followed(Preparation preparation, std::optional<Failure> refusal) {
  if (refusal) {
    platform_.message("custorel: the next bundle stays inactive: " + refusal->message);
    // Remembered so that candidate does not offer the same bundle at the next failure or exit.
    turned_back_.push_back(preparation.prepared);
  }
  if (preparation.then == Preparation::Then::follow) {
    if (!refusal) {
      prepared_ = std::move(preparation.prepared);
      activate_ = true;
      failures_ = 0;
    }
    start();
    return;
  }
  fall_forward(refusal ? std::nullopt : std::optional<Prepared>(std::move(preparation.prepared)), preparation.delay);
}

// Tries the next bundle, then the prior one, then a plain restart after the delay.
void Holder::fall_forward(std::optional<Prepared> next, std::uint64_t delay) {
  if (next) {
    // encode writes prepared_ into the table, so the next bundle has to stand there while activate
    // may hand over. If activation fails, the earlier value returns.
    std::optional<Prepared> previous = std::exchange(prepared_, *next);
    if (activate(std::move(*next))) {
      failures_ = 0;
      start();
      return;
    }
    prepared_ = std::move(previous);
  }
  if (!roll_back()) restart_after(delay);
}

std::optional<Prepared> Holder::candidate() {
  std::variant<std::monostate, Prepared, Failure> entry = platform_.entry();
  if (const Failure* failure = std::get_if<Failure>(&entry)) {
    platform_.message("custorel: the entry of the next bundle cannot be read: " + failure->message);
    return std::nullopt;
  }
  const Prepared* next = std::get_if<Prepared>(&entry);
  if (next == nullptr || std::find(turned_back_.begin(), turned_back_.end(), *next) != turned_back_.end())
    return std::nullopt;
  return *next;
}

// Gives true only when the holder image stays the same and just the logic's command line changes.
// With another image, success does not return here at all, because that image runs in place of
// this one.
bool Holder::activate(Prepared prepared) {
  std::variant<bool, Failure> differs = platform_.differs(prepared.part);
  if (const Failure* failure = std::get_if<Failure>(&differs)) {
    platform_.message("custorel: the next bundle stays inactive: " + failure->message);
    return false;
  }
  // Comes after the comparison, so an image that cannot be compared leaves the bundles on disk
  // where they were.
  if (std::optional<Failure> failure = platform_.rotate()) {
    platform_.message("custorel: the next bundle could not be activated: " + failure->message);
    return false;
  }
  if (!std::get<bool>(differs)) {
    std::vector<std::string> previous = std::exchange(logic_argv_, prepared.argv);
    rollback_.reset();
    // The way back is kept only if the outgoing bundle's logic has been ready; a command line that
    // never came up is not worth returning to.
    if (ready_seen_) rollback_ = Rollback{std::move(previous), std::move(prepared)};
    prepared_.reset();
    ready_seen_ = false;
    return true;
  }
  rollback_.reset();
  // Must precede encode: it moves the verifier's pid into discarded_, which the table carries, so
  // the next holder can reap it.
  abandon_preparation();
  std::string failure;
  {
    handover::Encoded table = encode();
    failure = platform_.replace(prepared.part, table.bytes, table.handles);
  }
  platform_.message("custorel: the next holder did not take over (" + failure + "); the standing bundle is restored");
  bool exchanged = false;
  if (std::optional<Failure> restore = platform_.restore(&exchanged)) {
    // Without the exchange the new bundle is still the one in place, so its command line is taken
    // over although the activation counts as failed.
    if (!exchanged) {
      platform_.message("custorel: the standing bundle could not be restored (" + restore->message +
                        "); the logic of the bundle that stands starts");
      logic_argv_ = std::move(prepared.argv);
      prepared_.reset();
      ready_seen_ = false;
      return false;
    }
    // The standing bundle is back in place; only the other one is not.
    platform_.message("custorel: the bundle that did not take over stays in bundle.prior: " +
                      restore->message);
  }
  turned_back_.push_back(std::move(prepared));
  return false;
}

void Holder::drop_control() {
  // The registration is removed while the descriptor is still open, as its number may be reused
  // once it is closed.
  if (control_) platform_.forget(control_->fd());
  control_.reset();
}

void Holder::detach(std::optional<std::string> reason) {
  if (channel_ == Channel::none) return;
  drop_control();
  // Not none yet: the logic still has to be reaped. Only then does end_logic run and the next
  // logic start, so two of them do not run at once.
  channel_ = Channel::departing;
  // No reason means the logic closed the channel itself, and it gets departure_ms to exit. With a
  // reason it is killed at once.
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
  // The answer of the next bundle's verifier decides when the logic starts.
  if (preparation_ && preparation_->then != Preparation::Then::answer) return;
  // Pending launches and refusals carry request ids of the previous logic. Sent now they would
  // reach the new one as replies to requests it did not make; while no logic is attached, send
  // drops them.
  if (!starting_.empty() || !waiting_refusals_.empty()) {
    deferred_start_ = true;
    return;
  }
  if (start_failed_) {
    // Asked for by the policy's answer to a failed start: the attempt comes
    // from the restart timer, so that a start that keeps failing never
    // recurses.
    if (!arm_restart(0)) deferred_start_ = true;
    return;
  }
  deferred_start_ = false;
  vacate_ = false;
  if (activate_) {
    activate_ = false;
    // Passes a copy, because activate may reset prepared_. The result is not needed: logic_argv_
    // names the command to start either way.
    if (prepared_) activate(*prepared_);
  }
  pid_t pid = -1;
  sys::Fd channel;
  if (std::optional<std::string> failure = platform_.start_logic(logic_argv_, &pid, &channel)) {
    platform_.message("custorel: the logic would not start: " + *failure);
    if (seal_at_start_) turn_back_from_start(*failure);
    // While executions are held the holder must not end, so it keeps trying; with an empty table
    // it gives up with status 1.
    if (!table_.empty()) {
      // Set only around pause: a nested start then arms the timer instead of trying again on the
      // same stack.
      start_failed_ = true;
      pause(false);
      start_failed_ = false;
    } else {
      finished_ = 1;
    }
    return;
  }
  if (seal_at_start_) {
    seal_at_start_ = false;
    platform_.seal();
  }
  logic_started_ = platform_.now_ms();
  logic_pid_ = pid;
  ++logic_starts_;
  ready_since_start_ = false;
  channel_ = Channel::attached;
  control_.emplace(std::move(channel));
  std::optional<std::uint64_t> limit = platform_.own_limit();
  // hello goes first and announces how many executions are held; the held frames follow only if
  // its flush did not detach the channel.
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

void Holder::turn_back_from_start(const std::string& message) {
  seal_at_start_ = false;
  // Collects the number of each descriptor the records own, for the platform's retreat. What
  // follows the retreat runs only if this holder stays, and then seals the bundle.
  std::vector<std::uint64_t> descriptors;
  for (const auto& [key, record] : table_.records())
    for (const sys::Handle& handle : record.handles()) descriptors.push_back(static_cast<std::uint64_t>(handle->get()));
  std::string stays = platform_.retreat(descriptors, "the logic of the activated bundle would not start: " + message);
  platform_.message("custorel: " + stays + "; this holder stays");
  platform_.seal();
}

void Holder::children() {
  verified();

  // Discarded children, and the refusals that wait for them.
  std::vector<pid_t> discarded = std::exchange(discarded_, {});
  // Works on the list taken out of discarded_, because collect appends the pids that are still
  // running to that member during the loop.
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
  // Sent after the walk over the table. The exit is stored in the record in any case, so a frame
  // dropped for lack of a logic loses nothing.
  for (std::string& frame : exits) send(std::move(frame));

  // The logic comes last, so exits of executions are sent while its channel may still take them.
  // Status 1 stands for an end by signal or a failed reap.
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
  // Clamped to 0, so a clock reading before the start cannot wrap around to a huge run time.
  std::uint64_t ran = now > logic_started_ ? now - logic_started_ : 0;
  drop_control();
  channel_ = Channel::none;
  if (vacate_ && starting_.empty()) {
    // Empties the table first, so end_check waits only for the pids that collect leaves in
    // discarded_. Records already reaped are skipped, since their pid may belong to another
    // process.
    Table::Map records = std::exchange(table_.records(), {});
    for (auto& [key, record] : records) {
      if (record.reaped()) continue;
      for (frames::Target target : {frames::Target::work, frames::Target::leader}) {
        // Step 3 is SIGKILL, counted from 0. The work is killed before the leader, and a target
        // already gone is not worth a message.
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
  // Reasons to go on: a launch under way, an execution held, or a logic that had come up.
  // Otherwise the holder ends with the logic's status if it is 2 or more, and with 1 if not: 3
  // stays 3, 0 becomes 1.
  if (!starting_.empty() || !table_.empty() || ready_since_start_) {
    // Status 75 asks for the next bundle.
    if (status == 75 && !activate_) {
      if (std::optional<Prepared> next = candidate()) {
        if (verify_first(*next, Preparation::Then::follow)) return;
        prepared_ = std::move(next);
        activate_ = true;
      }
    }
    if (activate_) {
      failures_ = 0;
      start();
      return;
    }
    pause(ready_since_start_ || ran >= healthy_run_ms);
    return;
  }
  finished_ = status >= 2 ? status : 1;
}

// Counts failures in a row and picks the wait. After a healthy run the next logic starts at once
// and the count becomes 1, so a quick failure right after it already waits.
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
  // With 1 failure before this one the wait is 250 ms, with 2 it is 500, with 6 it is 8000, and it
  // stays there. The bound of 10 keeps the shift within range however long the count grows.
  std::uint64_t delay = std::min<std::uint64_t>(250ULL << std::min<std::uint32_t>(before - 1, 10), 8000);
  // Past five failures with no logic up since the last bundle switch: forward
  // to a next bundle, else back to the prior one.
  if (before > 5 && !ready_seen_) {
    std::optional<Prepared> next = candidate();
    if (next && verify_first(*next, Preparation::Then::fall_forward, delay)) return;
    fall_forward(std::move(next), delay);
    return;
  }
  restart_after(delay);
}

// True means the restart has been taken care of. rollback_ is used up even when the restore fails,
// so the same way back is not tried twice.
bool Holder::roll_back() {
  if (!rollback_) return false;
  Rollback back = std::move(*rollback_);
  rollback_.reset();
  bool exchanged = false;
  std::optional<Failure> failure = platform_.restore(&exchanged);
  if (failure && !exchanged) {
    platform_.message(
        "custorel: the logic of the activated bundle never came up and the prior bundle could not stand again: " +
        failure->message);
    return false;
  }
  std::string line = "custorel: the logic of the activated bundle never came up; the prior bundle stands again";
  // The prior bundle is back in place, whatever became of the other one.
  if (failure) line += ", and the activated one stays in bundle.prior: " + failure->message;
  platform_.message(line);
  logic_argv_ = std::move(back.logic_argv);
  // The bundle that failed is remembered, otherwise candidate could bring it straight back.
  turned_back_.push_back(std::move(back.prepared));
  failures_ = 0;
  start();
  return true;
}

void Holder::restart_after(std::uint64_t delay) {
  if (!arm_restart(delay)) {
    // After a failed start the next event tries again: trying now would recurse.
    if (start_failed_) {
      // children or started picks this up once no launch or refusal is pending.
      deferred_start_ = true;
    } else {
      start();
    }
  }
}

bool Holder::arm_restart(std::uint64_t delay) {
  int error = platform_.arm(event::restart, delay);
  if (error != 0)
    platform_.message("custorel: the restart timer could not be armed: " + sys::errno_message("event queue", error));
  return error == 0;
}
