// The removal of a tree, as both systems do it.
#include "fs_internal.hpp"

#include <exception>

namespace race {

RemovalReport remove_tree(const fs::path &path) noexcept {
  RemovalReport report;
  try {
    detail::remove_tree_into(path, report);
  } catch (const std::exception &) {
    // Out of memory: what is left stays, and only what was found so far is
    // reported.
  }
  return report;
}

} // namespace race
