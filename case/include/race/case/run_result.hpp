// What a race program tells the stress runner about its run. The runner
// names a file for it in an environment variable; the program takes the
// variable out of its environment before it starts any tool command, so that
// nothing the tool prints or does can speak for the run: the verdict, the
// failure's kind and the timeline come from this file alone.
#pragma once

#include <race/case/timeline.hpp>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace race {

// The environment variable that names the result file.
inline constexpr std::string_view result_file_variable = "RACE_RESULT_FILE";

struct RunResult {
  bool passed = false;
  std::string kind;            // a failure's first line; empty for a pass
  std::uint64_t cases_run = 0; // the cases the program ran to their end
  // The nemesis seed the program took, when it was given one and knows it.
  std::optional<std::uint64_t> nemesis_seed;
  std::optional<Timeline> timeline; // the observed program's
};

// The result as one JSON object.
std::string run_result_json(const RunResult &result);

// Reads a result back. Throws std::invalid_argument when the text is none.
RunResult run_result_from_json(std::string_view text);

} // namespace race
