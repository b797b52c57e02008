// The result channel: a GoogleTest listener that gathers the run's result,
// and the writing of it at the end.
#include "result_channel.hpp"

#include <race/support/fs.hpp>
#include <race/support/os.hpp>
#include <race/support/stdio.hpp>

#include <gtest/gtest.h>

#include <charconv>
#include <string>
#include <string_view>
#include <utility>

namespace race {
namespace {

// The first line of a failure's message with text, past the bare "Failed"
// that GoogleTest puts before a FAIL()'s own message.
std::string first_line_of(std::string_view message) {
  // Each pass cuts one line off the front. "Failed\nExpected: 1\r\n" skips its first line and
  // gives "Expected: 1".
  while (!message.empty()) {
    const auto end = message.find('\n');
    std::string_view line = message.substr(0, end);
    // The carriage return goes before the comparison, so that "Failed\r" is recognised too.
    if (line.ends_with('\r')) {
      line.remove_suffix(1);
    }
    if (!line.empty() && line != "Failed") {
      return std::string(line);
    }
    // Without a newline, end is npos, and npos + 1 would wrap to 0: nothing would be removed and
    // the loop would never end.
    message.remove_prefix(end == std::string_view::npos ? message.size() : end + 1);
  }
  return "Failed";
}

// The pointer leads into the result itself, so it is good only as long as that result is; null
// when no property has the key.
const testing::TestProperty *property(const testing::TestResult &result, std::string_view key) {
  for (int index = 0; index < result.test_property_count(); ++index) {
    if (result.GetTestProperty(index).key() == key) {
      return &result.GetTestProperty(index);
    }
  }
  return nullptr;
}

class ResultListener final : public testing::EmptyTestEventListener {
public:
  explicit ResultListener(std::shared_ptr<RunResult> result) : result_(std::move(result)) {}

  void OnTestEnd(const testing::TestInfo &test) override {
    const testing::TestResult &outcome = *test.result();
    // A skipped test is not counted, so a run that only skips ends with cases_run at 0, which the
    // channel's destructor turns into a failure.
    if (outcome.Skipped()) {
      return;
    }
    ++result_->cases_run;
    take_properties(outcome);
    // Once passed is false it stays so: kind keeps the message of the first test that failed,
    // whatever fails later.
    if (outcome.Failed() && result_->passed) {
      result_->passed = false;
      result_->kind = first_failure(outcome);
    }
  }

private:
  void take_properties(const testing::TestResult &outcome) {
    if (const auto *timeline = property(outcome, timeline_property)) {
      try {
        result_->timeline = timeline_from_json(timeline->value());
      } catch (const std::exception &) {
        // Written by the case itself: it always reads back.
      }
    }
    if (const auto *seed = property(outcome, nemesis_seed_property)) {
      const std::string_view text = seed->value();
      std::uint64_t value = 0;
      // Text that does not start with a number, or one too large for 64 bits, leaves the seed as
      // it was.
      if (std::from_chars(text.data(), text.data() + text.size(), value).ec == std::errc()) {
        result_->nemesis_seed = value;
      }
    }
  }

  static std::string first_failure(const testing::TestResult &outcome) {
    for (int index = 0; index < outcome.total_part_count(); ++index) {
      const testing::TestPartResult &part = outcome.GetTestPartResult(index);
      if (part.failed()) {
        return first_line_of(part.message());
      }
    }
    return "Failed";
  }

  std::shared_ptr<RunResult> result_;
};

} // namespace

ResultChannel::ResultChannel() : result_(std::make_shared<RunResult>()) {
  const std::string variable(result_file_variable);
  if (const auto file = get_env(variable)) {
    file_ = path_from_utf8(*file);
    unset_env(variable);
  }
  // The listener only ever turns this to false, so it has to start as true.
  result_->passed = true;
  // GoogleTest owns its listeners.
  // NOLINTNEXTLINE(cppcoreguidelines-owning-memory)
  testing::UnitTest::GetInstance()->listeners().Append(new ResultListener(result_));
}

ResultChannel::~ResultChannel() {
  if (!file_) {
    return;
  }
  if (result_->cases_run == 0) {
    result_->passed = false;
    result_->kind = "no test case ran";
  }
  // An exception that left a destructor would end the program through std::terminate, so a failed
  // write is only reported.
  try {
    write_file(*file_, run_result_json(*result_));
  } catch (const std::exception &error) {
    write_stderr("cannot write the result file " + path_to_utf8(*file_) + ": " + error.what() +
                 "\n");
  }
}

} // namespace race
