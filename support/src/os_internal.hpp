// What each system supplies to the neutral part of os.hpp.
#pragma once

#include <cstddef>

namespace race::detail {

// Fills the start of the buffer from the system's random source: as many
// bytes as the system gave at once (none when a signal interrupted it).
std::size_t fill_some_random(unsigned char *bytes, std::size_t size);

} // namespace race::detail
