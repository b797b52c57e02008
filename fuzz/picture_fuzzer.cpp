// Arbitrary bytes as every text of a run's picture and of the failures index
// page (lines printed, lane and step names, the plan, the token, the verdict,
// kinds, file names, headings): both documents stay well-formed, valid UTF-8
// with only characters that XML allows; every element and attribute in them
// is one the writer makes, where it makes it, exactly as for plain text of
// the same lengths; the texts read back as shown; each link of the page
// reaches the file of its name.
#include <race/case/timeline.hpp>
#include <race/stress/stress_picture.hpp>
#include <race/support/text.hpp>

#include <fuzzer/FuzzedDataProvider.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace {

using race::Timeline;
using race::stress::failures_index_html;
using race::stress::KeptFailure;
using race::stress::timeline_svg;

void require(bool condition, const char *what) {
  if (!condition) {
    std::fprintf(stderr, "property violated: %s\n", what);
    std::abort();
  }
}

// ---- Characters ----

// The code point that starts valid UTF-8 text, and its length in bytes.
std::pair<char32_t, std::size_t> first_code_point(std::string_view text) {
  // The text must be non-empty and already valid, since neither the lead byte nor the bytes after
  // it are checked here.
  const auto lead = static_cast<unsigned char>(text[0]);
  if (lead < 0x80) {
    return {lead, 1};
  }
  const std::size_t length = lead >= 0xf0 ? 4 : lead >= 0xe0 ? 3 : 2;
  // The shift leaves just the payload bits of the lead byte: 0x1f for two bytes, 0x0f for three,
  // 0x07 for four. For e2 82 ac, 0xe2 gives 2, then 0x82, then 0x20ac.
  char32_t code_point = lead & (0x7fU >> length);
  for (std::size_t index = 1; index < length; ++index) {
    code_point = (code_point << 6U) | (static_cast<unsigned char>(text[index]) & 0x3fU);
  }
  return {code_point, length};
}

// The Char production of XML 1.0.
bool is_xml_char(char32_t code_point) {
  return code_point == 0x9 || code_point == 0xa || code_point == 0xd ||
         (code_point >= 0x20 && code_point <= 0xd7ff) ||
         (code_point >= 0xe000 && code_point <= 0xfffd) ||
         (code_point >= 0x10000 && code_point <= 0x10ffff);
}

// What a text of the run must read as in the documents: the bytes decoded,
// and each character that XML cannot hold, or that a parser would change (a
// carriage return), shown as U+FFFD.
std::string shown(std::string_view text) {
  // Decoding comes first because first_code_point relies on valid input. The loop then only has to
  // judge whole characters.
  const std::string valid = race::decode_utf8_lossy(text);
  std::string out;
  for (std::string_view rest = valid; !rest.empty();) {
    const auto [code_point, length] = first_code_point(rest);
    // The carriage return is excluded separately because is_xml_char accepts it. A zero byte,
    // U+FFFE and a carriage return each come out as one U+FFFD.
    out += is_xml_char(code_point) && code_point != 0xd ? rest.substr(0, length) : "\xef\xbf\xbd";
    rest.remove_prefix(length);
  }
  return out;
}

// In valid UTF-8 (no surrogates), what XML 1.0 does not allow: the control
// characters but tab, line feed and carriage return, U+FFFE and U+FFFF.
bool has_only_xml_chars(std::string_view valid) {
  // Built once, on first use. It has to be a std::string with its own length, because its first
  // character is the zero byte and a C string would end there.
  static const std::string controls = [] {
    std::string all;
    for (char c = 0; c < 0x20; ++c) {
      if (c != '\t' && c != '\n' && c != '\r') {
        all += c;
      }
    }
    return all;
  }();
  // Searching for the three raw bytes cannot match across two characters: in valid UTF-8, 0xef
  // occurs only as a lead byte.
  return valid.find_first_of(controls) == std::string_view::npos &&
         valid.find("\xef\xbf\xbe") == std::string_view::npos &&
         valid.find("\xef\xbf\xbf") == std::string_view::npos;
}

