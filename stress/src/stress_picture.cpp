// Pictures of failing runs: a run's timeline drawn as SVG, and the index
// page of a failures folder.
#include <race/stress/stress_picture.hpp>

#include <race/support/text.hpp>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdio>
#include <map>

namespace race::stress {
namespace {

// The drawing's frame, in pixels.
constexpr double width = 1100;
// The lane names stand at x = 12, in the space left of the plot.
constexpr double plot_left = 130;
constexpr double plot_right = 1075;
// Leaves room for the heading's three lines, with baselines at 24, 44 and 62, and for the small
// notes written 6 and 8 pixels above the lanes.
constexpr double lanes_top = 84;
// Must stay above the tallest bar: a held call is bar_height + 10 = 24 pixels high, and a step is
// lane_height - 10, also 24.
constexpr double lane_height = 34;
constexpr double bar_height = 14;
constexpr double least_hold_width = 2; // a pause or a hold of a few microseconds still shows
constexpr double token_spacing = 7;    // between the marks of tokens in one line

// What a tooltip quotes of a line of output, and how many plain lines (no
// token) are drawn: a run that printed without end still gives a picture
// of a bounded size.
constexpr std::size_t quoted_bytes = 300;
// One limit for all lanes together. Lines with a token do not count towards it and are drawn
// however many there are.
constexpr std::size_t most_plain_lines = 500;

// Neighbouring steps alternate between the two, so that their border shows without an outline.
constexpr std::array<const char *, 2> step_colours{"#c6dbef", "#9ecae1"};
constexpr const char *process_colour = "#a1d99b";
constexpr const char *pause_colour = "#636363";
constexpr const char *call_colour = "#756bb1";
constexpr const char *token_colour = "#d62728";
constexpr const char *tick_colour = "#525252";

std::string number(double value) {
  std::array<char, 32> text{};
  std::snprintf(text.data(), text.size(), "%.1f", value);
  return text.data();
}

// Whole values lose their decimals, so a tick reads "50". Others get six significant digits at
// most: 12.345678 reads "12.3457".
std::string ms_label(double ms) {
  std::array<char, 32> text{};
  std::snprintf(text.data(), text.size(), ms == std::floor(ms) ? "%.0f" : "%g", ms);
  return text.data();
}

// How long the UTF-8 sequence is that starts with the byte, in valid text.
std::size_t sequence_length(unsigned char lead) {
  // The lead byte alone decides, so the text must already be valid UTF-8: a stray continuation
  // byte such as 0x80 would count as a sequence of 2. xml_text decodes its input before it asks.
  if (lead < 0x80) {
    return 1;
  }
  if (lead >= 0xf0) {
    return 4;
  }
  return lead >= 0xe0 ? 3 : 2;
}

// At most `most` bytes of the text, cut on a character's boundary. A
// character has at most three continuation bytes: a longer run of them is
// no character, and is shown as such rather than dropped.
std::string_view cut(std::string_view text, std::size_t most) {
  if (text.size() <= most) {
    return text;
  }
  std::size_t end = most;
  // text[end] is the first byte left out; while it is a continuation byte, the cut would split a
  // character. With most = 300 the loop can step back to 297 and no further, which is enough for a
  // four-byte character that starts there.
  while (end > 0 && end + 3 > most && (static_cast<unsigned char>(text[end]) & 0xc0U) == 0x80U) {
    --end;
  }
  return text.substr(0, end);
}

std::string quoted_line(std::string_view text) {
  const std::string_view shown = cut(text, quoted_bytes);
  return std::string(shown) + (shown.size() < text.size() ? "…" : "");
}

// The lanes of the drawing, top to bottom: the case's steps, then each tool
// command in the order it first appears.
class Lanes {
public:
  // Names that occur only in pauses, lines or calls get a lane too, so of() finds every name the
  // drawing looks up. "case" goes in first because steps() draws on lane 0 by number.
  explicit Lanes(const Timeline &timeline) {
    names_.emplace_back("case");
    for (const Timeline::Tool &tool : timeline.tools) {
      add(tool.name);
    }
    for (const Timeline::Pause &pause : timeline.pauses) {
      add(pause.name);
    }
    for (const Timeline::Line &line : timeline.lines) {
      add(line.name);
    }
    for (const Timeline::Call &call : timeline.calls) {
      add(call.name);
    }
  }

