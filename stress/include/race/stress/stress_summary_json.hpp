// The summary as JSON, written for CI and for merging, and read back.
#pragma once

#include <race/stress/stress_summary.hpp>

#include <stdexcept>
#include <string>
#include <string_view>

namespace race::stress {

// The summary as one JSON object ("race_stress summary 3"); it holds all
// that merge_summaries needs to add it to others.
std::string summary_json(const Summary &summary);

// A summary that isn't one: what() says why.
class SummaryError : public std::runtime_error {
public:
  using std::runtime_error::runtime_error;
};

// A summary read back from its JSON ("race_stress summary 3", or 2, which
// kept every failure). Counts must be whole numbers in range, times not
// negative, no key given twice, and the runs, kinds, run times and shards
// must add up as a runner writes them. Throws SummaryError naming the
// field.
Summary summary_from_json(std::string_view text);

} // namespace race::stress
