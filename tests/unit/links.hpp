// Making symbolic links in tests, where the system lets the test.
#pragma once

#include <filesystem>
#include <system_error>

namespace race::testing {

// Makes link lead to target (a folder link for a folder); false where this
// system or user may not make links (Windows without the privilege, say).
inline bool make_link(const std::filesystem::path &target, const std::filesystem::path &link) {
  std::error_code error;
  if (std::filesystem::is_directory(target)) {
    std::filesystem::create_directory_symlink(target, link, error);
  } else {
    std::filesystem::create_symlink(target, link, error);
  }
  return !error;
}

} // namespace race::testing