  std::size_t count() const { return names_.size(); }
  const std::string &name(std::size_t lane) const { return names_[lane]; }
  // For a name without a lane this is count(), one past the last, which name() must not be given.
  // The constructor has to add the names of every list that is drawn.
  std::size_t of(const std::string &name) const {
    return static_cast<std::size_t>(std::find(names_.begin(), names_.end(), name) - names_.begin());
  }
  static double top(std::size_t lane) {
    return lanes_top + static_cast<double>(lane) * lane_height;
  }
  static double middle(std::size_t lane) { return top(lane) + lane_height / 2; }

private:
  void add(const std::string &name) {
    // Keeps each name once, at the place where it first came up; a command that ran several times
    // shares one lane.
    if (std::find(names_.begin(), names_.end(), name) == names_.end()) {
      names_.push_back(name);
    }
  }
  std::vector<std::string> names_;
};

// Milliseconds to pixels across the plot.
class Scale {
public:
  explicit Scale(const Timeline &timeline) {
    // Starting at 1 keeps the span above zero even for an empty timeline: tick_step takes its
    // logarithm, and x() divides by the end that comes from it.
    double last = 1;
    const auto see = [&last](double ms) { last = std::max(last, ms); };
    for (const auto &phase : timeline.phases) {
      see(phase.at_ms);
    }
    for (const auto &tool : timeline.tools) {
      see(tool.start_ms);
      // A tool that never ended counts with its start alone; its bar is later drawn up to the end
      // of the axis.
      see(tool.end_ms.value_or(0));
    }
    for (const auto &pause : timeline.pauses) {
      see(pause.start_ms + pause.length_ms);
    }
    for (const auto &line : timeline.lines) {
      see(line.at_ms);
    }
    for (const auto &call : timeline.calls) {
      see(call.at_ms);
    }
    step_ = tick_step(last);
    // The axis ends on a whole tick. If the last event is at 437 ms, the step is 50 and the end is
    // 450.
    end_ = std::ceil(last / step_) * step_;
  }

  double x(double ms) const {
    // Times outside the axis land on its edge, such as a held call whose start works out below 0.
    // With an end of 450, 225 ms is halfway: 130 + 0.5 * 945 = 602.5.
    return plot_left + std::clamp(ms, 0.0, end_) / end_ * (plot_right - plot_left);
  }
  double end() const { return end_; }
  double step() const { return step_; }

private:
  // 1, 2 or 5 times a power of ten: about ten ticks across.
  static double tick_step(double span) {
    // For a span of 437, raw is 43.7 and magnitude 10; 10 and 20 are too small, so 50 is taken.
    const double raw = span / 10;
    const double magnitude = std::pow(10.0, std::floor(std::log10(raw)));
    for (const double factor : {1.0, 2.0, 5.0}) {
      if (factor * magnitude >= raw) {
        return factor * magnitude;
      }
    }
    // Reached when raw is more than 5 times the magnitude: a raw step of 70 gives 100.
    return 10 * magnitude;
  }

  double end_ = 1;
  double step_ = 1;
};

// Turns one timeline into SVG text. The lanes and the scale are worked out once in the
// constructor, and each drawing method then appends its elements to out_, placing them through
// Lanes for y and Scale for x. SVG paints in document order, so the order of the calls in svg()
// decides what lies on top. The timeline is held by reference and must outlive the object.
class Drawing {
public:
  Drawing(const Timeline &timeline, std::string_view title)
      : timeline_(timeline), lanes_(timeline), scale_(timeline), title_(title) {}

