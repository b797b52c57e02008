// A block of memory that grows in place where the system allows.
#include <race/support/memory.hpp>

#include <utility>

namespace race {

GrowableBlock::GrowableBlock(GrowableBlock &&other) noexcept
    : data_(std::exchange(other.data_, nullptr)), capacity_(std::exchange(other.capacity_, 0)) {}

GrowableBlock &GrowableBlock::operator=(GrowableBlock &&other) noexcept {
  if (this != &other) {
    release();
    data_ = std::exchange(other.data_, nullptr);
    capacity_ = std::exchange(other.capacity_, 0);
  }
  return *this;
}

GrowableBlock::~GrowableBlock() { release(); }

} // namespace race
