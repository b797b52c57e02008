// The timeline of a run: its JSON form, read and written, and its text for
// people.
#include <race/case/timeline.hpp>
#include <race/support/text.hpp>

#include <nlohmann/json.hpp>

#include <algorithm>
#include <array>
#include <cstdio>
#include <stdexcept>

namespace race {
namespace {

using nlohmann::json;

// Converts a Timeline to one line of JSON and back, finds such a line in a program's output, and
// renders it as text for people. timeline_json and timeline_from_json must agree on member names
// and on this format string, which is checked before the other members are read. find_timeline
// tries each marked line through timeline_from_json and relies on its reporting bad input as
// std::invalid_argument. timeline_text gets its body from events_of, which merges the separate
// lists into one order by time.
constexpr std::string_view format_name = "race timeline 1";

// Milliseconds with a tenth, right-aligned in a column: "    503.1".
std::string column_ms(double ms) {
  std::array<char, 32> text{};
  // snprintf never writes past the array and ends the text with a null, so an enormous value is
  // cut short instead of overflowing.
  std::snprintf(text.data(), text.size(), "%9.1f", ms);
  return text.data();
}

// The same rounding without the padding, for a number inside a sentence: 50.04 gives "50.0".
std::string ms_text(double ms) {
  std::array<char, 32> text{};
  std::snprintf(text.data(), text.size(), "%.1f", ms);
  return text.data();
}

// No offsets give an empty string, {4} gives " (the token at byte 4)" and {4, 20} gives " (the
// token at bytes 4, 20)". The leading space lets the caller append the result directly.
std::string offsets_text(const std::vector<std::size_t> &offsets) {
  if (offsets.empty()) {
    return "";
  }
  std::string text = offsets.size() == 1 ? " (the token at byte " : " (the token at bytes ";
  for (std::size_t index = 0; index < offsets.size(); ++index) {
    text += (index == 0 ? "" : ", ") + std::to_string(offsets[index]);
  }
  return text + ")";
}

struct Event {
  double at_ms;
  std::string text;
};

// Flattens the lists of the timeline into events. A pause gives two events and a tool one or two,
// so the result can be longer than the lists together.
std::vector<Event> events_of(const Timeline &timeline) {
  std::vector<Event> events;
  for (const Timeline::Phase &phase : timeline.phases) {
    events.push_back({phase.at_ms, "case: " + phase.name + " ended"});
  }
  for (const Timeline::Tool &tool : timeline.tools) {
    const std::string process = " (process " + std::to_string(tool.process_id) + ")";
    events.push_back({tool.start_ms, tool.name + " started" + process});
    // A tool without an end time gets only its start event. The exit code is tested separately,
    // since an end can be known without one.
    if (tool.end_ms) {
      std::string text = tool.name + " ended" + process;
      if (tool.exit_code) {
        text += ", exit code " + std::to_string(*tool.exit_code);
      }
      events.push_back({*tool.end_ms, std::move(text)});
    }
  }
  for (const Timeline::Pause &pause : timeline.pauses) {
    events.push_back({pause.start_ms, "nemesis: " + pause.name + " paused for " +
                                          ms_text(pause.length_ms) + " ms"});
    // The end of a pause is not stored but computed: a start at 100 ms and a length of 50 ms put
    // the resume at 150 ms.
    events.push_back({pause.start_ms + pause.length_ms, "nemesis: " + pause.name + " resumed"});
  }
  for (const Timeline::Line &line : timeline.lines) {
    events.push_back({line.at_ms, line.name + " printed " + race::quoted(line.text) +
                                      offsets_text(line.token_at)});
  }
  for (const Timeline::Call &call : timeline.calls) {
    events.push_back({call.at_ms, call.name + ": " + call.call + " " + race::quoted(call.target) +
                                      (call.detail.empty() ? "" : " " + call.detail) + ": " +
                                      call.result + " (held " + ms_text(call.held_ms) + " ms)"});
  }
  // Stable, so events with equal times keep the order in which they were added: phases, tools,
  // pauses, lines, calls. A phase and a line both at 12.0 ms show the phase first.
  std::stable_sort(events.begin(), events.end(),
                   [](const Event &a, const Event &b) { return a.at_ms < b.at_ms; });
  return events;
}

// A missing member throws std::invalid_argument here, while one of the wrong type makes get throw
// a json::exception, which timeline_from_json converts. The object check comes first because the
// items of a list may be any JSON value.
template <typename T> T required_member(const json &object, const char *name) {
  if (!object.is_object() || !object.contains(name)) {
    throw std::invalid_argument(std::string("no member \"") + name + "\"");
  }
  return object.at(name).get<T>();
}

template <typename T> std::optional<T> optional_member(const json &object, const char *name) {
  // Absent and null read alike, which matches the null that timeline_json writes for an empty
  // optional. A value that is present but of the wrong type still throws.
  if (!object.contains(name) || object.at(name).is_null()) {
    return std::nullopt;
  }
  return object.at(name).get<T>();
}

} // namespace

// Finds the byte offsets of matches that do not overlap, as the search resumes after the whole
// token: "aa" in "aaaa" gives 0 and 2, not 0, 1 and 2.
std::vector<std::size_t> token_offsets(std::string_view text, std::string_view token) {
  std::vector<std::size_t> offsets;
  // An empty token matches at every position and would never move the search forward, so the loop
  // below would not end.
  if (token.empty()) {
    return offsets;
  }
  for (std::size_t at = text.find(token); at != std::string_view::npos;
       at = text.find(token, at + token.size())) {
    offsets.push_back(at);
  }
  return offsets;
}

std::string timeline_json(const Timeline &timeline) {
  json phases = json::array();
  for (const Timeline::Phase &phase : timeline.phases) {
    // A braced list whose items are all pairs led by a string becomes a JSON object, so this
    // pushes one object and not nested arrays.
    phases.push_back({{"name", phase.name}, {"ms", phase.at_ms}});
  }
  json tools = json::array();
  for (const Timeline::Tool &tool : timeline.tools) {
    tools.push_back({{"name", tool.name},
                     {"pid", tool.process_id},
                     {"start_ms", tool.start_ms},
                     {"end_ms", tool.end_ms ? json(*tool.end_ms) : json()},
                     {"exit_code", tool.exit_code ? json(*tool.exit_code) : json()}});
  }
  json pauses = json::array();
  for (const Timeline::Pause &pause : timeline.pauses) {
    pauses.push_back({{"name", pause.name},
                      {"pid", pause.process_id},
                      {"start_ms", pause.start_ms},
                      {"length_ms", pause.length_ms}});
  }
  json lines = json::array();
  for (const Timeline::Line &line : timeline.lines) {
    lines.push_back({{"name", line.name},
                     {"ms", line.at_ms},
                     {"text", line.text},
                     {"token_at", line.token_at}});
  }
  json calls = json::array();
  for (const Timeline::Call &call : timeline.calls) {
    calls.push_back({{"name", call.name},
                     {"ms", call.at_ms},
                     {"held_ms", call.held_ms},
                     {"call", call.call},
                     {"target", call.target},
                     {"detail", call.detail},
                     {"result", call.result}});
  }
  // Dumped with indent -1, the document is a single line, and line breaks inside strings are
  // escaped. find_timeline depends on that, as it reads a timeline only up to the next line break.
  const json document = {
      {"format", format_name},
      {"seed", timeline.seed ? json(*timeline.seed) : json()},
      {"plan", timeline.plan},
      {"token", timeline.token},
      {"phases", phases},
      {"tools", tools},
      {"pauses", pauses},
      {"lines", lines},
      {"schedule", timeline.schedule},
      {"calls", calls},
      {"verdict", timeline.verdict},
      {"left_out", timeline.left_out},
  };
  // What the tool printed may be any bytes: what is not UTF-8 is replaced.
  return document.dump(-1, ' ', false, json::error_handler_t::replace);
}

// Reads what timeline_json wrote. Text that does not parse, another format, and a missing or
// mistyped member all end in std::invalid_argument, so a caller needs just one catch; no
// half-filled Timeline is returned.
Timeline timeline_from_json(std::string_view text) {
  try {
    const json document = json::parse(text);
    if (required_member<std::string>(document, "format") != format_name) {
      throw std::invalid_argument("not a \"" + std::string(format_name) + "\"");
    }
    Timeline timeline;
    timeline.seed = optional_member<std::uint64_t>(document, "seed");
    timeline.plan = required_member<std::string>(document, "plan");
    timeline.token = required_member<std::string>(document, "token");
    timeline.verdict = required_member<std::string>(document, "verdict");
    // required_member returns the list by value, and the range-for keeps that copy alive for the
    // whole loop.
    for (const json &phase : required_member<json>(document, "phases")) {
      timeline.phases.push_back(
          {required_member<std::string>(phase, "name"), required_member<double>(phase, "ms")});
    }
    for (const json &tool : required_member<json>(document, "tools")) {
      timeline.tools.push_back(
          {required_member<std::string>(tool, "name"), required_member<std::uint32_t>(tool, "pid"),
           required_member<double>(tool, "start_ms"), optional_member<double>(tool, "end_ms"),
           optional_member<int>(tool, "exit_code")});
    }
    for (const json &pause : required_member<json>(document, "pauses")) {
      timeline.pauses.push_back({required_member<std::string>(pause, "name"),
                                 required_member<std::uint32_t>(pause, "pid"),
                                 required_member<double>(pause, "start_ms"),
                                 required_member<double>(pause, "length_ms")});
    }
    for (const json &line : required_member<json>(document, "lines")) {
      timeline.lines.push_back({required_member<std::string>(line, "name"),
                                required_member<double>(line, "ms"),
                                required_member<std::string>(line, "text"),
                                required_member<std::vector<std::size_t>>(line, "token_at")});
    }
    // A document without this list is accepted and reads as an empty one, unlike the lists above,
    // whose absence is an error.
    timeline.left_out = optional_member<std::vector<std::string>>(document, "left_out")
                            .value_or(std::vector<std::string>{});
    // Timelines written before the gate have neither.
    timeline.schedule = optional_member<std::string>(document, "schedule").value_or("");
    for (const json &call : optional_member<json>(document, "calls").value_or(json::array())) {
      timeline.calls.push_back(
          {required_member<std::string>(call, "name"), required_member<double>(call, "ms"),
           required_member<double>(call, "held_ms"), required_member<std::string>(call, "call"),
           required_member<std::string>(call, "target"),
           required_member<std::string>(call, "detail"),
           required_member<std::string>(call, "result")});
    }
    return timeline;
  } catch (const json::exception &error) {
    // Only the JSON library's exceptions need converting; the std::invalid_argument thrown by
    // required_member or the format check passes through unchanged.
    throw std::invalid_argument(std::string("not a timeline: ") + error.what());
  }
}

// Returns the last timeline that can be read, or nothing. With two marked lines of which the
// second is cut short, the first is returned, because found is assigned only after a successful
// parse.
std::optional<Timeline> find_timeline(std::string_view output) {
  std::optional<Timeline> found;
  for (std::size_t at = output.find(timeline_marker); at != std::string_view::npos;
       at = output.find(timeline_marker, at + 1)) {
    // The marker counts only at the start of a line, so one quoted in the middle of other output
    // is passed over.
    if (at != 0 && output[at - 1] != '\n') {
      continue;
    }
    std::string_view line = output.substr(at + timeline_marker.size());
    // Without a line break find gives npos, and substr then keeps the rest of the output, so a
    // last line that is not terminated still counts.
    line = line.substr(0, line.find('\n'));
    // Output with CR LF line ends leaves a CR here.
    if (line.ends_with('\r')) {
      line.remove_suffix(1);
    }
    try {
      found = timeline_from_json(line);
    } catch (const std::invalid_argument &) {
      // Not ours, or cut short: an earlier one may still serve.
    }
  }
  return found;
}

std::string timeline_text(const Timeline &timeline) {
  std::string text;
  // Tested before the seed, because a gate timeline may carry a seed as well and would otherwise
  // be headed as a nemesis run.
  if (timeline.schedule == "gate") {
    text += "gate: seed " + (timeline.seed ? std::to_string(*timeline.seed) : "none") + "; " +
            timeline.plan + "\n";
  } else if (timeline.seed) {
    text += "nemesis: seed " + std::to_string(*timeline.seed) + "; " + timeline.plan + "\n";
  } else {
    text += "no nemesis: the case's own timing\n";
  }
  text += "race token: " + timeline.token + "\n";
  text += "timeline (ms from the start of the case):\n";
  for (const Event &event : events_of(timeline)) {
    text += column_ms(event.at_ms) + "  " + event.text + "\n";
  }
  text += "verdict: " + timeline.verdict + "\n";
  return text;
}

} // namespace race
