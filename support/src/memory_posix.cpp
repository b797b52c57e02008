// POSIX-specific code only.
#include <race/support/memory.hpp>

#include <sys/mman.h>
#include <unistd.h>

#include <cstring>
#include <limits>
#include <new>

namespace race {
namespace {

std::size_t page_size() noexcept { return static_cast<std::size_t>(::sysconf(_SC_PAGESIZE)); }

// ThreadSanitizer does not follow mremap: the range a block moved away from
// keeps its old access history, and a block that later moves there seems to
// race with the one that left. Under it a block grows by a fresh mapping, a
// copy and munmap, which it does follow.
#if defined(__SANITIZE_THREAD__)
constexpr bool remap_moves_pages = false;
#elif defined(__has_feature)
#if __has_feature(thread_sanitizer)
constexpr bool remap_moves_pages = false;
#else
constexpr bool remap_moves_pages = true;
#endif
#else
constexpr bool remap_moves_pages = true;
#endif

void *fresh_pages(std::size_t size) noexcept {
  return ::mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
}

void *moved_pages(void *data, std::size_t old_size, std::size_t size) noexcept {
  if constexpr (remap_moves_pages) {
    return ::mremap(data, old_size, size, MREMAP_MAYMOVE);
  } else {
    void *grown = fresh_pages(size);
    if (grown != MAP_FAILED) {
      std::memcpy(grown, data, old_size);
      ::munmap(data, old_size);
    }
    return grown;
  }
}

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
  void *grown = data_ == nullptr ? fresh_pages(size) : moved_pages(data_, capacity_, size);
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
