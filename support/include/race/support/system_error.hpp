// Errors of the operating system. They are thrown as std::system_error
// whose what() is the system's description of the error and nothing else.
#pragma once

#include <string>
#include <system_error>

namespace race {

// The system's description of an error code of the platform (errno on POSIX,
// GetLastError on Windows), as UTF-8, with the code: "... (os error N)".
std::string describe_system_error(int code);

// The category of the platform's error codes: its message is
// describe_system_error's text. On POSIX the codes compare equal to the
// matching std::errc values.
const std::error_category &os_category() noexcept;

// A std::system_error for an error code of the platform, carrying its
// description (and nothing else) as what().
std::system_error system_error_from(int code);

} // namespace race