// ---- The markup a writer may make ----

struct Element {
  // Both sets are allow-lists: Checker rejects what is not named here, but does not demand that an
  // allowed attribute or child is present.
  std::set<std::string_view> attributes;
  std::set<std::string_view> children;
  bool holds_text = false;
  bool is_void = false; // HTML's: no content, no end tag
};

// The views refer to string literals, so a grammar can be kept for the whole run without owning
// its text.
struct Grammar {
  std::string_view prolog;
  std::string_view root;
  std::map<std::string_view, Element> elements;
  std::map<std::string_view, std::string_view> entities;
  bool self_closing = false; // XML's "<rect/>"
};

// When the drawing gains an element, an attribute or a new nesting, it has to be added here too,
// or every drawing that uses it fails the check. An element without the text flag may still
// contain spaces and line feeds.
const Grammar &svg_grammar() {
  static const Grammar grammar{
      R"(<?xml version="1.0" encoding="UTF-8"?>)"
      "\n",
      "svg",
      {
          {"svg",
           {{"xmlns", "width", "height", "viewBox", "font-family", "font-size"},
            {"rect", "text", "line", "polygon"}}},
          {"rect",
           {{"class", "data-lane", "x", "y", "width", "height", "fill", "stroke",
             "stroke-dasharray", "fill-opacity"},
            {"title"}}},
          {"line",
           {{"class", "data-lane", "x1", "y1", "x2", "y2", "stroke", "stroke-width",
             "stroke-dasharray"},
            {"title"}}},
          {"polygon", {{"class", "data-lane", "points", "fill", "stroke"}, {"title"}}},
          {"text", {{"x", "y", "font-size", "font-weight", "fill", "text-anchor"}, {}, true}},
          {"title", {{}, {}, true}},
      },
      {{"amp", "&"}, {"lt", "<"}, {"gt", ">"}, {"quot", "\""}, {"#39", "'"}},
      true,
  };
  return grammar;
}

// Void elements such as meta and img are marked by the last flag and are never put on the stack of
// open elements. Because self_closing is off, "/>" is rejected in this document.
const Grammar &html_grammar() {
  static const Grammar grammar{
      "<!DOCTYPE html>\n",
      "html",
      {
          {"html", {{"lang"}, {"head", "body"}}},
          {"head", {{}, {"meta", "title", "style"}}},
          {"meta", {{"charset"}, {}, false, true}},
          {"title", {{}, {}, true}},
          {"style", {{}, {}, true}},
          {"body", {{}, {"h1", "p", "ul", "h2", "figure"}}},
          {"h1", {{}, {}, true}},
          {"p", {{}, {}, true}},
          {"ul", {{}, {"li"}}},
          {"li", {{}, {"a"}, true}},
          {"a", {{"href"}, {"img"}, true}},
          {"img", {{"src", "alt"}, {}, false, true}},
          {"h2", {{"id"}, {"span"}, true}},
          {"span", {{"class"}, {}, true}},
          {"figure", {{}, {"a", "p", "figcaption"}}},
          {"figcaption", {{}, {"a"}, true}},
      },
      {{"amp", "&"}, {"lt", "<"}, {"gt", ">"}, {"quot", "\""}, {"#39", "'"}, {"times", "\xc3\x97"}},
      false,
  };
  return grammar;
}

// ---- A checker of that markup ----

struct Tag {
  std::string name;
  std::vector<std::pair<std::string, std::string>> attributes; // values decoded

  // Returns an empty view both for a missing attribute and for one with an empty value. The view
  // points into this tag, so it must not outlive it.
  std::string_view attribute(std::string_view wanted) const {
    for (const auto &[attribute_name, value] : attributes) {
      if (attribute_name == wanted) {
        return value;
      }
    }
    return {};
  }
};

