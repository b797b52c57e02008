// What the neutral error category (system_error.cpp) needs from a platform.
#pragma once

#include <system_error>

namespace race::detail {

// The portable condition that an error code of the platform stands for.
std::error_condition os_error_condition(int code) noexcept;

} // namespace race::detail
