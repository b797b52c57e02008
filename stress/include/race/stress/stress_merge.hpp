// One summary from the summaries of many runners: the shards of a split run
// on many machines, added up as if one runner had run them all.
#pragma once

#include <race/stress/stress_summary.hpp>

#include <cstdint>
#include <stdexcept>
#include <string>
#include <vector>

namespace race::stress {

// A summary with the file it was read from, for the messages.
struct SummaryFile {
  std::string name;
  Summary summary;
};

// The largest summary file that the merge reads.
inline constexpr std::uintmax_t largest_summary_file = std::uintmax_t{16} * 1024 * 1024;

// Summaries that cannot be added up: what() names the file and says why.
class MergeError : public std::runtime_error {
public:
  using std::runtime_error::runtime_error;
};

// Sums of the runs, passes, failures and each kind; the run times and the
// load figures of all of them; the whole's time from the first shard's start
// to the last one's end; every kept file with its shard. Throws MergeError
// for summaries of different programs (path, arguments, build), tools or
// seeded faults, for runs with and without the nemesis together, and for
// shards of different splits, the same shard twice or seeds that two shards
// gave. A merge of one summary is that summary.
Summary merge_summaries(const std::vector<SummaryFile> &files);

// The summary in the named file. Throws MergeError naming the file.
SummaryFile read_summary_file(const std::string &name);

} // namespace race::stress