  std::string svg() {
    const double axis = Lanes::top(lanes_.count()) + 6;
    // The 120 pixels below the axis hold its labels, the verdict at axis + 52 and the row of keys
    // 26 pixels under that.
    const double height = axis + 120;
    out_ = R"(<?xml version="1.0" encoding="UTF-8"?>)"
           "\n"
           R"(<svg xmlns="http://www.w3.org/2000/svg" width=")" +
           number(width) + R"(" height=")" + number(height) + R"(" viewBox="0 0 )" + number(width) +
           " " + number(height) +
           R"(" font-family="DejaVu Sans, Verdana, sans-serif" font-size="12">)"
           "\n";
    out_ += R"(<rect width="100%" height="100%" fill="#ffffff"/>)"
            "\n";
    heading();
    // Before everything else in the lanes, since these rectangles are opaque and would cover
    // whatever was drawn earlier. Pauses and calls come after the processes so that they lie over
    // the process bars.
    lane_backgrounds();
    steps();
    processes();
    pauses();
    calls();
    lines();
    verdict_line();
    axis_at(axis);
    footer(axis + 52);
    out_ += "</svg>\n";
    // Moves the text out instead of copying it; a further call would build it anew, because out_
    // is assigned at the start.
    return std::move(out_);
  }

private:
  // The content is escaped here, so callers pass it raw; escaping it beforehand would show the
  // entities. The attributes go in as they are and must be ready markup.
  void text(double x, double y, std::string_view content, std::string_view attributes = {}) {
    out_ += "<text x=\"" + number(x) + "\" y=\"" + number(y) + "\"";
    if (!attributes.empty()) {
      out_ += " ";
      out_ += attributes;
    }
    out_ += ">" + xml_text(content) + "</text>\n";
  }

  void heading() {
    text(12, 24, title_, R"(font-size="15" font-weight="bold")");
    // Any schedule other than "gate" is shown as the nemesis. The name matters only when there is
    // a seed.
    const std::string scheduler = timeline_.schedule == "gate" ? "gate" : "nemesis";
    const std::string nemesis =
        timeline_.seed
            ? scheduler + " seed " + std::to_string(*timeline_.seed) + ": " + timeline_.plan
            : "no nemesis: the case's own timing";
    // The plan can be long, so the line is held to 400 bytes, cut on a character's boundary.
    text(12, 44, cut(nemesis, 400));
    text(12, 62, "race token: " + timeline_.token, R"(fill="#444444")");
  }

  void lane_backgrounds() {
    for (std::size_t lane = 0; lane < lanes_.count(); ++lane) {
      out_ += R"(<rect class="lane" data-lane=")" + xml_text(lanes_.name(lane)) + R"(" x="0" y=")" +
              number(Lanes::top(lane)) + "\" width=\"" + number(width) + "\" height=\"" +
              number(lane_height) + "\" fill=\"" + (lane % 2 == 0 ? "#f7f7f7" : "#ffffff") +
              "\"/>\n";
      // y is the baseline of the text, so 4 pixels below the middle puts the letters about level
      // with the bars.
      text(12, Lanes::middle(lane) + 4, lanes_.name(lane), R"(font-weight="bold")");
    }
  }

