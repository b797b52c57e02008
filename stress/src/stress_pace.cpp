// The tool's pace from the runs' timelines.
#include <race/stress/stress_pace.hpp>

#include <algorithm>
#include <cstdio>
#include <string_view>
#include <vector>

namespace race::stress {
namespace {

// The pointer leads into the timeline's own tools, so it is good only while the timeline lives
// unchanged. When a name occurs more than once, the first entry wins.
const Timeline::Tool *tool_named(const Timeline &timeline, std::string_view name) {
  const auto found = std::find_if(timeline.tools.begin(), timeline.tools.end(),
                                  [name](const Timeline::Tool &tool) { return tool.name == name; });
  return found == timeline.tools.end() ? nullptr : &*found;
}

// How long the command's processes were paused between the two moments.
double paused_ms(const Timeline &timeline, std::string_view name, double from, double to) {
  double paused = 0;
  for (const Timeline::Pause &pause : timeline.pauses) {
    if (pause.name == name) {
      const double start = std::max(pause.start_ms, from);
      const double end = std::min(pause.start_ms + pause.length_ms, to);
      // Only the part of a pause inside the window counts: with a window from 10 to 50, a pause at
      // 40 lasting 30 ms adds 10. A pause wholly outside gives a negative difference, which the
      // max turns into 0.
      paused += std::max(0.0, end - start);
    }
  }
  return paused;
}

// The command's own time from its start to its exit.
std::optional<double> own_time(const Timeline &timeline, std::string_view name) {
  const Timeline::Tool *tool = tool_named(timeline, name);
  // A command without an exit time gives no sample, so a run that was cut short does not shift the
  // median.
  if (tool == nullptr || !tool->end_ms) {
    return std::nullopt;
  }
  return *tool->end_ms - tool->start_ms - paused_ms(timeline, name, tool->start_ms, *tool->end_ms);
}

// The listener's own time from send's start to its first line with the
// message's token.
std::optional<double> print_time(const Timeline &timeline) {
  const Timeline::Tool *send = tool_named(timeline, "send");
  if (send == nullptr) {
    return std::nullopt;
  }
  for (const Timeline::Line &line : timeline.lines) {
    // "First" means first in the order of timeline.lines. A token line from before send's start is
    // passed over.
    if (line.name == "listener" && !line.token_at.empty() && line.at_ms >= send->start_ms) {
      return line.at_ms - send->start_ms -
             paused_ms(timeline, "listener", send->start_ms, line.at_ms);
    }
  }
  return std::nullopt;
}

// Needs at least one sample, or the iterator points at nothing; both callers check runs_needed
// first. It works on a copy, because the deque must keep its order of arrival. For an even count
// it takes the upper middle: 1, 2, 3, 4 gives 3.
double median(const std::deque<double> &samples) {
  std::vector<double> sorted(samples.begin(), samples.end());
  const auto middle = sorted.begin() + static_cast<std::ptrdiff_t>(sorted.size() / 2);
  std::nth_element(sorted.begin(), middle, sorted.end());
  return *middle;
}

std::string ms_text(double ms) {
  std::array<char, 32> text{};
  std::snprintf(text.data(), text.size(), "%.1f", ms);
  return text.data();
}

} // namespace

void PaceMeter::note(Figure &figure, std::optional<double> ms) {
  // Written as a negation so that a NaN is dropped along with negative times.
  if (!ms || !(*ms >= 0)) {
    return;
  }
  figure.samples.push_back(*ms);
  // Samples arrive one at a time, so dropping the oldest once is enough to stay within runs_kept.
  if (figure.samples.size() > runs_kept) {
    figure.samples.pop_front();
  }
}

// Each index ties a measure to the name that figures_ holds at that place, so the two orders must
// agree.
void PaceMeter::add(const Timeline &timeline) {
  note(figures_[0], own_time(timeline, "send"));
  note(figures_[1], own_time(timeline, "hook-check"));
  note(figures_[2], own_time(timeline, "stop"));
  note(figures_[3], print_time(timeline));
}

// Figures are joined as name:median pairs with commas, one decimal each. A figure with too few
// samples is left out, and with none ready there is no argument at all.
std::optional<std::string> PaceMeter::argument() const {
  std::string figures;
  for (const Figure &figure : figures_) {
    if (figure.samples.size() >= runs_needed) {
      figures.append(figures.empty() ? "" : ",").append(figure.name).append(":");
      figures.append(ms_text(median(figure.samples)));
    }
  }
  if (figures.empty()) {
    return std::nullopt;
  }
  return std::string(tool_pace_option) + figures;
}

std::string PaceMeter::text() const {
  std::string text;
  for (const Figure &figure : figures_) {
    if (figure.samples.size() >= runs_needed) {
      text.append(text.empty() ? "" : ", ").append(figure.name).append(" ");
      text.append(ms_text(median(figure.samples))).append(" ms");
    }
  }
  if (text.empty()) {
    return text;
  }
  return text + " (medians of the latest runs, at most " + std::to_string(runs_kept) + ")";
}

} // namespace race::stress
