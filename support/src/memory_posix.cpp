// POSIX-specific code only.
#include <race/memory.hpp>

#include <sys/mman.h>
#include <unistd.h>

#include <limits>
#include <new>

namespace race {
namespace {

std::size_t page_size() noexcept { return static_cast<std::size_t>(::sysconf(_SC_PAGESIZE)); }

} // namespace

// The block is a private anonymous mapping of whole pages: mremap moves it
// by moving its pages, and madvise may cover all of it without touching a
// neighbour.
void GrowableBlock::grow_to(std::size_t capacity) {
  if (capacity <= capacity_) {
    return;
  }
  const std::size_t page = page_size();
  if (capacity > std::numeric_limits<std::size_t>::max() - page) {
    throw std::bad_alloc();
  }
  const std::size_t size = (capacity + page - 1) / page * page;
  void *grown = data_ == nullptr ? ::mmap(nullptr, size, PROT_READ | PROT_WRITE,
                                          MAP_PRIVATE | MAP_ANONYMOUS, -1, 0)
                                 : ::mremap(data_, capacity_, size, MREMAP_MAYMOVE);
  if (grown == MAP_FAILED) {
    throw std::bad_alloc();
  }
  data_ = static_cast<char *>(grown);
  capacity_ = size;
  if (capacity_ >= huge_page_threshold) {
    // Only a hint: where it fails the block keeps its small pages.
    (void)::madvise(data_, capacity_, MADV_HUGEPAGE);
  }
}

void GrowableBlock::release() noexcept {
  if (data_ != nullptr) {
    ::munmap(data_, capacity_);
  }
}

} // namespace race