  // Shared by steps, processes, pauses and calls. The tooltip and the lane's name are escaped
  // here, while fill and extra are written as given. The height is centred on the lane's middle,
  // so bars of different heights in one lane share an axis.
  void bar(std::string_view kind, std::size_t lane, double from_ms, double to_ms,
           const std::string &fill, const std::string &tooltip, double height,
           std::string_view extra = {}) {
    const double x = scale_.x(from_ms);
    // Short events would vanish at scale: on an axis of 450 ms one ms is 2.1 pixels, so a pause of
    // 0.01 ms would be 0.02 wide and is drawn 2 wide. A process needs only 0.5, as its label marks
    // it too.
    const double w = std::max(scale_.x(to_ms) - x, kind == "process" ? 0.5 : least_hold_width);
    out_ += "<rect class=\"" + std::string(kind) + "\" data-lane=\"" + xml_text(lanes_.name(lane)) +
            "\" x=\"" + number(x) + "\" y=\"" + number(Lanes::middle(lane) - height / 2) +
            "\" width=\"" + number(w) + "\" height=\"" + number(height) + "\" fill=\"" + fill +
            "\"";
    if (!extra.empty()) {
      out_ += " ";
      out_ += extra;
    }
    out_ += "><title>" + xml_text(tooltip) + "</title></rect>\n";
  }

  // Each step of the case, from the end of the one before to its own end.
  void steps() {
    double from = 0;
    std::size_t index = 0;
    for (const Timeline::Phase &phase : timeline_.phases) {
      // A phase stamped earlier than the one before it gets no length instead of a negative one,
      // and from never moves back.
      const double to = std::max(from, phase.at_ms);
      bar("step", 0, from, to, step_colours[index++ % 2],
          phase.name + ": " + ms_label(from) + " to " + ms_label(to) + " ms", lane_height - 10);
      const double room = scale_.x(to) - scale_.x(from);
      // The name is written inside the bar only if it fits, at about 7 pixels a byte: a name of 10
      // bytes needs more than 70. The tooltip carries the name in either case.
      if (room > 7.0 * static_cast<double>(phase.name.size())) {
        text((scale_.x(from) + scale_.x(to)) / 2, Lanes::middle(0) + 4, phase.name,
             R"(text-anchor="middle" font-size="11")");
      }
      from = to;
    }
  }

