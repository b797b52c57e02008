// Pictures of failing runs: the timeline of a run as an SVG drawing, one
// lane per actor (the case's steps and each tool command), and the index
// page of a failures folder that shows them grouped by kind.
#pragma once

#include <race/case/timeline.hpp>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace race::stress {

// Text of any bytes made safe for XML and HTML: each invalid UTF-8
// sequence replaced by U+FFFD first, then the five special characters as
// entities, and what XML cannot hold at all (control characters but tab
// and line feed, U+FFFE, U+FFFF) replaced by U+FFFD.
std::string xml_text(std::string_view text);

// The run as a drawing: time across in milliseconds, with a scale; a lane
// for the case's steps and one for each tool command, with the command's
// life as a bar and the nemesis's pauses shaded on it; each occurrence of
// the race token marked on the lane whose output held it, other lines of
// output as ticks; the verdict at the end; a legend. The title heads it.
std::string timeline_svg(const Timeline &timeline, std::string_view title);

// A kept failure, as the index page shows it.
struct KeptFailure {
  std::uint64_t run = 0;
  std::string kind;
  std::string text_file;              // the file's name in the folder
  std::optional<std::string> picture; // likewise, when the run had a timeline
  std::optional<std::uint64_t> nemesis_seed;
  std::string duration; // "1s204ms"
};

// The failures folder's index.html: the failures grouped by kind, the most
// frequent kind first, each with its picture and a link to its text file;
// all in the one page and the files beside it, nothing from elsewhere. The
// links are the files' names percent-encoded, so any name reaches its file.
std::string failures_index_html(const std::vector<KeptFailure> &failures, std::string_view heading);

} // namespace race::stress
