// The tool's pace, measured from the runs so far, for the pauses schedule:
// the nemesis times its plans from it instead of from a fast compiled tool's
// figures. Each run's timeline gives each command's own time from its start
// to its exit (the pauses the nemesis made it sit through taken out) and the
// listener's time from send's start to its print of the message (its pauses
// in between taken out). The figures are medians over the latest runs, so
// that a slow start of the machine or one stalled run does not set them.
#pragma once

#include <race/case/case_facts.hpp>
#include <race/case/timeline.hpp>

#include <array>
#include <cstddef>
#include <deque>
#include <optional>
#include <string>

namespace race::stress {

// The observed race program takes a pace by its tool_pace_option:
// "--tool-pace=send:MS,hook-check:MS,stop:MS,print:MS".

class PaceMeter {
public:
  // A figure is given once this many runs have told it.
  static constexpr std::size_t runs_needed = 3;
  // The latest runs whose figures count.
  static constexpr std::size_t runs_kept = 64;

  void add(const Timeline &timeline);

  // "--tool-pace=send:1.6,hook-check:1.5,stop:2.1,print:0.9" with every
  // figure measured often enough (the others keep the program's defaults),
  // or none while no figure is.
  std::optional<std::string> argument() const;

  // "send 1.6 ms, hook-check 1.5 ms, stop 2.1 ms, print 0.9 ms (medians of
  // the latest 64 runs)", or empty while nothing is measured.
  std::string text() const;

private:
  struct Figure {
    const char *name;
    std::deque<double> samples;
  };
  static void note(Figure &figure, std::optional<double> ms);

  std::array<Figure, 4> figures_{{{"send", {}}, {"hook-check", {}}, {"stop", {}}, {"print", {}}}};
};

} // namespace race::stress