  void processes() {
    for (const Timeline::Tool &tool : timeline_.tools) {
      const std::size_t lane = lanes_.of(tool.name);
      const bool ended = tool.end_ms.has_value();
      // Without an end the bar runs to the end of the axis; the dashed outline and the words
      // "never reaped" tell it from a process that really ended there.
      const double end = tool.end_ms.value_or(scale_.end());
      std::string about = tool.name + ", process " + std::to_string(tool.process_id) + ": " +
                          ms_label(tool.start_ms) + " to " +
                          (ended ? ms_label(end) + " ms" : "never reaped");
      std::string label = "process " + std::to_string(tool.process_id);
      if (tool.exit_code) {
        about += ", exit code " + std::to_string(*tool.exit_code);
        label += ", exit " + std::to_string(*tool.exit_code);
      }
      bar("process", lane, tool.start_ms, end, process_colour, about, bar_height,
          ended ? "" : R"(stroke="#31a354" stroke-dasharray="4 2")");
      const double after = scale_.x(end) + 4;
      // Allows 6.5 pixels a character. "process 12345, exit 0" has 21, about 137 pixels, so it
      // goes behind the bar while that starts before x = 963. Otherwise it moves to the bar's
      // start.
      const bool room_after = after + 6.5 * static_cast<double>(label.size()) < width;
      // The bar covers 10 to 24 pixels below the lane's top, so a baseline at 9 keeps the label
      // just above it, even when it begins at the bar's start.
      text(room_after ? after : scale_.x(tool.start_ms), Lanes::top(lane) + 9, label,
           R"(font-size="10" fill="#31a354")");
    }
  }

  void pauses() {
    for (const Timeline::Pause &pause : timeline_.pauses) {
      // Taller than the process bar by 3 pixels on each side and partly transparent, so that the
      // process stays visible underneath.
      bar("pause", lanes_.of(pause.name), pause.start_ms, pause.start_ms + pause.length_ms,
          pause_colour,
          "the nemesis paused " + pause.name + " (process " + std::to_string(pause.process_id) +
              ") at " + ms_label(pause.start_ms) + " ms for " + ms_label(pause.length_ms) + " ms",
          bar_height + 6, R"(fill-opacity="0.7")");
    }
  }

  // A call the gate held: the bar ends where it went on, and is as long as it
  // was held.
  void calls() {
    for (const Timeline::Call &call : timeline_.calls) {
      std::string about = "the gate held " + call.name + "'s " + call.call;
      // The target and the detail are optional: an empty one is left out together with the words
      // or brackets around it.
      if (!call.target.empty()) {
        about += " of " + call.target;
      }
      if (!call.detail.empty()) {
        about += " (" + call.detail + ")";
      }
      about += " for " + ms_label(call.held_ms) + " ms; it went on at " + ms_label(call.at_ms) +
               " ms: " + call.result;
      // at_ms is the end of the hold, so the start is counted back from it: held for 30 ms and
      // released at 100 ms, the bar covers 70 to 100.
      bar("call", lanes_.of(call.name), call.at_ms - call.held_ms, call.at_ms, call_colour, about,
          bar_height + 10, R"(fill-opacity="0.8")");
    }
  }

  // Tokens as diamonds, one per occurrence; other lines as ticks.
  void lines() {
    std::size_t plain = 0;
    std::size_t undrawn = 0;
    for (const Timeline::Line &line : timeline_.lines) {
      const std::size_t lane = lanes_.of(line.name);
      const double x = scale_.x(line.at_ms);
      const double y = Lanes::middle(lane);
      const std::string said =
          line.name + " printed at " + ms_label(line.at_ms) + " ms: " + quoted_line(line.text);
      if (line.token_at.empty()) {
        if (++plain > most_plain_lines) {
          ++undrawn;
          continue;
        }
        out_ += R"(<line class="output" data-lane=")" + xml_text(line.name) + "\" x1=\"" +
                number(x) + "\" y1=\"" + number(y - 9) + "\" x2=\"" + number(x) + "\" y2=\"" +
                number(y + 9) + "\" stroke=\"" + tick_colour + R"(" stroke-width="1"><title>)" +
                xml_text(said) + "</title></line>\n";
        continue;
      }
      for (std::size_t index = 0; index < line.token_at.size(); ++index) {
        // Tokens of one line share one moment, so the offset only tells them apart and is not
        // time: two tokens at x = 400 sit at 400 and 407.
        const double at = x + token_spacing * static_cast<double>(index);
        out_ += R"(<polygon class="token" data-lane=")" + xml_text(line.name) + "\" points=\"" +
                number(at) + "," + number(y - 8) + " " + number(at + 6) + "," + number(y) + " " +
                number(at) + "," + number(y + 8) + " " + number(at - 6) + "," + number(y) +
                "\" fill=\"" + token_colour + R"(" stroke="#7f0000"><title>)" +
                xml_text("the race token at byte " + std::to_string(line.token_at[index]) +
                         " of what " + said) +
                "</title></polygon>\n";
      }
    }
    // Says what was left out, so that a bounded picture is not taken for the whole output.
    if (undrawn > 0) {
      text(plot_left, lanes_top - 6,
           std::to_string(undrawn) + " more lines without the token are not drawn",
           R"(font-size="10" fill="#444444")");
    }
  }

