/*
 * Lists a tree depth first and hands each entry's path to a callback, with names made valid UTF-8
 * before they join a path. The walk keeps its own stack of absolute and root-relative path pairs,
 * so deep trees do not deepen the call stack. Both UTF-8 functions rest on one helper that
 * measures a single character at a time.
 */
#include "walk.h"

#include <utility>
#include <vector>

#include "linux/files.h"

namespace vigilet {
namespace {

// Length of the valid UTF-8 sequence at the start of s, or 0.
size_t sequence(std::string_view s) {
  // Reads the first byte unchecked, so s must not be empty; both callers loop only while bytes
  // remain.
  auto c = uint8_t(s[0]);
  if (c < 0x80) return 1;
  size_t n;
  uint32_t code;
  if (c >= 0xC2 && c <= 0xDF) n = 2, code = c & 0x1F;
  else if (c >= 0xE0 && c <= 0xEF) n = 3, code = c & 0x0F;
  else if (c >= 0xF0 && c <= 0xF4) n = 4, code = c & 0x07;
  else return 0;
  if (s.size() < n) return 0;
  for (size_t i = 1; i < n; ++i) {
    auto d = uint8_t(s[i]);
    if ((d & 0xC0) != 0x80) return 0;
    code = (code << 6) | (d & 0x3F);
  }
  // Rejects overlong forms and codes past U+10FFFF: E0 80 80 decodes to 0, and F4 90 80 80 to
  // 0x110000.
  if ((n == 3 && code < 0x800) || (n == 4 && (code < 0x10000 || code > 0x10FFFF))) return 0;
  if (code >= 0xD800 && code <= 0xDFFF) return 0;
  return n;
}

}  // namespace

bool valid_utf8(std::string_view bytes) {
  while (!bytes.empty()) {
    size_t n = sequence(bytes);
    if (!n) return false;
    bytes.remove_prefix(n);
  }
  return true;
}

std::string utf8_lossy(std::string_view bytes) {
  if (valid_utf8(bytes)) return std::string(bytes);
  std::string out;
  while (!bytes.empty()) {
    size_t n = sequence(bytes);
    if (n) {
      out.append(bytes.substr(0, n));
      bytes.remove_prefix(n);
      continue;
    }
    // For E2 82 followed by 'x', one replacement covers both bytes and 'x' is kept.
    out.append("\xEF\xBF\xBD");
    // A maximal invalid prefix counts as one replacement: skip continuation bytes.
    bytes.remove_prefix(1);
    while (!bytes.empty() && (uint8_t(bytes[0]) & 0xC0) == 0x80) bytes.remove_prefix(1);
  }
  return out;
}

void walk(const Scope& scope, const std::string& dir, const std::function<void(const std::string&)>& found) {
  auto rel = scope.relative(dir);
  if (!rel) return;
  std::vector<std::pair<std::string, std::string>> stack;
  stack.emplace_back(dir, std::move(*rel));
  while (!stack.empty()) {
    // Named apart: clang 14 lambdas cannot capture structured bindings.
    std::string abs = std::move(stack.back().first);
    std::string here = std::move(stack.back().second);
    stack.pop_back();
    layer::list_directory(abs, false, [&](const char* raw, int folder, unsigned char type) {
      std::string name = utf8_lossy(raw);
      std::string child_rel = here.empty() ? name : here + "/" + name;
      // Checked before the entry is reported or stacked, which drops the whole subtree.
      if (scope.excludes(child_rel)) return;
      // Takes the raw name, since the lossy one may differ from the bytes on disk.
      auto is_dir = layer::listed_directory(folder, raw, type);
      if (!is_dir) return;
      std::string child_abs = !abs.empty() && abs.back() == '/' ? abs + name : abs + "/" + name;
      found(child_abs);
      if (*is_dir) stack.emplace_back(std::move(child_abs), std::move(child_rel));
    });
  }
}

}  // namespace vigilet
