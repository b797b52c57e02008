// The timeline of one run of the race case: its phases, the tool commands it
// ran, the pauses a nemesis applied to them, the calls a gate held, and every
// line they printed,
// each with its time from the run's start. The observed race program
// records it and prints it with a failing run; the stress runner reads it
// back from the run's output to keep and draw it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace race {

struct Timeline {
  // A phase of the case that ended.
  struct Phase {
    std::string name;
    double at_ms = 0;
  };
  // A tool command: the listener, send, the hook check or stop.
  struct Tool {
    std::string name;
    std::uint32_t process_id = 0;
    double start_ms = 0;
    std::optional<double> end_ms; // when it was reaped
    std::optional<int> exit_code; // -1 where there is none
  };
  // A pause of a tool command's processes.
  struct Pause {
    std::string name; // the tool command's
    std::uint32_t process_id = 0;
    double start_ms = 0;
    double length_ms = 0;
  };
  // A line a tool command printed: the listener's as they came, the hook
  // check's when it had ended.
  struct Line {
    std::string name;
    double at_ms = 0;
    std::string text;
    std::vector<std::size_t> token_at; // the byte offsets of the race token in it
  };

  // A system call of a tool command that the gate held, as it went on.
  struct Call {
    std::string name; // the tool command's
    double at_ms = 0; // when it went on
    double held_ms = 0;
    std::string call;   // "renameat2"
    std::string target; // "inbox/M", "stdout", "process N"
    std::string detail; // "to claimed/M"
    std::string result; // "went on", "done", "failed: ..."
  };

  std::optional<std::uint64_t> seed; // the nemesis's or the gate's, when there was one
  std::string plan;                  // what the nemesis or the gate set out to do
  std::vector<std::string> left_out; // the nemesis's plans that cannot land at the tool's pace
  std::string schedule;              // "plain", "pauses" or "gate"; empty when untold
  std::string token;
  std::vector<Phase> phases;
  std::vector<Tool> tools;
  std::vector<Pause> pauses;
  std::vector<Line> lines;
  std::vector<Call> calls;
  std::string verdict; // "passed", or the first line of the failure
};

// The byte offsets of the token's non-overlapping occurrences in the text.
std::vector<std::size_t> token_offsets(std::string_view text, std::string_view token);

// What starts the line that carries a timeline in a run's output.
inline constexpr std::string_view timeline_marker = "race timeline: ";

// The timeline as one line of JSON (without the marker).
std::string timeline_json(const Timeline &timeline);

// Reads a timeline back from its JSON. Throws std::invalid_argument when the
// text is no timeline.
Timeline timeline_from_json(std::string_view text);

// The timeline of a run from the run's output: the last line that starts
// with the marker; none when there is none or it cannot be read.
std::optional<Timeline> find_timeline(std::string_view output);

// The timeline for people: every event in the order of its time, one per
// line, each line ended by a line feed.
std::string timeline_text(const Timeline &timeline);

} // namespace race