struct Markup {
  // Attribute values and texts are left out on purpose of the comparison: two documents with
  // different words or coordinates still have equal skeletons if their tags agree.
  std::vector<std::string> skeleton; // each tag's name and attribute names, each end tag
  std::vector<Tag> tags;
  // Each element that may hold text, with its own text (not its
  // children's) decoded.
  std::vector<std::pair<std::string, std::string>> texts;
};

// Reads the document from front to back in one pass, cutting each accepted piece off rest_. The
// stack open_ carries the nesting and the text gathered so far, and markup_ collects what the
// callers compare.
class Checker {
public:
  Checker(const Grammar &grammar, std::string_view document) : grammar_(grammar), rest_(document) {}

  Markup check() {
    // Validity is required before anything else, since the character test after it assumes valid
    // UTF-8.
    require(race::is_valid_utf8(rest_), "the document is valid UTF-8");
    require(has_only_xml_chars(rest_), "the document holds only characters XML allows");
    require(rest_.starts_with(grammar_.prolog), "the document opens with its prolog");
    rest_.remove_prefix(grammar_.prolog.size());
    while (!rest_.empty()) {
      // The end tag must be tested first, as "</" also begins with '<'.
      if (rest_.starts_with("</")) {
        end_tag();
      } else if (rest_.front() == '<') {
        start_tag();
      } else {
        text();
      }
    }
    // A document with nothing after its prolog leaves the loop at once and fails here, as does one
    // that stops inside an element.
    require(seen_root_ && open_.empty(), "the root element is there and closed");
    // The result is moved out and rest_ is used up, so a Checker serves for one call.
    return std::move(markup_);
  }

private:
  std::string name() {
    std::size_t length = 0;
    while (length < rest_.size() &&
           (std::isalnum(static_cast<unsigned char>(rest_[length])) != 0 || rest_[length] == '-')) {
      ++length;
    }
    require(length > 0, "a tag or attribute has a name");
    std::string found(rest_.substr(0, length));
    rest_.remove_prefix(length);
    return found;
  }

  void take(std::string_view expected, const char *what) {
    require(rest_.starts_with(expected), what);
    rest_.remove_prefix(expected.size());
  }

  // Text up to the next '<' or the given end, with its references replaced.
  std::string decoded_until(char end) {
    // '>' is among the stops so that a bare one is noticed and refused below; it has to arrive as
    // a reference.
    const std::array<char, 4> stops{'<', '&', '>', end};
    std::string decoded;
    while (true) {
      // With no stop left, find_first_of gives npos, and the minimum turns that into the rest of
      // the document.
      const std::size_t plain =
          std::min(rest_.find_first_of(std::string_view(stops.data(), stops.size())), rest_.size());
      decoded += rest_.substr(0, plain);
      rest_.remove_prefix(plain);
      // A '<' also ends an attribute value. The caller then looks for the closing quote, does not
      // find it, and fails, so a raw '<' in a value is caught there.
      if (rest_.empty() || rest_.front() == '<' || rest_.front() == end) {
        return decoded;
      }
      require(rest_.front() == '&', "no bare '>' in text");
      const std::size_t close = rest_.find(';');
      require(close != std::string_view::npos, "a reference is closed");
      // The name lies between '&' and ';'. For "&lt;" close is 3 and the two characters from index
      // 1 are "lt".
      const auto entity = grammar_.entities.find(rest_.substr(1, close - 1));
      require(entity != grammar_.entities.end(), "a reference is one the writer makes");
      // The replacement goes straight to the output and is not scanned again, so "&amp;lt;" reads
      // back as the four characters "&lt;", as a parser would read it.
      decoded += entity->second;
      rest_.remove_prefix(close + 1);
    }
  }