  // Where the case ended: its last step.
  void verdict_line() {
    // Without phases there is no moment to mark, and back() on an empty list would be undefined.
    if (timeline_.phases.empty()) {
      return;
    }
    const double x = scale_.x(timeline_.phases.back().at_ms);
    out_ += R"(<line class="verdict" x1=")" + number(x) + "\" y1=\"" + number(lanes_top - 4) +
            "\" x2=\"" + number(x) + "\" y2=\"" + number(Lanes::top(lanes_.count())) +
            "\" stroke=\"#000000\" stroke-dasharray=\"3 3\"/>\n";
    // Only the label is held back, at x = 1045 or less, so that its centred text stays in the
    // picture; the line itself keeps its true place.
    text(std::min(x, plot_right - 30), lanes_top - 8, "verdict",
         R"(font-size="10" text-anchor="middle")");
  }

  void axis_at(double y) {
    out_ += "<line x1=\"" + number(plot_left) + "\" y1=\"" + number(y) + "\" x2=\"" +
            number(plot_right) + "\" y2=\"" + number(y) + "\" stroke=\"#000000\"/>\n";
    // The end is a whole number of steps, but the division may come out a hair below it; rounding
    // keeps the last tick. An end of 450 and a step of 50 give 9, so ten ticks from 0 to 450.
    const auto ticks = static_cast<long>(std::llround(scale_.end() / scale_.step()));
    for (long tick = 0; tick <= ticks; ++tick) {
      // Multiplied from the tick's number rather than added up, so rounding errors do not pile up
      // across the axis.
      const double ms = static_cast<double>(tick) * scale_.step();
      const double x = scale_.x(ms);
      out_ += R"(<line class="tick" x1=")" + number(x) + "\" y1=\"" + number(lanes_top) +
              "\" x2=\"" + number(x) + "\" y2=\"" + number(y + 5) +
              "\" stroke=\"#bdbdbd\" stroke-width=\"0.5\"/>\n";
      text(x, y + 18, ms_label(ms), R"(text-anchor="middle" font-size="10")");
    }
    text((plot_left + plot_right) / 2, y + 34, "milliseconds from the start of the case",
         R"(text-anchor="middle")");
  }

  void footer(double y) {
    // Only the exact word "passed" is drawn in black; any other verdict, an empty one included, is
    // red.
    const bool passed = timeline_.verdict == "passed";
    text(12, y, "verdict: " + std::string(cut(timeline_.verdict, 400)),
         passed ? R"(font-weight="bold")" : R"(font-weight="bold" fill="#b00000")");
    double x = 12;
    const double row = y + 26;
    // Draws one entry and moves x on for the next. Each call's shape is built from x before the
    // lambda runs, so the entries must stay separate calls in this order. "step of the case" has
    // 16 letters and takes 34 + 105.6, so the second entry starts at 151.6.
    const auto key = [&](const std::string &shape, std::string_view words) {
      out_ += shape;
      text(x + 22, row + 4, words);
      x += 34 + 6.6 * static_cast<double>(words.size());
    };
    key("<rect x=\"" + number(x) + "\" y=\"" + number(row - 6) +
            R"(" width="16" height="12" fill=")" + step_colours[1] + "\"/>",
        "step of the case");
    key("<rect x=\"" + number(x) + "\" y=\"" + number(row - 6) +
            R"(" width="16" height="12" fill=")" + process_colour + "\"/>",
        "tool process, start to reaped");
    key("<rect x=\"" + number(x + 5) + "\" y=\"" + number(row - 8) +
            R"(" width="6" height="16" fill=")" + pause_colour + R"(" fill-opacity="0.7"/>)",
        "paused by the nemesis");
    // The entry appears only when the picture has such bars; being conditional, it shifts the
    // entries after it through x.
    if (!timeline_.calls.empty()) {
      key("<rect x=\"" + number(x + 5) + "\" y=\"" + number(row - 10) +
              R"(" width="6" height="20" fill=")" + call_colour + R"(" fill-opacity="0.8"/>)",
          "call held by the gate");
    }
    key("<polygon points=\"" + number(x + 8) + "," + number(row - 7) + " " + number(x + 14) + "," +
            number(row) + " " + number(x + 8) + "," + number(row + 7) + " " + number(x + 2) + "," +
            number(row) + "\" fill=\"" + token_colour + "\"/>",
        "race token in its output");
    key("<line x1=\"" + number(x + 8) + "\" y1=\"" + number(row - 8) + "\" x2=\"" + number(x + 8) +
            "\" y2=\"" + number(row + 8) + "\" stroke=\"" + tick_colour + "\"/>",
        "other output line");
  }

  const Timeline &timeline_;
  Lanes lanes_;
  Scale scale_;
  std::string title_;
  std::string out_;
};

