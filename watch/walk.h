// Lists a directory tree below a scope's root, entries of a directory before
// those of its subdirectories, excluded subtrees left out.
#pragma once

#include <functional>
#include <string>

#include "scope.h"

namespace vigilet {

void walk(const Scope& scope, const std::string& dir, const std::function<void(const std::string&)>& found);

// Invalid UTF-8 sequences become U+FFFD.
std::string utf8_lossy(std::string_view bytes);
bool valid_utf8(std::string_view bytes);

}  // namespace vigilet
