// The case's failure, its report, and the case's own thread.
#include <race/case/failure.hpp>

#include <exception>
#include <system_error>
#include <thread>

namespace race {

// Turns whatever ends a case into text. A CaseFailure gives its own report, with both values when
// it holds a comparison, and other exceptions are worded as unexpected errors. The thread runner
// returns that text, or none when the body returned normally.
std::string CaseFailure::report() const {
  std::string text(message());
  if (compared_) {
    text += "\n  left: " + compared_->actual + "\n right: " + compared_->expected;
  }
  return text;
}

std::string unexpected_error_message(std::string_view description) {
  std::string message = "unexpected error";
  if (!description.empty()) {
    message += ": ";
    message += description;
  }
  return message;
}

void fail_with_error(std::string_view step, const std::exception &error) {
  throw CaseFailure(std::string(step) + ": " + error.what());
}

std::optional<std::string> run_case_on_own_thread(const std::function<void()> &body) {
  std::optional<std::string> failure;
  // Nothing may leave the thread's function, or std::terminate would end the program.
  auto run = [&] {
    try {
      body();
    } catch (const CaseFailure &case_failure) {
      failure = case_failure.report();
    } catch (const std::exception &error) {
      failure = unexpected_error_message(error.what());
    } catch (...) {
      failure = unexpected_error_message("");
    }
  };
  try {
    std::thread test_thread(run);
    // The join comes before failure is read, so the two threads need no lock.
    test_thread.join();
  } catch (const std::system_error &error) {
    return "failed to spawn thread: " + std::string(error.what());
  }
  return failure;
}

} // namespace race