  void start_tag() {
    take("<", "a tag starts");
    Tag tag{name(), {}};
    const auto element = grammar_.elements.find(tag.name);
    require(element != grammar_.elements.end(), "every element is one the writer makes");
    // An empty stack means the tag stands at the top level. Only the first such tag may pass, and
    // it must be the grammar's root; a second root fails on seen_root_.
    if (open_.empty()) {
      require(!seen_root_ && tag.name == grammar_.root, "one root element of the writer's");
      seen_root_ = true;
    } else {
      require(grammar_.elements.at(open_.back().first).children.contains(tag.name),
              "every element sits where the writer puts it");
    }
    std::string skeleton = "<" + tag.name;
    std::set<std::string> given;
    // Exactly one space is taken before each attribute. Doubled spaces or a line break inside a
    // tag fail in name() or at the tag's end.
    while (rest_.starts_with(" ")) {
      rest_.remove_prefix(1);
      std::string attribute = name();
      require(element->second.attributes.contains(attribute),
              "every attribute is one the writer gives that element");
      require(given.insert(attribute).second, "no attribute twice in a tag");
      take("=\"", "an attribute's value is quoted");
      std::string value = decoded_until('"');
      take("\"", "an attribute's value ends with its quote");
      // The name is added to the skeleton before the next statement moves it away.
      skeleton += " " + attribute;
      tag.attributes.emplace_back(std::move(attribute), std::move(value));
    }
    const bool closed = grammar_.self_closing && rest_.starts_with("/>");
    take(closed ? "/>" : ">", "a tag ends");
    markup_.skeleton.push_back(skeleton + (closed ? "/>" : ">"));
    // Self-closed and void elements have no end tag, so pushing them would make the next end tag
    // seem to close the wrong element. They also add no entry to texts.
    if (!closed && !element->second.is_void) {
      open_.emplace_back(tag.name, "");
    }
    // Moved last, because the push onto open_ above still needs the name.
    markup_.tags.push_back(std::move(tag));
  }

  void end_tag() {
    take("</", "an end tag starts");
    const std::string closed = name();
    take(">", "an end tag ends");
    require(!open_.empty() && open_.back().first == closed, "each end tag closes the open element");
    // The lookup cannot fail, since the name equals that of an open element, which start_tag found
    // in the grammar.
    if (grammar_.elements.at(closed).holds_text) {
      // Texts are recorded as elements close, so a child's text comes before its parent's. An
      // element that is allowed text but has none is recorded with an empty string.
      markup_.texts.push_back(std::move(open_.back()));
    }
    open_.pop_back();
    markup_.skeleton.push_back("</" + closed + ">");
  }

  void text() {
    const std::string decoded = decoded_until('<');
    // Spaces and line feeds may stand anywhere, so that the writer can indent and break lines
    // between tags.
    const bool blank = decoded.find_first_not_of(" \n") == std::string::npos;
    require(blank || (!open_.empty() && grammar_.elements.at(open_.back().first).holds_text),
            "text stands only where the writer puts text");
    if (!open_.empty()) {
      // Text on both sides of a child is joined: in "see <a>log</a> now" the outer element gets
      // "see " and " now", the inner one "log". Blank text outside the root is dropped.
      open_.back().second += decoded;
    }
  }

  const Grammar &grammar_;
  std::string_view rest_;
  std::vector<std::pair<std::string, std::string>> open_; // each open element, its text so far
  bool seen_root_ = false;
  Markup markup_;
};

// The returned Markup owns copies of all it found, so the document may be a temporary string, as
// it is in the calls below.
Markup checked(const Grammar &grammar, std::string_view document) {
  return Checker(grammar, document).check();
}

// A set is enough for the checks, which ask which texts occur and not how often or in what order.
std::set<std::string> texts_of(const Markup &markup, std::string_view element) {
  std::set<std::string> found;
  for (const auto &[parent, text] : markup.texts) {
    if (parent == element) {
      found.insert(text);
    }
  }
  return found;
}

// ---- Plain stand-ins ----

// Plain text of the same length in bytes: the drawing's layout depends on
// lengths alone, so its markup must come out the same.
std::string plain(const std::string &text) { return std::string(text.size(), 'x'); }

