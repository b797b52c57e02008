// How a step of the race case fails: it throws one CaseFailure carrying the
// step's exact message; every owner releases what it holds on the way out,
// and the runner reports the message.
#pragma once

#include <concepts>
#include <functional>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>

namespace race {

class CaseFailure : public std::runtime_error {
public:
  explicit CaseFailure(const std::string &message) : std::runtime_error(message) {}

  // An equality check that failed: its message and both compared values.
  CaseFailure(const std::string &message, std::string actual, std::string expected)
      : std::runtime_error(message), compared_(Compared{std::move(actual), std::move(expected)}) {}

  std::string_view message() const noexcept { return what(); }

  // The message, and for an equality check the two values after it.
  std::string report() const;

private:
  struct Compared {
    std::string actual;
    std::string expected;
  };
  std::optional<Compared> compared_;
};

// The message of a step that has no text of its own.
std::string unexpected_error_message(std::string_view description);

// A step's fixed text, ": ", and the description of the error it met.
[[noreturn]] void fail_with_error(std::string_view step, const std::exception &error);

// Fails with an equality failure unless actual == expected. The message is
// made only when the check fails.
template <std::integral T>
void expect_equal(T actual, T expected, const std::function<std::string()> &message) {
  if (actual != expected) {
    throw CaseFailure(message(), std::to_string(actual), std::to_string(expected));
  }
}

// Runs a case body on a thread of its own and waits for it, as a test runner
// runs a case: returns nothing when the body returned, or the report of the
// failure that ended it.
std::optional<std::string> run_case_on_own_thread(const std::function<void()> &body);

} // namespace race
