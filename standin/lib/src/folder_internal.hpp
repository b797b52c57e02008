// What the platform files of the private folders (folder_posix.cpp,
// folder_win32.cpp) share with the neutral part (folder.cpp).
#pragma once

#include <race/standin/folder.hpp>

namespace race::detail {
// Throws std::invalid_argument unless the name is one entry's name (see
// Folder).
void check_entry_name(std::string_view name);

// The path without a trailing separator, which would make the system follow
// a link that the path ends in ("link/" names what "link" leads to).
fs::path without_trailing_separator(const fs::path &path);
} // namespace race::detail
