/*
 * Answers questions about processes in little-endian buffers or plain integers, on top of the
 * record readers in linux_layer. table and facts collect their output in a Writer, whose hand_over
 * copies it into a malloc block that the caller gives back through release. facts runs facts_of
 * for one pid after another, so a process that cannot be read costs its own entry and not the
 * whole answer. identity and descriptors need no buffer and fill the caller's memory after
 * success.
 */
#include "process.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <new>
#include <string>
#include <unistd.h>
#include <vector>

namespace fundamel::process {
namespace {

using linux_layer::ProcessRecord;
using linux_layer::RecordRead;

// Little-endian words appended to a byte buffer.
class Writer {
 public:
  void u32(std::uint32_t value) {
    for (int i = 0; i < 4; ++i) bytes_.push_back(static_cast<std::uint8_t>(value >> (8 * i)));
  }
  void i64(std::int64_t value) {
    const auto word = static_cast<std::uint64_t>(value);
    for (int i = 0; i < 8; ++i) bytes_.push_back(static_cast<std::uint8_t>(word >> (8 * i)));
  }
  void text(std::string_view bytes) {
    i64(static_cast<std::int64_t>(bytes.size()));
    bytes_.insert(bytes_.end(), bytes.begin(), bytes.end());
  }
  void append(const Writer& other) { bytes_.insert(bytes_.end(), other.bytes_.begin(), other.bytes_.end()); }
  // Overwrites four bytes that must have been written already; the vector does not grow here.
  void put_u32(std::size_t offset, std::uint32_t value) {
    for (int i = 0; i < 4; ++i) bytes_[offset + static_cast<std::size_t>(i)] = static_cast<std::uint8_t>(value >> (8 * i));
  }
  void reserve(std::size_t size) { bytes_.reserve(size); }

  // The content in a buffer of its exact length, handed over.
  Answer hand_over() const {
    // malloc pairs with the free in release. Both callers have written a count by now, so the size
    // is at least 4 and a null result means that memory ran out.
    auto* copy = static_cast<std::uint8_t*>(std::malloc(bytes_.size()));
    if (copy == nullptr) throw std::bad_alloc();
    std::memcpy(copy, bytes_.data(), bytes_.size());
    return {copy, bytes_.size()};
  }

