// The error category of the platform's error codes.
#include "system_error_internal.hpp"

#include <race/support/system_error.hpp>

namespace race {

namespace {

// Its message is describe_system_error's text, so that a std::system_error
// built from one of its codes has exactly that as what().
class OsErrorCategory final : public std::error_category {
public:
  const char *name() const noexcept override { return "os"; }
  std::string message(int code) const override { return describe_system_error(code); }
  std::error_condition default_error_condition(int code) const noexcept override {
    return detail::os_error_condition(code);
  }
};

} // namespace

const std::error_category &os_category() noexcept {
  static const OsErrorCategory category;
  return category;
}

std::system_error system_error_from(int code) {
  return std::system_error(std::error_code(code, os_category()));
}

} // namespace race
