// How one run of the stress runner ended, and what that makes it.
#include <race/case/case_facts.hpp>
#include <race/stress/stress_outcome.hpp>
#include <race/stress/stress_text.hpp>

#include <nlohmann/json.hpp>

#include <algorithm>
#include <array>
#include <cstdio>
#include <limits>
#include <locale>
#include <regex>

namespace race::stress {
namespace {

constexpr std::size_t longest_kind = 200;

Classification passed() { return {Verdict::passed, {}}; }
Classification interrupted() { return {Verdict::interrupted, {}}; }
Classification failed(std::string kind) { return {Verdict::failed, std::move(kind)}; }

bool exited_cleanly(const Output &output) { return output.exit_code == 0 && output.signal == 0; }

// Windows reports a crash as an exception code for an exit status; every
// such code has the top bit set, so it reads as a negative int.
bool crashed(const Output &output) { return output.signal == 0 && output.exit_code < 0; }

std::string hexadecimal_status(int exit_code) {
  std::array<char, 16> text{};
  std::snprintf(text.data(), text.size(), "0x%08X", static_cast<unsigned>(exit_code));
  return text.data();
}

std::string_view without_carriage_return(std::string_view line) {
  if (!line.empty() && line.back() == '\r') {
    line.remove_suffix(1);
  }
  return line;
}

// The text's lines, one at a time, without their line ends.
class Lines {
public:
  explicit Lines(std::string_view text) : rest_(text) {}