// Plain names of the same lengths, one for each distinct name, so that the
// same marks share a lane and the same failures a kind. "case" is the
// steps' lane, which a name may also hit.
class PlainNames {
public:
  PlainNames() = default;
  // Maps the kept name to itself, so a drawn name that happens to equal it stays equal in the
  // plain pages and keeps sharing its lane.
  explicit PlainNames(const std::string &kept) { plain_.emplace(kept, kept); }

  std::string operator()(const std::string &name) {
    auto [at, added] = plain_.try_emplace(name, plain(name));
    if (added && !name.empty()) {
      // The letter comes from the number of names so far, which keeps names of equal length apart.
      // After "case", the first new four-byte name becomes "cxxx". Up to 26 names get different
      // letters, well above the few that are drawn here.
      at->second[0] = static_cast<char>('a' + plain_.size() % 26);
    }
    return at->second;
  }

private:
  std::map<std::string, std::string> plain_;
};

// ---- What the bytes ask for ----

struct Pages {
  // The title and timeline go into the drawing, the heading and failures into the index page.
  std::string title;
  Timeline timeline;
  std::string heading;
  std::vector<KeptFailure> failures;
};

// A few names, drawn from so that several marks share a lane and several
// failures a kind.
std::vector<std::string> names_from(FuzzedDataProvider &data, std::size_t most) {
  // At least one name is made, so picking an index up to size() - 1 never meets an empty list. The
  // names themselves may be empty or equal.
  std::vector<std::string> names(data.ConsumeIntegralInRange<std::size_t>(1, most));
  for (std::string &name : names) {
    name = data.ConsumeRandomLengthString(40);
  }
  return names;
}

Timeline timeline_from(FuzzedDataProvider &data) {
  const std::vector<std::string> names = names_from(data, 4);
  const auto any_name = [&] {
    return names[data.ConsumeIntegralInRange<std::size_t>(0, names.size() - 1)];
  };
  // Times are finite and within range but drawn independently, so an end may come before its start
  // and events are in no order.
  const auto ms = [&] { return data.ConsumeFloatingPointInRange(0.0, 2000.0); };
  Timeline timeline;
  timeline.plan = data.ConsumeRandomLengthString(500);
  timeline.token = data.ConsumeRandomLengthString(40);
  timeline.verdict = data.ConsumeRandomLengthString(500);
  if (data.ConsumeBool()) {
    timeline.seed = data.ConsumeIntegral<std::uint64_t>();
  }
  // When the input runs out, the provider returns the lowest value of a range and empty strings,
  // so short inputs simply yield small runs.
  for (auto count = data.ConsumeIntegralInRange(0, 5); count > 0; --count) {
    Timeline::Phase &phase = timeline.phases.emplace_back();
    phase.name = data.ConsumeRandomLengthString(40);
    phase.at_ms = ms();
  }
  for (auto count = data.ConsumeIntegralInRange(0, 4); count > 0; --count) {
    Timeline::Tool &tool = timeline.tools.emplace_back();
    tool.name = any_name();
    tool.process_id = data.ConsumeIntegral<std::uint32_t>();
    tool.start_ms = ms();
    if (data.ConsumeBool()) {
      tool.end_ms = ms();
    }
    // Drawn apart from the end time, so all four combinations of end and exit code occur.
    if (data.ConsumeBool()) {
      tool.exit_code = data.ConsumeIntegral<int>();
    }
  }
  for (auto count = data.ConsumeIntegralInRange(0, 3); count > 0; --count) {
    Timeline::Pause &pause = timeline.pauses.emplace_back();
    pause.name = any_name();
    pause.process_id = data.ConsumeIntegral<std::uint32_t>();
    pause.start_ms = ms();
    pause.length_ms = ms();
  }
  for (auto count = data.ConsumeIntegralInRange(0, 8); count > 0; --count) {
    Timeline::Line &line = timeline.lines.emplace_back();
    line.name = any_name();
    line.at_ms = ms();
    line.text = data.ConsumeRandomLengthString(400);
    for (auto tokens = data.ConsumeIntegralInRange(0, 3); tokens > 0; --tokens) {
      // The upper bound is inclusive, so an offset may point just past the last byte. Offsets may
      // also repeat, run backwards or fall inside a multi-byte character.
      line.token_at.push_back(data.ConsumeIntegralInRange<std::size_t>(0, line.text.size()));
    }
  }
  return timeline;
}

