// Memory for a large text that is written once, front to back, and grows
// while it is written.
#pragma once

#include <cstddef>

namespace race {

// A block of bytes that grows without being copied where the system can move
// pages instead (Linux remaps them), and that asks for huge pages once it is
// large: filling fresh memory costs one page fault per page, and on some
// virtual machines those faults are most of the time it takes to fill it.
class GrowableBlock {
public:
  GrowableBlock() noexcept = default;
  GrowableBlock(const GrowableBlock &) = delete;
  GrowableBlock &operator=(const GrowableBlock &) = delete;
  GrowableBlock(GrowableBlock &&other) noexcept;
  GrowableBlock &operator=(GrowableBlock &&other) noexcept;
  ~GrowableBlock();

  char *data() const noexcept { return data_; }
  std::size_t capacity() const noexcept { return capacity_; }

  // Makes room for at least capacity bytes, keeping the bytes held so far;
  // the block may move. Throws std::bad_alloc, leaving the block as it was,
  // when memory runs out.
  void grow_to(std::size_t capacity);

  // From this size on, the block asks for huge pages (one is 2 MiB on
  // common systems).
  static constexpr std::size_t huge_page_threshold = std::size_t{4} << 20;

private:
  void release() noexcept;

  char *data_ = nullptr;
  std::size_t capacity_ = 0;
};

} // namespace race
