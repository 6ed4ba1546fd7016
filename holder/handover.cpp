/*
 * Serializes the holder's state into one byte string and turns such a string back into live
 * records. encode walks the table once, writing fields through Writer and collecting a reference
 * to each descriptor it names. decode reads the same fields in the same order through Reader,
 * whose cursor and first error message are shared by the nested reads, and gives plain numbers
 * that own nothing. Carried::adopt then checks the pids, has the caller keep the descriptors and
 * only after that builds owning records. A change to the field order or to a marker value has to
 * be made in encode and in decode or read_record together.
 */
#include "handover.h"

#include <unordered_set>

#include "frames.h"

namespace handover {
namespace {

constexpr const char* ends_inside = "the table ends inside a field";

// Appends fields to one growing string; nothing is aligned or tagged, so the order of calls is the
// format. take moves the string out, so it belongs after the last field.
class Writer {
 public:
  void byte(std::uint8_t value) { bytes_.push_back(static_cast<char>(value)); }
  void word(std::uint32_t value) { little(value); }
  void longword(std::uint64_t value) { little(value); }
  void data(std::string_view value) {
    word(static_cast<std::uint32_t>(value.size()));
    bytes_.append(value);
  }
  void texts(const std::vector<std::string>& values) {
    word(static_cast<std::uint32_t>(values.size()));
    for (const std::string& value : values) data(value);
  }
  // An absent value takes one byte, 0; a present one takes nine, the marker 1 and eight bytes of
  // value. The reader must therefore look at the marker before it knows how far to advance.
  void present(const std::optional<std::uint64_t>& value) {
    byte(value ? 1 : 0);
    if (value) longword(*value);
  }
  std::string take() { return std::move(bytes_); }

 private:
  template <class T>
  void little(T value) {
    // Shifting by whole bytes gives the same output on a host of either byte order: the u32 513
    // (0x0201) becomes 01 02 00 00.
    for (std::size_t i = 0; i < sizeof(T); ++i) byte(static_cast<std::uint8_t>(value >> (8 * i)));
  }