std::vector<KeptFailure> failures_from(FuzzedDataProvider &data) {
  const std::vector<std::string> kinds = names_from(data, 3);
  std::vector<KeptFailure> failures;
  for (auto count = data.ConsumeIntegralInRange(0, 5); count > 0; --count) {
    KeptFailure &failure = failures.emplace_back();
    failure.run = data.ConsumeIntegral<std::uint64_t>();
    // Kinds come from a small shared list, so that several failures land under one heading.
    failure.kind = kinds[data.ConsumeIntegralInRange<std::size_t>(0, kinds.size() - 1)];
    failure.text_file = data.ConsumeRandomLengthString(60);
    if (data.ConsumeBool()) {
      failure.picture = data.ConsumeRandomLengthString(60);
    }
    if (data.ConsumeBool()) {
      failure.nemesis_seed = data.ConsumeIntegral<std::uint64_t>();
    }
    failure.duration = data.ConsumeRandomLengthString(20);
  }
  return failures;
}

// The order of these draws decides which input bytes become which field. Changing it gives saved
// inputs a different meaning.
Pages pages_from(FuzzedDataProvider &data) {
  Pages pages;
  pages.title = data.ConsumeRandomLengthString(200);
  pages.timeline = timeline_from(data);
  pages.heading = data.ConsumeRandomLengthString(200);
  pages.failures = failures_from(data);
  return pages;
}

Pages plain_pages(const Pages &pages) {
  // Starting from a copy keeps all numbers, counts and absent values the same. Token offsets stay
  // in range too, because each replaced text keeps its length.
  Pages plain_ones = pages;
  plain_ones.title = plain(pages.title);
  Timeline &timeline = plain_ones.timeline;
  timeline.plan = plain(timeline.plan);
  timeline.token = plain(timeline.token);
  timeline.verdict = plain(timeline.verdict);
  PlainNames lane("case");
  for (Timeline::Phase &phase : timeline.phases) {
    phase.name = plain(phase.name);
  }
  for (Timeline::Tool &tool : timeline.tools) {
    tool.name = lane(tool.name);
  }
  for (Timeline::Pause &pause : timeline.pauses) {
    pause.name = lane(pause.name);
  }
  for (Timeline::Line &line : timeline.lines) {
    line.name = lane(line.name);
    line.text = plain(line.text);
  }
  plain_ones.heading = plain(pages.heading);
  // Starts without a kept name, since no kind of failure is fixed in advance as the steps' lane
  // is.
  PlainNames kind;
  for (KeptFailure &failure : plain_ones.failures) {
    failure.kind = kind(failure.kind);
    failure.text_file = plain(failure.text_file);
    if (failure.picture) {
      failure.picture = plain(*failure.picture);
    }
    failure.duration = plain(failure.duration);
  }
  return plain_ones;
}

// ---- The properties ----

void check_picture(const Pages &pages, const Pages &plain_ones) {
  const Markup markup = checked(svg_grammar(), timeline_svg(pages.timeline, pages.title));
  const Markup plain_markup =
      checked(svg_grammar(), timeline_svg(plain_ones.timeline, plain_ones.title));
  require(markup.skeleton == plain_markup.skeleton,
          "the drawing's markup is the same as for plain text");

  require(texts_of(markup, "text").contains(shown(pages.title)), "the title reads as shown");
  // The steps' lane is expected even in a run with no tools, pauses or lines.
  std::set<std::string> lanes{"case"};
  for (const Timeline::Line &line : pages.timeline.lines) {
    lanes.insert(shown(line.name));
  }
  for (const Timeline::Tool &tool : pages.timeline.tools) {
    lanes.insert(shown(tool.name));
  }
  for (const Timeline::Pause &pause : pages.timeline.pauses) {
    lanes.insert(shown(pause.name));
  }
  std::set<std::string> drawn_lanes;
  for (const Tag &tag : markup.tags) {
    if (tag.attribute("class") == "lane") {
      drawn_lanes.emplace(tag.attribute("data-lane"));
    }
  }
  // Equality works both ways: no lane may be missing and none may be extra. Names that read the
  // same once shown count as one here.
  require(drawn_lanes == lanes, "each lane's name reads as shown");
}

