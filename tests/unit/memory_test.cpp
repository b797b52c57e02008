// The growable block of memory.
#include <race/support/memory.hpp>

#include <gtest/gtest.h>

#include <cstddef>
#include <limits>
#include <new>
#include <utility>

namespace race::testing {
namespace {

// Writes a pattern over the first size bytes that tells every byte's offset
// apart from its neighbours'.
void fill_pattern(GrowableBlock &block, std::size_t size) {
  for (std::size_t at = 0; at < size; ++at) {
    block.data()[at] = static_cast<char>(at % 251);
  }
}

bool holds_pattern(const GrowableBlock &block, std::size_t size) {
  for (std::size_t at = 0; at < size; ++at) {
    if (block.data()[at] != static_cast<char>(at % 251)) {
      return false;
    }
  }
  return true;
}

// Growing keeps every byte written so far, from a few bytes to past the size
// at which the block asks for huge pages, and gives at least the room asked.
TEST(GrowableBlock, KeepsItsBytesWhileItGrows) {
  GrowableBlock block;
  EXPECT_EQ(block.capacity(), 0U);
  std::size_t written = 0;
  for (const std::size_t wanted :
       {std::size_t{1}, std::size_t{4097}, std::size_t{100'000},
        GrowableBlock::huge_page_threshold + 1, 3 * GrowableBlock::huge_page_threshold}) {
    block.grow_to(wanted);
    ASSERT_GE(block.capacity(), wanted);
    ASSERT_TRUE(holds_pattern(block, written)) << "after growing to " << wanted;
    fill_pattern(block, wanted);
    written = wanted;
  }
  EXPECT_TRUE(holds_pattern(block, written));
}

TEST(GrowableBlock, NeverShrinks) {
  GrowableBlock block;
  block.grow_to(10'000);
  const std::size_t capacity = block.capacity();
  const char *data = block.data();
  block.grow_to(10);
  EXPECT_EQ(block.capacity(), capacity);
  EXPECT_EQ(block.data(), data);
}

// Running out of memory leaves the block and its bytes as they were.
TEST(GrowableBlock, FailsToGrowPastMemoryAndKeepsItsBytes) {
  GrowableBlock block;
  block.grow_to(5000);
  fill_pattern(block, 5000);
  const std::size_t capacity = block.capacity();
  for (const std::size_t impossible :
       {std::numeric_limits<std::size_t>::max(), std::numeric_limits<std::size_t>::max() / 2}) {
    EXPECT_THROW(block.grow_to(impossible), std::bad_alloc);
    EXPECT_EQ(block.capacity(), capacity);
    EXPECT_TRUE(holds_pattern(block, 5000));
  }
}

TEST(GrowableBlock, MovesOwnership) {
  GrowableBlock first;
  first.grow_to(100);
  fill_pattern(first, 100);
  GrowableBlock second = std::move(first);
  // A moved-from block is empty, and safe to destroy.
  // NOLINTBEGIN(bugprone-use-after-move,clang-analyzer-cplusplus.Move)
  EXPECT_EQ(first.data(), nullptr);
  EXPECT_EQ(first.capacity(), 0U);
  // NOLINTEND(bugprone-use-after-move,clang-analyzer-cplusplus.Move)
  EXPECT_TRUE(holds_pattern(second, 100));
  GrowableBlock third;
  third.grow_to(50);
  third = std::move(second);
  EXPECT_TRUE(holds_pattern(third, 100));
}

} // namespace
} // namespace race::testing
