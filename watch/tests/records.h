// Record parsing for the tests: records back to back, as the host reads them.
#pragma once

#include <cstdint>
#include <ostream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace records {

struct Record {
  uint32_t id;
  uint8_t kind;
  uint8_t flag;
  std::string path;
  std::string extra;

  bool operator==(const Record&) const = default;
};

inline std::ostream& operator<<(std::ostream& out, const Record& r) {
  return out << "{id " << r.id << " kind " << int(r.kind) << " flag " << int(r.flag) << " path \"" << r.path
             << "\" extra " << r.extra.size() << " bytes \"" << (r.extra.size() == 16 ? "<span>" : r.extra) << "\"}";
}

inline uint32_t u32(const uint8_t* p) { return p[0] | p[1] << 8 | p[2] << 16 | uint32_t(p[3]) << 24; }

inline uint64_t u64(const char* p) {
  uint64_t v = 0;
  for (int i = 0; i < 8; ++i) v |= uint64_t(uint8_t(p[i])) << (8 * i);
  return v;
}

// Parses records back to back; fails the test on a torn record.
inline std::vector<Record> parse(const uint8_t* data, size_t size) {
  std::vector<Record> out;
  size_t at = 0;
  while (at < size) {
    EXPECT_GE(size - at, 14u) << "torn record head";
    if (size - at < 14) break;
    Record r;
    r.id = u32(data + at);
    r.kind = data[at + 4];
    r.flag = data[at + 5];
    uint32_t p = u32(data + at + 6);
    r.path.assign(reinterpret_cast<const char*>(data + at + 10), p);
    uint32_t e = u32(data + at + 10 + p);
    r.extra.assign(reinterpret_cast<const char*>(data + at + 14 + p), e);
    at += 14 + p + e;
    EXPECT_LE(at, size) << "torn record";
    out.push_back(std::move(r));
  }
  return out;
}

// prefix followed by n in decimal.
inline std::string numbered(const char* prefix, int n) { return std::string(prefix).append(std::to_string(n)); }

}  // namespace records