 private:
  std::vector<std::uint8_t> bytes_;
};

// The status of a record read that did not give a record.
std::int64_t status_of(const RecordRead& read) {
  switch (read.outcome) {
    case RecordRead::Outcome::Record:
      return 0;
    case RecordRead::Outcome::Gone:
      return ESRCH;
    case RecordRead::Outcome::Malformed:
      return EBADMSG;
    case RecordRead::Outcome::Failed:
      break;
  }
  // A failure without a positive number becomes EIO, since 0 would read as success.
  return read.error > 0 ? read.error : EIO;
}

std::int64_t gone_or(int error) { return error > 0 ? error : EIO; }

// The three fields of one process, each its status and, after a 0, its content.
void gather_fields(int dir, Writer* side) {
  // A field that cannot be read writes its error and the next one goes on. A reader must look at
  // the status before expecting content: after anything but 0, the next field's status follows at
  // once.
  std::vector<std::string_view> arguments;
  if (int error = linux_layer::read_arguments(dir, &arguments)) {
    side->i64(gone_or(error));
  } else {
    side->i64(0);
    side->i64(static_cast<std::int64_t>(arguments.size()));
    for (std::string_view argument : arguments) side->text(argument);
  }
  for (const char* link : {"exe", "cwd"}) {
    std::string path;
    if (int error = linux_layer::read_link(dir, link, &path)) {
      side->i64(gone_or(error));
    } else {
      side->i64(0);
      side->text(path);
    }
  }
}

void facts_of(pid_t pid, linux_layer::Proc proc, Writer* out) {
  out->i64(pid);
  int dir = -1;
  if (int error = common::open_process_dir(proc.root, pid, &dir)) {
    out->i64(gone_or(error));
    return;
  }
  const RecordRead first = linux_layer::read_record_at(dir, pid);
  if (first.outcome != RecordRead::Outcome::Record) {
    ::close(dir);
    out->i64(status_of(first));
    return;
  }
  // The fields go to a buffer of their own because the second read decides whether they may be
  // given; until then out holds just the pid.
  Writer side;
  gather_fields(dir, &side);
  const RecordRead second = linux_layer::read_record_at(dir, pid);
  ::close(dir);
  if (second.outcome != RecordRead::Outcome::Record) {
    out->i64(status_of(second));
    return;
  }
  const ProcessRecord& record = second.record;
  // A different birth under the same pid means the number passed to another process between the
  // two reads, so the fields may belong to either one.
  if (record.birth != first.record.birth) {
    out->i64(ESRCH);
    return;
  }
  out->i64(0);
  // Going through uint32 zero-extends the value: a parent of -1 would appear as 4294967295, not as
  // -1.
  out->i64(static_cast<std::uint32_t>(record.parent));
  out->i64(static_cast<std::uint32_t>(record.group));
  out->i64(static_cast<std::int64_t>(record.birth.seconds));
  out->i64(static_cast<std::int64_t>(record.birth.micros));
  out->i64(record.zombie ? 1 : 0);
  out->append(side);
}

}  // namespace

Status table(linux_layer::Selection selection, const std::int32_t* pids, std::size_t count, const char* terminal,
             Answer* answer, std::int32_t* entries, linux_layer::Proc proc) {
  Writer out;
  // Room for the count and 512 entries of seven 4-byte words, 14340 bytes; more entries make the
  // buffer grow.
  out.reserve(4 + 28 * 512);
  // The number of entries is unknown until select has finished, so its place is held with 0 and
  // filled by put_u32 at offset 0.
  out.u32(0);
  std::uint32_t number = 0;
  auto visit = [&](const ProcessRecord& record, int) {
    out.u32(static_cast<std::uint32_t>(record.pid));
    out.u32(static_cast<std::uint32_t>(record.parent));
    out.u32(static_cast<std::uint32_t>(record.group));
    // Seconds need two words: 5000000000 becomes 705032704 here and 1 in the next.
    out.u32(static_cast<std::uint32_t>(record.birth.seconds));
    out.u32(static_cast<std::uint32_t>(record.birth.seconds >> 32));
    out.u32(static_cast<std::uint32_t>(record.birth.micros));
    out.u32(record.zombie ? 1 : 0);
    ++number;
    return true;
  };
  if (auto refusal = linux_layer::select(selection, pids, count, terminal, visit, proc)) return refusal;
  out.put_u32(0, number);
  *answer = out.hand_over();
  *entries = static_cast<std::int32_t>(number);
  return std::nullopt;
}

Answer facts(const std::int32_t* pids, std::size_t count, linux_layer::Proc proc) {
  Writer out;
  out.i64(static_cast<std::int64_t>(count));
  for (std::size_t i = 0; i < count; ++i) facts_of(pids[i], proc, &out);
  return out.hand_over();
}

std::int32_t identity(std::int32_t pid, std::uint64_t out[5], linux_layer::Proc proc) {
  const RecordRead read = linux_layer::read_record(pid, proc);
  if (read.outcome != RecordRead::Outcome::Record) return static_cast<std::int32_t>(status_of(read));
  const ProcessRecord& record = read.record;
  out[0] = static_cast<std::uint32_t>(record.parent);
  out[1] = static_cast<std::uint32_t>(record.group);
  out[2] = record.birth.seconds;
  out[3] = record.birth.micros;
  out[4] = record.zombie ? 1 : 0;
  return 0;
}

Status descriptors(std::int32_t pid, std::int32_t* count, linux_layer::Proc proc) {
  auto failure = [pid](int error) {
    return Refusal::failed(system_message(("reading descriptors of " + std::to_string(pid)).c_str(), error));
  };
  int dir = -1;
  if (int error = common::open_process_dir(proc.root, pid, &dir)) return failure(error);
  std::int64_t number = 0;
  const int error = linux_layer::count_descriptors(dir, pid, &number);
  ::close(dir);
  if (error != 0) return failure(error);
  // The result is 32 bits wide: 2147483647 still fits, one more is refused rather than cut.
  if (number > INT32_MAX)
    return Refusal::failed("the descriptors of " + std::to_string(pid) + " exceed the native buffer range");
  *count = static_cast<std::int32_t>(number);
  return std::nullopt;
}

void release(std::uint8_t* bytes) { std::free(bytes); }

}  // namespace fundamel::process
