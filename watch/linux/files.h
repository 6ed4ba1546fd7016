// Directory listing, subtree tests, whole reads and whole writes, shared by the layer and the code above it.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_set>

namespace vigilet::layer {

// Calls found(name, folder descriptor, d_type) for every entry of the folder at
// path but "." and ".."; false when it cannot be opened. With nofollow a
// symbolic link at path is not followed.
bool list_directory(const std::string& path, bool nofollow,
                    const std::function<void(const char* name, int folder, unsigned char type)>& found);

// Whether an entry that list_directory found is a directory (a link is not):
// the listing names the type on most file systems, elsewhere the entry's
// metadata tells it; none when the entry is gone.
std::optional<bool> listed_directory(int folder, const char* name, unsigned char type);

// Whether path is one of tops or lies below one, by whole components.
bool within(const std::unordered_set<std::string>& tops, std::string_view path);

// Appends what fd holds up to its end; 0 or the error number, with what was
// read before the error appended. EFBIG once more than limit bytes were read.
int read_all(int fd, std::string& out, size_t limit = SIZE_MAX);

// Writes every byte; 0 or the error number.
int write_all(int fd, std::string_view bytes);

}  // namespace vigilet::layer
