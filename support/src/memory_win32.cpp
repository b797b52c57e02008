// Win32-specific code only.
#include <race/support/memory.hpp>

#include <cstdlib>
#include <new>

namespace race {

// Windows gives large pages only to processes holding the "lock pages in
// memory" right, and only to blocks allocated as such from the start: the
// block is an ordinary heap block, grown by the C library.
void GrowableBlock::grow_to(std::size_t capacity) {
  if (capacity <= capacity_) {
    return;
  }
  void *grown = std::realloc(data_, capacity);
  if (grown == nullptr) {
    throw std::bad_alloc();
  }
  data_ = static_cast<char *>(grown);
  capacity_ = capacity;
}

void GrowableBlock::release() noexcept { std::free(data_); }

} // namespace race
