// The carried table: the whole state one holder hands to the next (the
// logic's generation, its command line, the prepared bundle, every held
// execution with the numbers of its descriptors, and the pids still to be
// reaped). The descriptors themselves pass by inheritance at the same numbers;
// the table only names them.
//
// Little-endian throughout; data is a u32 length and the bytes, texts a u32
// count and that many data, an optional u64 a marker byte 0 or 1 and the
// value. In order: generation (optional u64), logic argv (texts, at least
// one), prepared marker (u8; 1: part text, argv texts), record count (u32),
// the records in ascending byte order of their keys, discarded pids (u32
// count, u64 each), and nothing after. A record: key (data), child (u64),
// leader (u32), work (u32), birth (text), pace (u8), transport (u8: 1
// terminal, then a name marker, the name as data, the handles as a u64 list;
// 2 pipes, then stdout, stderr and stdin as optional u64 and an input-given
// byte), exit kind (u8: 0 none, 1 a u32 code, 2 a signal name text), usage
// marker (u8; 1: user, system, max rss as u64).
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <sys/types.h>
#include <variant>
#include <vector>

#include "sys.h"
#include "table.h"

namespace handover {

struct CarriedTerminal {
  std::optional<std::string> name;
  std::vector<std::uint64_t> handles;
};

struct CarriedPipes {
  std::optional<std::uint64_t> output;
  std::optional<std::uint64_t> error;
  std::optional<std::uint64_t> input;
  bool input_given = false;
};

using CarriedTransport = std::variant<CarriedTerminal, CarriedPipes>;

// One held execution as read; its pid's range is checked by adopt.
struct CarriedRecord {
  std::string key;
  std::uint64_t child = 0;
  std::uint32_t leader = 0;
  std::uint32_t work = 0;
  std::string birth;
  std::uint8_t pace = 0;
  CarriedTransport transport;
  std::optional<Exit> exit;
  std::optional<Usage> usage;

  // Its descriptor numbers in the order they travel with a held frame: pipes
  // stdout, stderr, stdin (those present), a terminal its handles.
  std::vector<std::uint64_t> handles() const;
};

// What adopt makes of a table: records that own their descriptors.
struct Adopted {
  std::optional<std::uint64_t> generation;
  std::vector<std::string> logic_argv;
  std::optional<Prepared> prepared;
  std::vector<pid_t> discarded;
  Table table;
};

// Marks one named descriptor as the holder's (open, close-on-exec), or says why not.
using Keep = std::function<std::optional<std::string>(std::uint64_t descriptor)>;

struct Carried {
  std::optional<std::uint64_t> generation;
  std::vector<std::string> logic_argv;
  std::optional<Prepared> prepared;
  std::vector<CarriedRecord> records;
  std::vector<std::uint64_t> discarded;

  // Every record's handles, records in table order.
  std::vector<std::uint64_t> handles() const;

  // Checks the pids, keeps every handle through KEEP and builds the table. A
  // failure closes nothing: descriptors already kept stay open.
  std::variant<Adopted, std::string> adopt(const Keep& keep) &&;
};

// The cursor of decode; every read fails with "the table ends inside a field"
// when fewer bytes remain than it needs.
class Reader {
 public:
  explicit Reader(std::span<const std::uint8_t> bytes) : bytes_(bytes) {}

  std::optional<std::uint8_t> byte();
  std::optional<std::uint32_t> word();
  std::optional<std::uint64_t> longword();
  std::optional<std::string> data();
  std::optional<std::string> text();
  // A count may not exceed the bytes after it (not divided by an entry's size).
  std::optional<std::uint32_t> count();
  std::optional<std::vector<std::string>> texts();
  // Present and the value, or absent: std::nullopt inside the outer optional.
  std::optional<std::optional<std::uint64_t>> present();

  bool at_end() const { return position_ == bytes_.size(); }
  // The first failure's message.
  const std::string& error() const { return error_; }
  // Records MESSAGE as the failure; always gives nothing.
  std::nullopt_t fail(std::string message);

 private:
  bool take(std::size_t n, const std::uint8_t** at);
  // An unsigned integer of sizeof(T) bytes, least significant first.
  template <class T>
  std::optional<T> little();

  std::span<const std::uint8_t> bytes_;
  std::size_t position_ = 0;
  std::string error_;
};

struct Encoded {
  std::string bytes;
  // New references to every descriptor the bytes name, in the order written.
  std::vector<sys::Handle> handles;
};

Encoded encode(const std::optional<std::uint64_t>& generation, const std::vector<std::string>& logic_argv,
               const std::optional<Prepared>& prepared, const Table& table, const std::vector<pid_t>& discarded);

std::variant<Carried, std::string> decode(std::span<const std::uint8_t> bytes);

}  // namespace handover