  std::string bytes_;
};

// A pid or descriptor number of the holder, widened with its sign.
std::uint64_t widened(std::int64_t value) { return static_cast<std::uint64_t>(value); }

// Writes nothing itself: it gives the number for the caller to write and adds a reference to the
// carried list, so list and bytes stay in the same order. An empty handle adds no entry and gives
// std::nullopt, which Writer::present turns into marker 0.
std::optional<std::uint64_t> number_of(const sys::Handle& handle, std::vector<sys::Handle>* carried) {
  if (!handle) return std::nullopt;
  carried->push_back(handle);
  return widened(handle->get());
}

// Fills in everything after the key, which decode has already read. On false the message is in the
// reader and the record may be half filled, so the caller has to drop it.
bool read_record(Reader& r, CarriedRecord* record) {
  // Lets a bool function report a refusal in one return statement; Reader::fail itself gives
  // std::nullopt, which does not convert to false.
  auto refuse = [&r](std::string message) {
    r.fail(std::move(message));
    return false;
  };
  std::optional<std::uint64_t> child;
  std::optional<std::uint32_t> leader, work;
  std::optional<std::string> birth;
  std::optional<std::uint8_t> pace, transport;
  // The || chain evaluates left to right and stops at the first failed read, so the order of the
  // operands is the order of the fields in the table.
  if (!(child = r.longword()) || !(leader = r.word()) || !(work = r.word()) || !(birth = r.text()) ||
      !(pace = r.byte()))
    return false;
  if (*pace > 2) return refuse("pace " + std::to_string(*pace) + " is not a pace");
  record->child = *child;
  record->leader = *leader;
  record->work = *work;
  record->birth = std::move(*birth);
  record->pace = *pace;
  if (!(transport = r.byte())) return false;
  if (*transport == 1) {
    CarriedTerminal terminal;
    std::optional<std::uint8_t> marker = r.byte();
    if (!marker) return false;
    if (*marker > 1) return refuse("terminal name marker " + std::to_string(*marker) + " is neither 0 nor 1");
    if (*marker == 1) {
      std::optional<std::string> name = r.data();
      if (!name) return false;
      terminal.name = std::move(*name);
    }
    // The handles are collected as bare numbers; whether they are open descriptors is left to the
    // keep callback in adopt.
    std::optional<std::uint32_t> count = r.count();
    if (!count) return false;
    for (std::uint32_t i = 0; i < *count; ++i) {
      std::optional<std::uint64_t> handle = r.longword();
      if (!handle) return false;
      terminal.handles.push_back(*handle);
    }
    record->transport = std::move(terminal);
  } else if (*transport == 2) {
    CarriedPipes pipes;
    std::optional<std::optional<std::uint64_t>> output, error, input;
    std::optional<std::uint8_t> given;
    // Each outer optional is empty only when the read failed. A pipe that is simply absent gives a
    // filled outer optional around an empty one, so it passes this test and is stored as absent
    // below.
    if (!(output = r.present()) || !(error = r.present()) || !(input = r.present()) || !(given = r.byte()))
      return false;
    if (*given > 1) return refuse("input marker " + std::to_string(*given) + " is neither 0 nor 1");
    pipes.output = *output;
    pipes.error = *error;
    pipes.input = *input;
    pipes.input_given = *given == 1;
    record->transport = pipes;
  } else {
    return refuse("transport " + std::to_string(*transport) + " is not a transport");
  }
  std::optional<std::uint8_t> exit_kind = r.byte();
  if (!exit_kind) return false;
  if (*exit_kind == 1) {
    std::optional<std::uint32_t> code = r.word();
    if (!code) return false;
    // Undoes the cast in encode: an exit code of -1 travels as 4294967295 and becomes -1 again
    // here.
    record->exit = Exit::with_code(static_cast<std::int32_t>(*code));
  } else if (*exit_kind == 2) {
    std::optional<std::string> name = r.text();
    if (!name) return false;
    record->exit = Exit::with_signal(std::move(*name));
  } else if (*exit_kind != 0) {
    return refuse("exit kind " + std::to_string(*exit_kind) + " is not an exit");
  }
  std::optional<std::uint8_t> reaped = r.byte();
  if (!reaped) return false;
  if (*reaped > 1) return refuse("reap marker " + std::to_string(*reaped) + " is neither 0 nor 1");
  if (*reaped == 1) {
    std::optional<std::uint64_t> user, system, max_rss;
    if (!(user = r.longword()) || !(system = r.longword()) || !(max_rss = r.longword())) return false;
    // Usage is accepted only together with an exit. The opposite case, an exit without usage, is
    // valid: the execution has ended but carries no reap result yet.
    if (!record->exit) return refuse("a reaped execution names no exit");
    record->usage = Usage{*user, *system, *max_rss};
  }
  return true;
}

// Zero and negative numbers are refused because calls such as kill and waitpid read them as groups
// of processes. A negative pid widened by encode arrives as a huge value, -1 as 2^64 - 1, and
// fails the upper bound; 2147483647 is the largest value that passes.
std::variant<pid_t, std::string> process_id(std::uint64_t value) {
  if (value < 1 || value > 2147483647) return std::to_string(value) + " is not a process id";
  return static_cast<pid_t>(value);
}

}  // namespace

// Keeps the first message, so a later failure cannot hide the cause. Returning std::nullopt lets a
// reader of any optional type write "return fail(...)".
std::nullopt_t Reader::fail(std::string message) {
  if (error_.empty()) error_ = std::move(message);
  return std::nullopt;
}

// The one place where the cursor moves. Comparing n with the bytes left, rather than adding it to
// the position, cannot overflow, and since the position never passes the end the subtraction
// cannot wrap. A failed take leaves the cursor where it was.
bool Reader::take(std::size_t n, const std::uint8_t** at) {
  if (bytes_.size() - position_ < n) {
    fail(ends_inside);
    return false;
  }
  *at = bytes_.data() + position_;
  position_ += n;
  return true;
}

std::optional<std::uint8_t> Reader::byte() {
  const std::uint8_t* at;
  if (!take(1, &at)) return std::nullopt;
  return *at;
}

template <class T>
std::optional<T> Reader::little() {
  const std::uint8_t* at;
  if (!take(sizeof(T), &at)) return std::nullopt;
  T value = 0;
  // The cast comes before the shift because a byte promotes to int, and shifting an int by 32 or
  // more for the upper half of a u64 would be undefined.
  for (std::size_t i = 0; i < sizeof(T); ++i) value |= static_cast<T>(at[i]) << (8 * i);
  return value;
}

std::optional<std::uint32_t> Reader::word() { return little<std::uint32_t>(); }

std::optional<std::uint64_t> Reader::longword() { return little<std::uint64_t>(); }

std::optional<std::string> Reader::data() {
  std::optional<std::uint32_t> length = word();
  const std::uint8_t* at;
  // The length is tested first, so take is not reached without one. A length of 0 succeeds and
  // gives an empty string.
  if (!length || !take(*length, &at)) return std::nullopt;
  return std::string(reinterpret_cast<const char*>(at), *length);
}

std::optional<std::string> Reader::text() {
  std::optional<std::string> value = data();
  if (value && !frames::is_utf8(*value)) return fail("a string of the table is not UTF-8");
  return value;
}

// Bounds the loops that follow by the size of the input, relying on an entry taking at least one
// byte. With 10 bytes left a count of 11 is refused at once; a count of 10 for a u64 list passes
// and then fails at its second entry, where only 2 bytes remain.
std::optional<std::uint32_t> Reader::count() {
  std::optional<std::uint32_t> value = word();
  if (value && *value > bytes_.size() - position_) return fail("a list claims more entries than the table holds");
  return value;
}

std::optional<std::vector<std::string>> Reader::texts() {
  std::optional<std::uint32_t> n = count();
  if (!n) return std::nullopt;
  std::vector<std::string> values;
  for (std::uint32_t i = 0; i < *n; ++i) {
    std::optional<std::string> value = text();
    if (!value) return std::nullopt;
    values.push_back(std::move(*value));
  }
  return values;
}

std::optional<std::optional<std::uint64_t>> Reader::present() {
  std::optional<std::uint8_t> marker = byte();
  if (!marker) return std::nullopt;
  if (*marker > 1) return fail("presence marker " + std::to_string(*marker) + " is neither 0 nor 1");
  // The explicit inner optional matters: returning std::nullopt here would empty the outer one and
  // make an absent value look like a failed read.
  if (*marker == 0) return std::optional<std::uint64_t>();
  std::optional<std::uint64_t> value = longword();
  if (!value) return std::nullopt;
  return std::optional<std::uint64_t>(*value);
}

// encode writes pipes in this same order, output, error, input, so a record's numbers line up with
// its references in Encoded::handles.
std::vector<std::uint64_t> CarriedRecord::handles() const {
  if (const auto* terminal = std::get_if<CarriedTerminal>(&transport)) return terminal->handles;
  const CarriedPipes& pipes = std::get<CarriedPipes>(transport);
  std::vector<std::uint64_t> list;
  for (const std::optional<std::uint64_t>& handle : {pipes.output, pipes.error, pipes.input})
    if (handle) list.push_back(*handle);
  return list;
}

std::vector<std::uint64_t> Carried::handles() const {
  std::vector<std::uint64_t> list;
  for (const CarriedRecord& record : records) {
    std::vector<std::uint64_t> own = record.handles();
    list.insert(list.end(), own.begin(), own.end());
  }
  return list;
}

// Changes neither the table nor its descriptors. The references it returns keep the named
// descriptors open for as long as the caller holds the result, even if a record lets go of its
// own.
Encoded encode(const std::optional<std::uint64_t>& generation, const std::vector<std::string>& logic_argv,
               const std::optional<Prepared>& prepared, const Table& table, const std::vector<pid_t>& discarded) {
  Writer w;
  Encoded encoded;
  w.present(generation);
  w.texts(logic_argv);
  w.byte(prepared ? 1 : 0);
  if (prepared) {
    w.data(prepared->part);
    w.texts(prepared->argv);
  }
  w.word(static_cast<std::uint32_t>(table.size()));
  for (const auto& [key, record] : table.records()) {
    w.data(record.key);
    w.longword(widened(record.child));
    w.word(record.leader);
    w.word(record.work);
    w.data(record.birth);
    w.byte(record.pace);
    if (const auto* terminal = std::get_if<Terminal>(&record.transport)) {
      w.byte(1);
      w.byte(terminal->name ? 1 : 0);
      if (terminal->name) w.data(*terminal->name);
      w.word(static_cast<std::uint32_t>(terminal->handles.size()));
      // A terminal's handles must all be set: the list has no presence markers, and number_of
      // gives nothing to dereference for an empty handle.
      for (const sys::Handle& handle : terminal->handles) w.longword(*number_of(handle, &encoded.handles));
    } else {
      const Pipes& pipes = std::get<Pipes>(record.transport);
      w.byte(2);
      for (const sys::Handle* handle : {&pipes.output, &pipes.error, &pipes.input})
        w.present(number_of(*handle, &encoded.handles));
      w.byte(pipes.input_given ? 1 : 0);
    }
    // The exit kind is chosen from two facts: no exit gives 0, by_signal gives 2 and the signal's
    // name, anything else gives 1 and the code.
    if (!record.exit) {
      w.byte(0);
    } else if (record.exit->by_signal) {
      w.byte(2);
      w.data(record.exit->signal);
    } else {
      w.byte(1);
      w.word(static_cast<std::uint32_t>(record.exit->code));
    }
    w.byte(record.usage ? 1 : 0);
    if (record.usage) {
      w.longword(record.usage->user);
      w.longword(record.usage->system);
      w.longword(record.usage->max_rss);
    }
  }
  w.word(static_cast<std::uint32_t>(discarded.size()));
  for (pid_t pid : discarded) w.longword(widened(pid));
  encoded.bytes = w.take();
  return encoded;
}

// Checks the form of the table and touches no descriptor or process, so a refusal here has nothing
// to undo. Pid ranges are left to adopt.
std::variant<Carried, std::string> decode(std::span<const std::uint8_t> bytes) {
  Reader r(bytes);
  Carried carried;
  // The return type deduces to std::string, so the message is a copy that outlives the reader.
  auto failed = [&r]() { return r.error(); };
  std::optional<std::optional<std::uint64_t>> generation = r.present();
  if (!generation) return failed();
  carried.generation = *generation;
  std::optional<std::vector<std::string>> argv = r.texts();
  if (!argv) return failed();
  if (argv->empty()) return std::string("the table names no logic program");
  carried.logic_argv = std::move(*argv);
  std::optional<std::uint8_t> marker = r.byte();
  if (!marker) return failed();
  if (*marker > 1) return "preparation marker " + std::to_string(*marker) + " is neither 0 nor 1";
  if (*marker == 1) {
    std::optional<std::string> part = r.text();
    std::optional<std::vector<std::string>> prepared_argv;
    if (!part || !(prepared_argv = r.texts())) return failed();
    carried.prepared = Prepared{std::move(*part), std::move(*prepared_argv)};
  }
  std::optional<std::uint32_t> count = r.count();
  if (!count) return failed();
  std::unordered_set<std::string> keys;
  for (std::uint32_t i = 0; i < *count; ++i) {
    std::optional<std::string> key = r.data();
    if (!key) return failed();
    // The set takes a copy of the key, which leaves the original free to be moved into the record
    // below.
    if (!keys.insert(*key).second) return std::string("the table names one execution twice");
    CarriedRecord record;
    record.key = std::move(*key);
    if (!read_record(r, &record)) return failed();
    carried.records.push_back(std::move(record));
  }
  std::optional<std::uint32_t> discarded = r.count();
  if (!discarded) return failed();
  for (std::uint32_t i = 0; i < *discarded; ++i) {
    std::optional<std::uint64_t> pid = r.longword();
    if (!pid) return failed();
    carried.discarded.push_back(*pid);
  }
  if (!r.at_end()) return std::string("the table carries bytes past its fields");
  // Checked across all records, not within one: adopt makes a separate owner for each number, and
  // a repeated number would leave one descriptor with two owners.
  std::unordered_set<std::uint64_t> seen;
  for (std::uint64_t handle : carried.handles())
    if (!seen.insert(handle).second) return "handle " + std::to_string(handle) + " is named twice";
  return carried;
}

// Runs in three passes: check all pids, keep all handles, build the records. It moves strings out
// of this object, hence the && qualifier; the object is spent after success.
std::variant<Adopted, std::string> Carried::adopt(const Keep& keep) && {
  // Converted pids wait here, at the same index as their record, so that a bad pid is refused
  // before keep has touched any descriptor.
  std::vector<pid_t> children;
  for (const CarriedRecord& record : records) {
    auto pid = process_id(record.child);
    if (auto* message = std::get_if<std::string>(&pid)) return *message;
    children.push_back(std::get<pid_t>(pid));
  }
  Adopted adopted;
  for (std::uint64_t value : discarded) {
    auto pid = process_id(value);
    if (auto* message = std::get_if<std::string>(&pid)) return *message;
    adopted.discarded.push_back(std::get<pid_t>(pid));
  }
  // No owner exists until this loop has finished, so an early return destroys none and the handles
  // kept so far stay open.
  for (std::uint64_t handle : handles())
    if (std::optional<std::string> refused = keep(handle)) return *refused;

  // Kept handles are below 2^31, so each fits a descriptor number.
  auto owner = [](std::uint64_t number) { return sys::share(sys::Fd(static_cast<int>(number))); };
  for (std::size_t i = 0; i < records.size(); ++i) {
    CarriedRecord& carried = records[i];
    Record record;
    record.key = std::move(carried.key);
    record.child = children[i];
    record.leader = carried.leader;
    record.work = carried.work;
    record.birth = std::move(carried.birth);
    record.pace = carried.pace;
    record.exit = std::move(carried.exit);
    record.usage = carried.usage;
    if (auto* terminal = std::get_if<CarriedTerminal>(&carried.transport)) {
      Terminal live;
      live.name = std::move(terminal->name);
      for (std::uint64_t handle : terminal->handles) live.handles.push_back(owner(handle));
      record.transport = std::move(live);
    } else {
      const CarriedPipes& pipes = std::get<CarriedPipes>(carried.transport);
      Pipes live;
      if (pipes.output) live.output = owner(*pipes.output);
      if (pipes.error) live.error = owner(*pipes.error);
      if (pipes.input) live.input = owner(*pipes.input);
      live.input_given = pipes.input_given;
      record.transport = std::move(live);
    }
    adopted.table.insert(std::move(record));
  }
  adopted.generation = generation;
  adopted.logic_argv = std::move(logic_argv);
  adopted.prepared = std::move(prepared);
  return adopted;
}

}  // namespace handover
