/*
 * Picks one of four ways to start from the arguments. A plain start opens the state directory and
 * runs the given logic; a successor or returned holder rebuilds its state from the carried table
 * behind an inherited descriptor; a verifying one decodes and adopts that table, records its
 * acceptance and ends without running a Holder. The ways that run one meet in hold, which borrows
 * a platform owned by its caller's locals. The result is an exit status, or a message when there
 * is none to give.
 */
#include <cstdint>
#include <unordered_set>

#include "handover.h"
#include "holder.h"
#include "posix/backend.h"
#include "posix/output.h"
#include "posix/rescue.h"
#include "posix/succession.h"

namespace holder {
namespace {

using Status = std::variant<int, std::string>;

Status hold(Platform& platform, Holder::Initial initial) {
  Holder holder(platform, std::move(initial));
  return holder.run();
}

Status normal(const std::vector<std::string>& args, const Wrap& wrap) {
  const std::string& state_directory = args[0];
  std::vector<std::string> logic(args.begin() + 1, args.end());
  // The command line is checked before the state directory is opened, so a bad one ends without
  // reaching for the writer claim.
  for (const std::string& argument : logic)
    if (!frames::is_utf8(argument)) return posix::lossy(argument) + " is not UTF-8";
  if (logic.empty() || logic[0].empty() || logic[0][0] != '/')
    return std::string("the logic program must be named by an absolute path");
  std::unique_ptr<posix::Posix> platform;
  bool held = false;
  if (std::optional<std::string> failure = posix::Posix::open(state_directory, &platform, &held)) return *failure;
  // A claim held elsewhere is no failure of open: it is reported here and becomes status 2, while
  // a failure goes back as text.
  if (held) {
    output::message("custorel: another process holds the writer claim of " + posix::lossy(state_directory));
    return 2;
  }
  // Declared after the platform it wraps, so it is destroyed first. Without a wrap, or when wrap
  // gives nothing, the platform itself is used.
  std::unique_ptr<Platform> wrapped = wrap ? wrap(*platform) : nullptr;
  Holder::Initial initial;
  initial.logic_argv = std::move(logic);
  return hold(wrapped ? *wrapped : *platform, std::move(initial));
}

std::span<const std::uint8_t> span_of(const std::string& bytes) {
  return {reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()};
}

// Gives 0 only once the acceptance is written. A table that does not decode, cannot be adopted or
// cannot be marked as accepted gives 3, and one that cannot be read gives the message.
Status verify(const succession::Inherited& inherited) {
  std::string bytes;
  if (std::optional<std::string> failure = posix::verifying(inherited, &bytes)) return *failure;
  auto decoded = handover::decode(span_of(bytes));
  std::string refusal;
  if (auto* carried = std::get_if<handover::Carried>(&decoded)) {
    // The descriptors it names are "/dev/null" here; they close with the table.
    auto adopted = std::move(*carried).adopt(posix::keep_handle);
    if (std::holds_alternative<handover::Adopted>(adopted)) {
      std::optional<std::string> failure = succession::accept(inherited.table, bytes.size());
      if (!failure) return 0;
      refusal = *failure;
    } else {
      refusal = std::get<std::string>(adopted);
    }
  } else {
    refusal = std::get<std::string>(decoded);
  }
  output::message("custorel: the table of the standing holder cannot be taken over: " + refusal);
  return 3;
}

Status succeed(const succession::Inherited& inherited, const std::optional<std::string>& unbounded, const Wrap& wrap) {
  // Read and decoded once, before the rescue is armed with the descriptors it
  // names; a read that failed is the platform's failure below.
  sys::Result<std::string> bytes = succession::table(inherited.table);
  // Starts as a refusal, so a table that could not be read names no descriptors.
  std::variant<handover::Carried, std::string> decoded = std::string();
  if (bytes.ok()) decoded = handover::decode(span_of(bytes.value()));
  std::vector<std::uint64_t> named;
  if (auto* carried = std::get_if<handover::Carried>(&decoded)) named = carried->handles();
  if (inherited.mode == succession::Mode::successor) rescue::arm(inherited, named);
  if (unbounded) {
    // Ending here would leave the executions without a holder.
    if (inherited.mode == succession::Mode::successor) return inherited.retreat({}, *unbounded, false);
    output::message("custorel: " + *unbounded + "; this holder goes on without it");
  }
  std::unique_ptr<posix::Posix> platform;
  // Takes the result of the read already made, its error included, instead of reading the table
  // again.
  if (std::optional<std::string> failure = posix::Posix::inherit(inherited, bytes, &platform)) return *failure;
  std::unique_ptr<Platform> wrapped = wrap ? wrap(*platform) : nullptr;
  Platform& used = wrapped ? *wrapped : *platform;

  std::variant<handover::Adopted, std::string> adopted = std::string();
  if (auto* carried = std::get_if<handover::Carried>(&decoded)) {
    // Descriptors are claimed through the platform in use, so a wrap sees these calls too.
    adopted = std::move(*carried).adopt([&used](std::uint64_t fd) { return used.keep_handle(fd); });
  } else {
    adopted = std::get<std::string>(decoded);
  }
  if (auto* refusal = std::get_if<std::string>(&adopted)) {
    // Start-up has nothing to go on with, so the prior holder is tried even
    // where the bundles cannot be put back.
    return inherited.retreat(named, "the carried table could not be taken over: " + *refusal, false);
  }
  handover::Adopted& state = std::get<handover::Adopted>(adopted);
  Holder::Initial initial{state.generation, std::move(state.logic_argv), std::move(state.prepared),
                          std::move(state.table), std::move(state.discarded), {}, false};
  // A child that an earlier image of this process made and no table names (a
  // successor's logic spawned just before it crashed) is reaped like a
  // discarded one.
  std::unordered_set<pid_t> known(initial.discarded.begin(), initial.discarded.end());
  for (const auto& [key, record] : initial.table.records()) known.insert(record.child);
  // For example, with children 10, 11 and 12, a record for 10 and 11 already discarded, only 12 is
  // added.
  for (pid_t pid : posix::children())
    if (known.count(pid) == 0) initial.discarded.push_back(pid);
  // The successor runs the logic of the bundle it was activated for and leaves the seal to its
  // first logic start, because until then it can still turn back. A returned holder seals at once
  // and keeps the logic it had.
  if (inherited.mode == succession::Mode::successor) {
    if (initial.prepared) initial.logic_argv = std::move(initial.prepared->argv);
    initial.prepared.reset();
    initial.seal_at_start = true;
  } else {
    used.seal();
    // Not to be prepared again: the bundle this holder just came back from.
    if (initial.prepared) initial.turned_back.push_back(*initial.prepared);
    // The prepared bundle and the entry now in bundle.next can differ, so both are barred. A
    // missing or unreadable entry adds nothing.
    auto entry = used.entry();
    if (auto* next = std::get_if<Prepared>(&entry)) initial.turned_back.push_back(std::move(*next));
    initial.prepared.reset();
  }
  return hold(used, std::move(initial));
}

}  // namespace

// The output is installed before the arguments are looked at, since every way to start may print.
// When that fails, a plain or verifying start ends with its message, and it also outranks a
// complaint about malformed succession arguments; succeed decides for the other two.
Status run(const std::vector<std::string>& args, const Wrap& wrap) {
  std::optional<std::string> unbounded = output::install();
  bool succession = !args.empty() && (args[0] == succession::successor_switch || args[0] == succession::returned_switch ||
                                      args[0] == succession::verify_switch);
  if (!succession) {
    if (unbounded) return *unbounded;
    if (args.empty()) return std::string("expected the state directory and the logic program with its arguments");
    return normal(args, wrap);
  }
  auto inherited = succession::inherited(args);
  if (auto* failure = std::get_if<std::string>(&inherited)) return unbounded ? *unbounded : *failure;
  const succession::Inherited& start = std::get<succession::Inherited>(inherited);
  if (start.mode == succession::Mode::verify) {
    if (unbounded) return *unbounded;
    return verify(start);
  }
  return succeed(start, unbounded, wrap);
}

}  // namespace holder
