// The summary for people: the progress line while runs go on, and the
// summary at the end.
#pragma once

#include <race/stress/stress_summary.hpp>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string>

namespace race::stress {

// "1m12s: 3 840 runs, 2 failed, 53.1 runs/s, 16 running", and the note on the
// machine's load (load_note) when there is one.
std::string progress_line(std::chrono::milliseconds elapsed, std::uint64_t runs,
                          std::uint64_t failed, std::size_t running, const std::string &load = {});

// The summary for people, several lines, each ended by a line feed.
std::string summary_text(const Summary &summary);

} // namespace race::stress