std::optional<unsigned> hex_value(char digit) {
  if (digit >= '0' && digit <= '9') {
    return static_cast<unsigned>(digit - '0');
  }
  // Only upper-case digits are accepted, so an escape such as "%2f" fails in percent_decoded.
  if (digit >= 'A' && digit <= 'F') {
    return static_cast<unsigned>(digit - 'A' + 10);
  }
  return std::nullopt;
}

// A link's target read back: nothing but unreserved bytes and escapes.
std::string percent_decoded(std::string_view url) {
  std::string name;
  for (std::size_t at = 0; at < url.size(); ++at) {
    const auto byte = static_cast<unsigned char>(url[at]);
    if (url[at] != '%') {
      require(std::isalnum(byte) != 0 || url[at] == '-' || url[at] == '.' || url[at] == '_' ||
                  url[at] == '~',
              "a link holds nothing but unreserved bytes and escapes");
      name += url[at];
      continue;
    }
    // Both digits must lie inside the link, so "%4" at its end gives no value and fails below
    // instead of reading past the end.
    const auto high = at + 2 < url.size() ? hex_value(url[at + 1]) : std::nullopt;
    const auto low = at + 2 < url.size() ? hex_value(url[at + 2]) : std::nullopt;
    require(high && low, "an escape in a link has two upper-case hex digits");
    // "%C3" gives 12 * 16 + 3 = 195, one raw byte. The result is a file name in bytes and need not
    // be valid UTF-8.
    name += static_cast<char>(*high * 16 + *low);
    // Skips the two digits; the loop's own step passes the '%'.
    at += 2;
  }
  return name;
}

void check_index(const Pages &pages, const Pages &plain_ones) {
  const Markup markup = checked(html_grammar(), failures_index_html(pages.failures, pages.heading));
  const Markup plain_markup =
      checked(html_grammar(), failures_index_html(plain_ones.failures, plain_ones.heading));
  require(markup.skeleton == plain_markup.skeleton,
          "the page's markup is the same as for plain text");

  require(texts_of(markup, "title") == std::set<std::string>{shown(pages.heading)},
          "the page's title reads as shown");
  std::set<std::string> kinds;
  std::set<std::string> files;
  for (const KeptFailure &failure : pages.failures) {
    // The leading space belongs to the heading's own text, which leaves out the text of a span
    // inside it.
    kinds.insert(" " + shown(failure.kind));
    // File names are kept as raw bytes and not passed through shown(), because escapes in a link
    // can carry any byte and must lead to the exact name.
    files.insert(failure.text_file);
    if (failure.picture) {
      files.insert(*failure.picture);
    }
  }
  require(texts_of(markup, "h2") == kinds, "each kind's heading reads as shown");
  std::set<std::string> linked;
  for (const Tag &tag : markup.tags) {
    for (const auto &[attribute, value] : tag.attributes) {
      // Links within the page are skipped. A file whose name begins with "#kind-" is not lost by
      // this, since '#' must be escaped in a file link.
      if ((attribute == "href" || attribute == "src") && !value.starts_with("#kind-")) {
        linked.insert(percent_decoded(value));
      }
    }
  }
  require(linked == files, "the links reach exactly the kept files");
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size) {
  FuzzedDataProvider provider(data, size);
  const Pages pages = pages_from(provider);
  // Derived from the same pages, so that any difference in markup can only come from the contents
  // of the texts.
  const Pages plain_ones = plain_pages(pages);
  check_picture(pages, plain_ones);
  check_index(pages, plain_ones);
  return 0;
}