// The file's name as a relative URL: every byte but the unreserved ones
// percent-encoded, so that a name is never read as a scheme, a query or a
// fragment, and the link reaches the file of exactly that name.
std::string file_url(std::string_view name) {
  constexpr std::string_view hex = "0123456789ABCDEF";
  std::string url;
  for (const char c : name) {
    const auto byte = static_cast<unsigned char>(c);
    // Spelled out as ASCII ranges, so the answer does not depend on the locale as isalnum would.
    const bool unreserved = (byte >= 'a' && byte <= 'z') || (byte >= 'A' && byte <= 'Z') ||
                            (byte >= '0' && byte <= '9') || c == '-' || c == '.' || c == '_' ||
                            c == '~';
    if (unreserved) {
      url += c;
    } else {
      url += '%';
      // Two upper-case digits, high half first: "a b#1.svg" becomes "a%20b%231.svg". A slash is
      // encoded too, so this takes a plain file name and not a path.
      url += hex[byte >> 4U];
      url += hex[byte & 0x0fU];
    }
  }
  return url;
}

// Only the text is escaped; the level goes into the tags as it stands and must be a tag name such
// as "h1".
std::string html_heading(std::string_view level, std::string_view text) {
  return "<" + std::string(level) + ">" + xml_text(text) + "</" + std::string(level) + ">\n";
}

} // namespace

// Makes text fit for SVG and HTML alike, both between tags and inside quoted attributes, since
// both kinds of quotes are escaped. Not to be applied twice: "&amp;" would become "&amp;amp;".
std::string xml_text(std::string_view text) {
  // Decoded first, so that each character below is a whole and valid one: a
  // lead byte that is not followed by its sequence must not take the
  // character behind it along unescaped.
  const std::string valid = decode_utf8_lossy(text);
  std::string safe;
  safe.reserve(valid.size());
  for (std::size_t at = 0; at < valid.size();) {
    const auto byte = static_cast<unsigned char>(valid[at]);
    // The whole sequence is taken at once, so a continuation byte is never looked at as a
    // character of its own. Advancing by the view's size, not the computed length, keeps the loop
    // within the text.
    const std::string_view character = std::string_view(valid).substr(at, sequence_length(byte));
    at += character.size();
    // XML 1.0 has no place for U+FFFE, U+FFFF or control characters other than tab, newline and
    // carriage return, not even as escapes; one of them would make the whole picture unreadable.
    // They become U+FFFD, and so does a carriage return, which a parser would otherwise turn into
    // a newline.
    if (character == "\xef\xbf\xbe" || character == "\xef\xbf\xbf" ||
        (byte < 0x20 && byte != '\t' && byte != '\n') || byte == '\r') {
      safe += "\xef\xbf\xbd";
      continue;
    }
    switch (byte) {
    case '&':
      safe += "&amp;";
      break;
    case '<':
      safe += "&lt;";
      break;
    case '>':
      safe += "&gt;";
      break;
    case '"':
      safe += "&quot;";
      break;
    case '\'':
      // The numeric form is known to HTML and XML alike.
      safe += "&#39;";
      break;
    default:
      safe += character;
    }
  }
  return safe;
}

// The drawing lives only for this expression, so its reference to the timeline cannot outlast the
// caller's object.
std::string timeline_svg(const Timeline &timeline, std::string_view title) {
  return Drawing(timeline, title).svg();
}

