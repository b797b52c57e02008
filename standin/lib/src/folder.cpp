// The platform-neutral part of folder.hpp.
#include "folder_internal.hpp"

#include <race/standin/folder.hpp>

namespace race {

const char *describe(EntryKind kind) noexcept {
  switch (kind) {
  case EntryKind::file:
    return "a regular file";
  case EntryKind::folder:
    return "a folder";
  case EntryKind::link:
    return "a symbolic link";
  case EntryKind::other:
    break;
  }
  return "a special file";
}

namespace detail {

void check_entry_name(std::string_view name) {
  // A backslash and a colon are ordinary in POSIX names, but a name must
  // mean the same entry on every platform.
  if (name.empty() || name == "." || name == ".." ||
      name.find_first_of(std::string_view("/\\:\0", 4)) != std::string_view::npos) {
    throw std::invalid_argument("not the name of an entry of a folder: '" + std::string(name) +
                                "'");
  }
}

fs::path without_trailing_separator(const fs::path &path) {
  fs::path trimmed = path;
  while (!trimmed.has_filename() && trimmed.has_relative_path()) {
    trimmed = trimmed.parent_path();
  }
  return trimmed;
}

} // namespace detail
} // namespace race