  std::optional<std::string_view> next() {
    if (done_) {
      return std::nullopt;
    }
    const auto end = rest_.find('\n');
    const std::string_view line = rest_.substr(0, end);
    if (end == std::string_view::npos) {
      done_ = true;
    } else {
      rest_.remove_prefix(end + 1);
    }
    return without_carriage_return(line);
  }

private:
  std::string_view rest_;
  bool done_ = false;
};

// Where a failure's message starts on the line that announces it: after
// ": Failure" (the message follows on the next lines) or ": error: " (it
// starts on this line, as compilers show errors). None for other lines.
std::optional<std::string_view> failure_start(std::string_view line) {
  constexpr std::string_view failure = ": Failure";
  constexpr std::string_view error = ": error: ";
  if (line.ends_with(failure)) {
    return std::string_view();
  }
  if (const auto at = line.find(error); at != std::string_view::npos) {
    return line.substr(at + error.size());
  }
  return std::nullopt;
}

std::string cut_to_length(std::string text) {
  if (text.size() <= longest_kind) {
    return text;
  }
  std::size_t end = longest_kind;
  // Never in the middle of a UTF-8 sequence.
  while (end > 0 && (static_cast<unsigned char>(text[end]) & 0xC0U) == 0x80U) {
    --end;
  }
  text.erase(end);
  return text + "...";
}

} // namespace

std::optional<std::string> first_failure_line(std::string_view report) {
  Lines lines(report);
  std::optional<std::string_view> line;
  std::optional<std::string_view> start;
  while ((line = lines.next()) && !(start = failure_start(*line))) {
  }
  if (!start) {
    return std::nullopt;
  }
  // The message: the first line with text, past a bare "Failed" (what a
  // failure without a comparison says first), up to GoogleTest's next line.
  std::optional<std::string_view> candidate = *start;
  for (; candidate && !candidate->starts_with("[  "); candidate = lines.next()) {
    if (!candidate->empty() && *candidate != "Failed") {
      return std::string(*candidate);
    }
  }
  return "Failed";
}

namespace {

// The character facet caches what it narrows the first time, without a lock;
// runs that end together classify on threads of their own, so the cache is
// filled once, before the first regex uses it.
bool narrow_cache_filled() {
  const auto &characters = std::use_facet<std::ctype<char>>(std::locale());
  for (unsigned code = 0; code <= std::numeric_limits<unsigned char>::max(); ++code) {
    (void)characters.narrow(static_cast<char>(static_cast<unsigned char>(code)), '\0');
  }
  return true;
}

// The case's run name or race token, wherever a message quotes it: its
// prefix, then the process id and the clock reading, which differ from run
// to run.
std::regex case_names() {
  const std::string token = std::string(race_token_prefix) + std::string(race_body_prefix);
  return std::regex("\\b(" + std::string(run_name_prefix) + "|" + token + ")_[0-9]+_[0-9]+\\b");
}

} // namespace

namespace {

Classification judged_by_result(const RunResult &result, const Output &output) {
  if (!result.passed) {
    return failed(kind_of_message(result.kind));
  }
  if (output.exit_code != 0) {
    return failed("exit code " + std::to_string(output.exit_code) + " after its case passed");
  }
  if (output.output_incomplete) {
    return failed("exit code 0, but a process it started kept its output open");
  }
  return passed();
}

bool ended_by_itself(const RunRecord &run) {
  return !run.start_error && !run.wait_error && !run.hung && !run.interrupted &&
         run.output.signal == 0 && !crashed(run.output);
}

bool has_google_test_options(const std::vector<std::string> &args) {
  return std::ranges::any_of(args,
                             [](const std::string &arg) { return arg.starts_with("--gtest_"); });
}

} // namespace

std::string kind_of_message(std::string_view line) {
  static const bool filled = narrow_cache_filled();
  (void)filled;
  std::string kind(line.substr(0, line.find("; ")));
  static const std::regex case_name = case_names();
  static const std::regex temporary_folder(R"(\.tmp[A-Za-z0-9]{6}\b)");
  kind = std::regex_replace(kind, case_name, "$1_<pid>_<time>");
  kind = std::regex_replace(kind, temporary_folder, ".tmp<random>");
  return cut_to_length(std::move(kind));
}

Classification classify(const RunRecord &run, std::chrono::milliseconds time_limit) {
  const Output &output = run.output;
  if (run.start_error || run.wait_error) {
    return failed(kind_of_message(describe_end(run)));
  }
  if (run.hung) {
    return failed("hang: still running after " + format_duration(time_limit));
  }
  if (run.interrupted) {
    return exited_cleanly(output) ? passed() : interrupted();
  }
  if (output.signal != 0) {
    return failed("killed by signal " + std::to_string(output.signal));
  }
  if (crashed(output)) {
    return failed("crashed: exit status " + hexadecimal_status(output.exit_code));
  }
  if (run.result_error) {
    return failed(kind_of_message("its result file cannot be read: " + *run.result_error));
  }
  if (run.result) {
    return judged_by_result(*run.result, output);
  }
  if (output.exit_code == 0) {
    if (output.output_incomplete) {
      return failed("exit code 0, but a process it started kept its output open");
    }
    return passed();
  }
  for (const std::string *stream : {&output.out, &output.err}) {
    if (const auto line = first_failure_line(*stream)) {
      return failed(kind_of_message(*line));
    }
  }
  return failed("exit code " + std::to_string(output.exit_code) + " without a failure report");
}

std::optional<std::string> why_untested(const RunRecord &run,
                                        const std::vector<std::string> &args) {
  if (!ended_by_itself(run)) {
    return std::nullopt;
  }
  if (run.result) {
    if (run.result->cases_run != 1) {
      return "it ran " + std::to_string(run.result->cases_run) +
             " test cases, and a run counts only when it runs exactly one (see the program's "
             "--gtest_filter, --gtest_repeat and --gtest_list_tests)";
    }
    if (run.nemesis_seed && run.result->nemesis_seed != run.nemesis_seed) {
      return "it did not take the nemesis seed it was given: --nemesis needs a program that "
             "takes --nemesis-seed=S, as stream_hook_race_observed does";
    }
    return std::nullopt;
  }
  if (run.tests_run) {
    if (*run.tests_run == 0) {
      return "its GoogleTest report says that no test ran (see the program's --gtest_filter, "
             "--gtest_repeat and --gtest_list_tests)";
    }
    return std::nullopt;
  }
  if (has_google_test_options(args)) {
    return "it was given GoogleTest options and left no report of the tests it ran (" +
           describe_end(run) + ")";
  }
  return std::nullopt;
}

std::optional<std::uint64_t> tests_run_in_report(std::string_view report) {
  using nlohmann::json;
  const json document = json::parse(report, nullptr, false);
  if (!document.is_object() || !document.contains("testsuites") ||
      !document["testsuites"].is_array()) {
    return std::nullopt;
  }
  std::uint64_t ran = 0;
  for (const json &suite : document["testsuites"]) {
    if (!suite.is_object() || !suite.contains("testsuite") || !suite["testsuite"].is_array()) {
      continue;
    }
    for (const json &test : suite["testsuite"]) {
      // A listing (--gtest_list_tests) names tests without a status.
      const bool run = test.is_object() && test.value("status", "") == "RUN";
      const std::string result = test.is_object() ? test.value("result", "COMPLETED") : "";
      if (run && result == "COMPLETED") {
        ++ran;
      }
    }
  }
  return ran;
}

std::string describe_end(const RunRecord &run) {
  const Output &output = run.output;
  std::string text;
  if (run.start_error) {
    return "could not start: " + *run.start_error;
  }
  if (run.wait_error) {
    return "could not wait for it: " + *run.wait_error;
  }
  if (output.signal != 0) {
    text = "killed by signal " + std::to_string(output.signal);
  } else if (crashed(output)) {
    text = "exit status " + hexadecimal_status(output.exit_code);
  } else {
    text = "exit code " + std::to_string(output.exit_code);
  }
  if (run.hung || run.interrupted) {
    text += run.hung ? "; still running at the time limit, so it was interrupted"
                     : "; interrupted when the runner was";
    if (run.killed) {
      text += ", then killed";
    }
  }
  if (output.output_incomplete) {
    text += "; a process it started kept its output open";
  }
  return text;
}

} // namespace race::stress
