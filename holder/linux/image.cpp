/*
 * Compares GNU build-ids to tell whether some file bytes are the program now running, and also
 * finds that program's path and flushes a descriptor. The running id comes from the note segments
 * mapped in memory, the file's id from the note segments its program headers point to. Both go
 * through one note walker that takes a start, a size and an alignment. An empty id means that none
 * was found and must never count as a match.
 */
#include "linux/image.h"

#include <cerrno>
#include <cstring>
#include <elf.h>
#include <link.h>
#include <unistd.h>

#include "posix/image.h"

namespace linux_image {
namespace {

constexpr const char* no_running_id = "the running image has no readable UUID";
constexpr const char* not_running = "the source is not the running image";

// The descriptor of the first GNU build-id note in a note segment, or empty.
std::string_view build_id_in_notes(const unsigned char* notes, std::size_t size, std::size_t alignment) {
  // Rounds up to a power of two: with an alignment of 4, a length of 5 becomes 8 and 4 stays 4.
  auto align = [alignment](std::size_t n) { return (n + alignment - 1) & ~(alignment - 1); };
  std::size_t at = 0;
  // The subtraction is unsigned, so AT must not pass SIZE. The check at the foot of the loop keeps
  // this when the padding of the last note would run beyond the segment.
  while (size - at >= sizeof(Elf64_Nhdr)) {
    Elf64_Nhdr header;
    // Copied out because notes inside a file's bytes may lie at any address, aligned for the
    // struct or not.
    std::memcpy(&header, notes + at, sizeof header);
    std::size_t name_at = at + sizeof header;
    if (header.n_namesz > size - name_at) break;
    std::size_t descriptor_at = name_at + align(header.n_namesz);
    if (descriptor_at > size || header.n_descsz > size - descriptor_at) break;
    // The name length of 4 counts the closing NUL, and the comparison covers that byte too.
    if (header.n_type == NT_GNU_BUILD_ID && header.n_namesz == 4 && std::memcmp(notes + name_at, "GNU", 4) == 0)
      return {reinterpret_cast<const char*>(notes + descriptor_at), header.n_descsz};
    at = descriptor_at + align(header.n_descsz);
    if (at > size) break;
  }
  return {};
}

// Everything but 8 gives 4, so a segment that states 0 or 1 is still walked in 4-byte steps.
std::size_t note_alignment(std::uint64_t segment_alignment) { return segment_alignment == 8 ? 8 : 4; }

int first_object(dl_phdr_info* info, std::size_t, void* data) {
  auto* id = static_cast<std::string*>(data);
  for (int i = 0; i < info->dlpi_phnum && id->empty(); ++i) {
    const ElfW(Phdr)& segment = info->dlpi_phdr[i];
    if (segment.p_type != PT_NOTE) continue;
    // The load bias turns the segment's virtual address into a real one. The mapped side is
    // bounded by p_memsz, where the file side uses p_offset and p_filesz.
    auto* notes = reinterpret_cast<const unsigned char*>(info->dlpi_addr + segment.p_vaddr);
    *id = std::string(build_id_in_notes(notes, segment.p_memsz, note_alignment(segment.p_align)));
  }
  return 1;  // the main program comes first; nothing else is asked
}

std::string running_build_id() {
  std::string id;
  ::dl_iterate_phdr(first_object, &id);
  return id;
}

// The build-id from a file's program headers, or empty.
std::string file_build_id(std::string_view bytes) {
  Elf64_Ehdr header;
  if (bytes.size() < sizeof header) return {};
  std::memcpy(&header, bytes.data(), sizeof header);
  if (std::memcmp(header.e_ident, ELFMAG, SELFMAG) != 0 || header.e_ident[EI_CLASS] != ELFCLASS64 ||
      header.e_phentsize != sizeof(Elf64_Phdr))
    return {};
  // The offset is checked first so that the subtraction cannot wrap, and dividing avoids a product
  // that could overflow. With 1000 bytes and an offset of 64, 936 / 56 allows 16 headers.
  if (header.e_phoff > bytes.size() || header.e_phnum > (bytes.size() - header.e_phoff) / sizeof(Elf64_Phdr))
    return {};
  for (std::size_t i = 0; i < header.e_phnum; ++i) {
    Elf64_Phdr segment;
    std::memcpy(&segment, bytes.data() + header.e_phoff + i * sizeof segment, sizeof segment);
    if (segment.p_type != PT_NOTE) continue;
    // A segment reaching outside the bytes is passed over, since a later one may still hold the
    // id.
    if (segment.p_offset > bytes.size() || segment.p_filesz > bytes.size() - segment.p_offset) continue;
    auto* notes = reinterpret_cast<const unsigned char*>(bytes.data() + segment.p_offset);
    std::string_view id = build_id_in_notes(notes, segment.p_filesz, note_alignment(segment.p_align));
    if (!id.empty()) return std::string(id);
  }
  return {};
}

}  // namespace

sys::Result<std::string> source() {
  char path[4096];
  ssize_t n = ::readlink(running_path, path, sizeof path);
  if (n < 0) {
    int error = sys::error_number();
    return sys::Error{error, image::failure(error)};
  }
  // readlink cuts a long path without an error, so a completely filled buffer is taken as too
  // long.
  if (static_cast<std::size_t>(n) == sizeof path) return sys::Error{ENAMETOOLONG, image::failure(ENAMETOOLONG)};
  std::string text(path, static_cast<std::size_t>(n));
  constexpr std::string_view deleted = " (deleted)";
  if (text.size() > deleted.size() && text.compare(text.size() - deleted.size(), deleted.size(), deleted) == 0)
    text.resize(text.size() - deleted.size());
  return text;
}

std::optional<std::string> verify(std::string_view bytes) {
  std::string running = running_build_id();
  // Tested before the comparison: two empty ids would be equal and let a file without a build-id
  // pass.
  if (running.empty()) return no_running_id;
  if (file_build_id(bytes) != running) return not_running;
  return std::nullopt;
}

std::optional<std::string> sync(int descriptor) {
  if (::fsync(descriptor) < 0) return sys::errno_message("sync launch image", sys::error_number());
  return std::nullopt;
}

}  // namespace linux_image
