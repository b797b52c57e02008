// What the platform-neutral part of the file layer (fs.cpp) needs from a
// platform's implementation (fs_posix.cpp, fs_win32.cpp).
#pragma once

#include <race/support/fs.hpp>

namespace race::detail {

// Removes the tree as remove_tree does, adding what it leaves to the report
// as it goes. May throw std::bad_alloc.
void remove_tree_into(const fs::path &path, RemovalReport &report);

} // namespace race::detail