// Groups the failures by kind, then writes a list of links and one section per kind. The groups
// hold pointers into the caller's vector, which is not changed here, so they stay valid to the
// end. With no failures the page is still complete, with an empty list.
std::string failures_index_html(const std::vector<KeptFailure> &failures,
                                std::string_view heading) {
  std::map<std::string, std::vector<const KeptFailure *>> by_kind;
  std::vector<std::string> kinds; // in the order first seen, for ties
  for (const KeptFailure &failure : failures) {
    auto &group = by_kind[failure.kind];
    // An empty group was created by the lookup just above, so this is the first failure of its
    // kind; testing after push_back would never record one.
    if (group.empty()) {
      kinds.push_back(failure.kind);
    }
    group.push_back(&failure);
  }
  // Stable, so kinds with equal counts keep the order in which they were first seen: A with 2, B
  // with 5 and C with 2 come out as B, A, C. The map alone would order them by name.
  std::stable_sort(kinds.begin(), kinds.end(), [&by_kind](const auto &a, const auto &b) {
    return by_kind[a].size() > by_kind[b].size();
  });

  std::string html = "<!DOCTYPE html>\n<html lang=\"en\">\n<head>\n<meta charset=\"utf-8\">\n"
                     "<title>" +
                     xml_text(heading) +
                     "</title>\n<style>\n"
                     "body { font-family: sans-serif; margin: 1.5em; }\n"
                     "figure { margin: 1em 0 2em 0; }\n"
                     "img { max-width: 100%; border: 1px solid #ccc; }\n"
                     "h2 { border-top: 2px solid #444; padding-top: .5em; }\n"
                     ".count { color: #b00000; }\n"
                     "</style>\n</head>\n<body>\n";
  html += html_heading("h1", heading);
  const auto counted = [](std::size_t count, const std::string &noun) {
    // Everything but 1 takes the plural: "1 kind", "0 kinds".
    return std::to_string(count) + " " + noun + (count == 1 ? "" : "s");
  };
  html += "<p>" + counted(failures.size(), "failing run") + " kept, of " +
          counted(kinds.size(), "kind") + "; the most frequent kind first.</p>\n<ul>\n";
  for (std::size_t index = 0; index < kinds.size(); ++index) {
    // The anchor is the kind's place in the sorted list, since its text may hold characters unfit
    // for an id. The section loop below must go through kinds in the same order and count from 1
    // as well.
    html += "<li><a href=\"#kind-" + std::to_string(index + 1) + "\">" + xml_text(kinds[index]) +
            "</a>: " + std::to_string(by_kind[kinds[index]].size()) + "</li>\n";
  }
  html += "</ul>\n";
  for (std::size_t index = 0; index < kinds.size(); ++index) {
    const auto &group = by_kind[kinds[index]];
    html += "<h2 id=\"kind-" + std::to_string(index + 1) + R"("><span class="count">)" +
            std::to_string(group.size()) + " &times;</span> " + xml_text(kinds[index]) + "</h2>\n";
    for (const KeptFailure *failure : group) {
      html += "<figure>\n";
      // A run without a timeline has no picture, but keeps its caption and the link to its text.
      if (failure->picture) {
        html += "<a href=\"" + file_url(*failure->picture) + "\"><img src=\"" +
                file_url(*failure->picture) + "\" alt=\"the timeline of run " +
                std::to_string(failure->run) + "\"></a>\n";
      } else {
        html += "<p>No timeline in this run's output: no picture.</p>\n";
      }
      html +=
          "<figcaption>run " + std::to_string(failure->run) + ", " + xml_text(failure->duration);
      if (failure->nemesis_seed) {
        html += ", nemesis seed " + std::to_string(*failure->nemesis_seed);
      }
      // The name is written twice in two encodings: percent-encoded for the link, escaped for
      // reading. Swapping them would break the link or the shown name.
      html += ": <a href=\"" + file_url(failure->text_file) + "\">" + xml_text(failure->text_file) +
              "</a></figcaption>\n</figure>\n";
    }
  }
  html += "</body>\n</html>\n";
  return html;
}

} // namespace race::stress
