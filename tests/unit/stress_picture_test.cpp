// Pictures of failing runs: the SVG drawing of a run's timeline, rendered
// with rsvg-convert, and the failures folder's index page that race_stress
// writes.
#include "child_commands.hpp"
#include "temp_dir.hpp"
#include "test_paths.hpp"

#include <race/case/timeline.hpp>
#include <race/stress/stress_picture.hpp>
#include <race/stress/stress_shard.hpp>
#include <race/support/fs.hpp>
#include <race/support/os.hpp>
#include <race/support/process.hpp>
#include <race/support/text.hpp>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <map>
#include <optional>
#include <regex>
#include <string>
#include <vector>

namespace race::stress {
namespace {

using namespace std::chrono_literals;
using race::testing::piped;
using race::testing::TempDir;

const fs::path rsvg_convert = "/usr/bin/rsvg-convert";

// Renders the drawing to PNG; the renderer refuses a drawing that is not
// well-formed XML. Its error output when it fails, empty when it rendered.
// Windows programs (under Wine) have no renderer: there the drawings are
// checked for their marks alone.
std::string render(const std::string &svg, const fs::path &folder) {
  // The empty string is the same answer as for a drawing that rendered, so the tests go on to
  // check the marks.
  if (platform_is_windows()) {
    return {};
  }
  const fs::path drawing = folder / "drawing.svg";
  const fs::path png = folder / "drawing.png";
  write_file(drawing, svg);
  Command command(path_to_utf8(rsvg_convert));
  command.args = {"--format", "png", "--output", path_to_utf8(png), path_to_utf8(drawing)};
  // The output is piped so that the renderer's own message can be put into the failure text; the
  // limit keeps a stuck renderer from blocking the tests.
  const Output output = run(piped(command), 60s);
  if (output.exit_code != 0) {
    return "rsvg-convert exited with " + std::to_string(output.exit_code) + ": " + output.err;
  }
  const std::string image = read_file(png);
  // An exit code of 0 is not taken as proof: the file must begin with the eight bytes of the PNG
  // signature and have a plausible size.
  if (!image.starts_with("\x89PNG\r\n\x1a\n") || image.size() < 1000) {
    return "rsvg-convert made no picture";
  }
  return {};
}

// What the drawing holds: its lanes top to bottom, and how many marks of a
// class each lane has, each mark lying within its lane's band.
struct Drawn {
  // The lanes keep the order in which they stand in the SVG, which the tests compare as top to
  // bottom. Names are kept as written in the markup, so they are still escaped.
  std::vector<std::string> lanes;
  std::map<std::string, std::map<std::string, int>> marks; // class -> lane -> count
  std::vector<std::string> misplaced;
};

Drawn drawn(const std::string &svg) {
  Drawn result;
  std::map<std::string, double> lane_top;
  // Both expressions depend on the order of the attributes: class, data-lane, then the position. A
  // drawing that writes them in another order would seem to have no lanes or marks.
  const std::regex lane(R"re(<rect class="lane" data-lane="([^"]*)" x="[^"]*" y="([^"]*)")re");
  for (auto it = std::sregex_iterator(svg.begin(), svg.end(), lane); it != std::sregex_iterator();
       ++it) {
    result.lanes.push_back((*it)[1]);
    // The tops of the lanes are collected in a first pass, since each mark found in the second is
    // checked against the top of its lane.
    lane_top[(*it)[1]] = std::stod((*it)[2]);
  }
  // The three alternatives stand for the three shapes. Group 4 is the y of a rect, groups 5 and 6
  // are the y values of a polygon's first two points, and group 7 is the y1 of a line.
  const std::regex mark(
      R"re(<(rect|polygon|line) class="(step|process|pause|call|token|output)" data-lane="([^"]*)" (?:x="[^"]*" y="([^"]*)"|points="[^,]*,([^ ]*) [^,]*,([^ ]*) |x1="[^"]*" y1="([^"]*)"))re");
  for (auto it = std::sregex_iterator(svg.begin(), svg.end(), mark); it != std::sregex_iterator();
       ++it) {
    const std::string kind = (*it)[2];
    const std::string name = (*it)[3];
    ++result.marks[kind][name];
    double y = 0;
    // One alternative matches for each mark, so one of these groups is set; for a polygon the
    // first point is enough.
    for (const std::size_t group : {4U, 5U, 7U}) {
      if ((*it)[group].matched) {
        y = std::stod((*it)[group]);
      }
    }
    // A lane's band is taken to be 34 units high. The lookup with contains comes first so that
    // operator[] does not add an unknown lane to the map with a top of 0.
    if (!lane_top.contains(name) || y < lane_top[name] || y > lane_top[name] + 34) {
      result.misplaced.push_back(kind);
      result.misplaced.back().append(" on ").append(name);
    }
  }
  return result;
}

// A run with the nemesis: the listener paused twice and printing the token
// twice in one line among lines without it, the hook check paused once and
// printing it once; text from the run holds what XML must escape.
Timeline nemesis_run() {
  Timeline timeline;
  // This is 4 * 2^32 + 1, the seed that run_seed gives for base 4 and run 2.
  timeline.seed = 17'179'869'185U;
  timeline.plan = "the listener held <until> stop & \"then\" 'let go'";
  timeline.token = "RACE_TOKEN_body_1_2";
  // Each step carries the time at which it ended, counted from the start of the case: the 500 ms
  // pause runs from 13.9 to 514.2.
  timeline.phases = {{"sandbox", 1.1},   {"listener start", 13.9}, {"500 ms pause", 514.2},
                     {"send", 527.1},    {"hook check", 608.2},    {"stop", 621.4},
                     {"shutdown", 821.7}};
  // A tool has its name, process id, start, end and exit code. The stop command has neither of the
  // last two, as if it was never reaped, and must still be drawn.
  timeline.tools = {{"listener", 30408, 1.9, 821.7, 0},
                    {"send", 30411, 515.9, 527.1, 0},
                    {"hook-check", 30412, 586.8, 608.2, 0},
                    {"stop", 30413, 610.2, std::nullopt, std::nullopt}};
  // A pause has its start and its length in milliseconds. The one of 0.004 ms is far too short to
  // see at scale, yet the drawing must give it a mark.
  timeline.pauses = {{"listener", 30408, 520.0, 30.0},
                     {"listener", 30408, 700.0, 0.004},
                     {"hook-check", 30412, 591.2, 3.4}};
  // The numbers in braces are the byte offsets of the token within the line. The token is 19 bytes
  // long, so its second copy starts at 19; after "pending: " it starts at 9. The other lines bring
  // in markup, characters that XML forbids (0x07 and U+FFFE) and a text of 5000 bytes.
  timeline.lines = {
      {"listener", 20.0, "ready </svg><script>alert(1)</script>", {}},
      {"listener", 530.9, "RACE_TOKEN_body_1_2RACE_TOKEN_body_1_2", {0, 19}},
      {"listener", 540.0, std::string("bell \x07 and \xef\xbf\xbe and ]]> and &amp;"), {}},
      {"listener", 560.0, std::string(5000, 'x'), {}},
      {"hook-check", 608.2, "pending: RACE_TOKEN_body_1_2", {9}},
  };
  timeline.verdict =
      "exactly-once invariant violated: stream_count=2 hook_count=1 (expected total=1) <&>";
  return timeline;
}

class Picture : public ::testing::Test {
protected:
  void SetUp() override {
    if (!platform_is_windows() && !fs::exists(rsvg_convert)) {
      // A fatal failure in SetUp keeps the test's body from running, so a missing renderer gives
      // this one message.
      FAIL() << "rsvg-convert is missing: scripts/setup.sh installs it (librsvg2-bin)";
    }
  }

  TempDir temp_;
};

TEST_F(Picture, DrawsEachLaneAndMarkOfTheRunAndRenders) {
  const std::string svg = timeline_svg(nemesis_run(), "run 7: <kind> & more");
  EXPECT_EQ(render(svg, temp_.path()), "");
  // This is not const because marks is read with operator[], which adds an empty entry for a class
  // that has no marks.
  Drawn picture = drawn(svg);
  EXPECT_EQ(picture.lanes,
            (std::vector<std::string>{"case", "listener", "send", "hook-check", "stop"}));
  EXPECT_EQ(picture.marks["step"], (std::map<std::string, int>{{"case", 7}}));
  EXPECT_EQ(
      picture.marks["process"],
      (std::map<std::string, int>{{"listener", 1}, {"send", 1}, {"hook-check", 1}, {"stop", 1}}));
  EXPECT_EQ(picture.marks["pause"],
            (std::map<std::string, int>{{"listener", 2}, {"hook-check", 1}}));
  EXPECT_EQ(picture.marks["token"],
            (std::map<std::string, int>{{"listener", 2}, {"hook-check", 1}}));
  // Only lines without the token are drawn as output. Of the listener's four lines one holds the
  // token, which leaves three; the hook check's single line holds it, so that lane has no entry.
  EXPECT_EQ(picture.marks["output"], (std::map<std::string, int>{{"listener", 3}}));
  EXPECT_EQ(picture.misplaced, std::vector<std::string>{});

  // Text from the run is shown, escaped; none of it becomes markup.
  EXPECT_NE(svg.find("verdict: exactly-once invariant violated: stream_count=2 hook_count=1 "
                     "(expected total=1) &lt;&amp;&gt;"),
            std::string::npos);
  EXPECT_NE(svg.find("run 7: &lt;kind&gt; &amp; more"), std::string::npos);
  EXPECT_NE(svg.find("held &lt;until&gt; stop &amp; &quot;then&quot; &#39;let go&#39;"),
            std::string::npos);
  EXPECT_EQ(svg.find("<script"), std::string::npos);
  EXPECT_EQ(svg.find('\x07'), std::string::npos);
  // The line of 5000 bytes must be shortened, or long output would swell the drawing.
  EXPECT_LT(svg.size(), 20'000U) << "a long line is quoted whole in its tooltip";
  EXPECT_NE(svg.find("milliseconds from the start of the case"), std::string::npos);
  for (const char *legend : {"step of the case", "tool process, start to reaped",
                             "paused by the nemesis", "race token in its output"}) {
    EXPECT_NE(svg.find(legend), std::string::npos) << legend;
  }
}

// Without the nemesis there are no pauses, and the steps, the processes and
// the token still show.
TEST_F(Picture, WithoutTheNemesisStillDrawsStepsProcessesAndTheToken) {
  Timeline timeline = nemesis_run();
  // Seed, plan and pauses go together: all three are cleared to make the timeline of a run without
  // the nemesis.
  timeline.seed.reset();
  timeline.plan.clear();
  timeline.pauses.clear();
  const std::string svg = timeline_svg(timeline, "run 1");
  EXPECT_EQ(render(svg, temp_.path()), "");
  Drawn picture = drawn(svg);
  EXPECT_EQ(picture.marks["pause"].size(), 0U);
  EXPECT_EQ(picture.marks["step"]["case"], 7);
  EXPECT_EQ(picture.marks["process"].size(), 4U);
  EXPECT_EQ(picture.marks["token"]["listener"], 2);
  // The apostrophe is escaped even in the drawing's own wording, so the search has to use its
  // escaped form.
  EXPECT_NE(svg.find("no nemesis: the case&#39;s own timing"), std::string::npos);
}

// A run under the gate: each call it held is drawn on its command's lane,
// as long as it was held, and says what the call was.
TEST_F(Picture, AGatedRunDrawsEachHeldCallOnItsCommandsLane) {
  Timeline timeline = nemesis_run();
  timeline.schedule = "gate";
  timeline.plan = "priorities stop > listener";
  timeline.pauses.clear();
  // A call has its lane, the time it went on, how long it was held, its name, what it acts on, a
  // detail and how it ended. The second was held for 0 ms and still has to get a mark.
  timeline.calls = {{"listener", 531.0, 2.5, "renameat2", "inbox/M", "to claimed/M", "done"},
                    {"listener", 533.5, 0, "write", "stdout", "", "went on"},
                    {"stop", 700.25, 88.0, "kill", "process 30408", "SIGTERM", "done"}};
  const std::string svg = timeline_svg(timeline, "run 3");
  EXPECT_EQ(render(svg, temp_.path()), "");
  Drawn picture = drawn(svg);
  EXPECT_EQ(picture.marks["call"], (std::map<std::string, int>{{"listener", 2}, {"stop", 1}}));
  EXPECT_EQ(picture.misplaced, std::vector<std::string>{});
  // Numbers are written without trailing zeros: 531.0 is shown as 531 and 88.0 as 88, while 700.25
  // keeps its decimals.
  EXPECT_NE(svg.find("the gate held listener&#39;s renameat2 of inbox/M (to claimed/M) for 2.5 ms; "
                     "it went on at 531 ms: done"),
            std::string::npos);
  EXPECT_NE(svg.find("the gate held stop&#39;s kill of process 30408 (SIGTERM) for 88 ms; it went "
                     "on at 700.25 ms: done"),
            std::string::npos);
  EXPECT_NE(svg.find("gate seed 17179869185: priorities stop &gt; listener"), std::string::npos);
  EXPECT_NE(svg.find("call held by the gate"), std::string::npos);
  EXPECT_EQ(timeline_svg(nemesis_run(), "run 7").find("call held by the gate"), std::string::npos)
      << "the key names only what a run can show";
}

TEST(XmlText, EscapesMarkupAndReplacesWhatXmlCannotHold) {
  EXPECT_EQ(xml_text(R"(<a href="x">'&'</a>)"),
            "&lt;a href=&quot;x&quot;&gt;&#39;&amp;&#39;&lt;/a&gt;");
  using namespace std::string_literals;
  // The s suffix is needed: from a plain C string the text would end at the NUL byte. The tab is
  // kept, while NUL, carriage return and escape are each replaced.
  EXPECT_EQ(xml_text("tab\tnul\x00 cr\r esc\x1b"s),
            "tab\tnul\xef\xbf\xbd cr\xef\xbf\xbd esc\xef\xbf\xbd");
  // The first character is U+FFFF, which is well-formed UTF-8 but not allowed in XML; the two
  // other characters must come through unchanged.
  EXPECT_EQ(xml_text("\xef\xbf\xbf \xc3\xa9 \xe2\x9c\x93"), "\xef\xbf\xbd \xc3\xa9 \xe2\x9c\x93");
}

// An invalid lead byte used to swallow the character after it whole, so a
// quote or an angle bracket behind one passed unescaped: each invalid
// sequence is replaced first, then the text is escaped.
TEST(XmlText, ReplacesInvalidUtf8BeforeEscaping) {
  const std::string replacement = "\xef\xbf\xbd";
  // A sequence that starts well but is cut short gives one replacement, such as e2 80 before the
  // quote. Bytes that cannot form a character at all are replaced one by one: c0 80 gives two, a
  // surrogate three, and f4 90 80 80, which lies above U+10FFFF, four.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"\xc3<img src=x>", replacement + "&lt;img src=x&gt;"},
      {"\xe2\x80\"x", replacement + "&quot;x"},
      {"\xf0\x9f\x98>", replacement + "&gt;"},
      {"a\xff&", "a" + replacement + "&amp;"},
      {"\xc0\x80'", replacement + replacement + "&#39;"},
      {"\xed\xa0\x80", replacement + replacement + replacement}, // a surrogate
      {"\xf4\x90\x80\x80", replacement + replacement + replacement + replacement},
      {"\xef\xbf", replacement},
  };
  for (const auto &[text, safe] : cases) {
    EXPECT_EQ(xml_text(text), safe) << ::testing::PrintToString(text);
  }
}

// What a tool may print: an invalid lead byte before markup.
const std::string injected = "\xc3<img src=x onerror=alert(1)>";
// The stray lead byte becomes U+FFFD, and the angle bracket after it is still there to be escaped.
const std::string injected_shown = "\xef\xbf\xbd&lt;img src=x onerror=alert(1)&gt;";

std::size_t occurrences(const std::string &text, const std::string &needle) {
  std::size_t count = 0;
  // The search goes on one byte after each match, so overlapping matches would be counted too.
  for (auto at = text.find(needle); at != std::string::npos; at = text.find(needle, at + 1)) {
    ++count;
  }
  return count;
}

TEST_F(Picture, TextOfAnyBytesStaysTextInTheDrawing) {
  Timeline timeline = nemesis_run();
  timeline.plan += injected;
  timeline.token = injected;
  timeline.verdict += injected;
  timeline.phases[1].name = injected;
  // The name is what ties pauses and lines to their tool, so the listener's entries are all
  // renamed together; the remaining pause and line belong to the hook check.
  for (auto *name : {&timeline.tools[0].name, &timeline.pauses[0].name, &timeline.pauses[1].name,
                     &timeline.lines[0].name, &timeline.lines[1].name, &timeline.lines[2].name,
                     &timeline.lines[3].name}) {
    *name = injected; // the listener's lane
  }
  timeline.lines[0].text = injected;
  // The quote follows a broken sequence. If it were swallowed or left unescaped, it could close an
  // attribute and let the circle become an element.
  timeline.lines[2].text += "\xe2\x80\"/><circle r=\"9\"/>";
  // Each 0x80 is a continuation byte without a lead, so there is no character boundary near the
  // place where the long text is shortened.
  timeline.lines[3].text = std::string(5000, '\x80'); // cut within what is no character
  const std::string svg = timeline_svg(timeline, "run 7: " + injected);
  EXPECT_EQ(render(svg, temp_.path()), "");
  EXPECT_TRUE(is_valid_utf8(svg));
  EXPECT_EQ(svg.find("<img"), std::string::npos);
  EXPECT_EQ(svg.find("<circle"), std::string::npos);
  EXPECT_NE(svg.find("run 7: " + injected_shown), std::string::npos);
  EXPECT_NE(svg.find("560 ms: \xef\xbf\xbd\xef\xbf\xbd"), std::string::npos);
  // drawn reads the names from the raw markup, so the listener's lane appears in its escaped form.
  EXPECT_EQ(drawn(svg).lanes,
            (std::vector<std::string>{"case", injected_shown, "send", "hook-check", "stop"}));
}

TEST(FailuresIndex, TextOfAnyBytesStaysTextAndEachLinkReachesItsFile) {
  // Both failures have the same kind, so the page must show them under one heading with a count of
  // 2. The second has neither picture nor seed.
  const std::vector<KeptFailure> failures = {
      {1, injected, "run 1#2?.txt", "run 1#2?.svg", 5, "1s" + injected},
      {2, injected, "javascript:alert(1)//\xc3\".txt", std::nullopt, std::nullopt, "2ms"},
  };
  const std::string html = failures_index_html(failures, "failures " + injected);
  EXPECT_TRUE(is_valid_utf8(html));
  // The one image is the first failure's picture; the injected text, which also contains an img
  // tag, must not add another.
  EXPECT_EQ(occurrences(html, "<img"), 1U) << html;
  EXPECT_NE(html.find("<title>failures " + injected_shown + "</title>"), std::string::npos);
  EXPECT_NE(html.find("<span class=\"count\">2 &times;</span> " + injected_shown + "</h2>"),
            std::string::npos)
      << html;
  EXPECT_NE(html.find("1s" + injected_shown + ", nemesis seed 5"), std::string::npos);
  // Unescaped, the # and the ? would end the path in a browser, so the link would miss its file:
  // they become %23 and %3F, and the space %20.
  EXPECT_NE(html.find(R"(<a href="run%201%232%3F.svg"><img src="run%201%232%3F.svg")"),
            std::string::npos)
      << html;
  EXPECT_NE(html.find(R"(<a href="run%201%232%3F.txt">run 1#2?.txt</a>)"), std::string::npos);
  // The colon is encoded as %3A, so the name cannot be read as a scheme. The invalid byte stays
  // exact in the link as %C3, because the link has to match the file's name, while the visible
  // text shows a replacement character.
  EXPECT_NE(html.find(R"(<a href="javascript%3Aalert%281%29%2F%2F%C3%22.txt">)"
                      "javascript:alert(1)//\xef\xbf\xbd&quot;.txt</a>"),
            std::string::npos)
      << html;
}

// Fails with a timeline on runs of an even seed and without one on the
// others, so that a stress run keeps failures of two kinds, three and two.
RACE_CHILD_COMMAND(picture_fail) {
  // The seed must be the last argument; the length of the option's name is cut off and the rest is
  // read as a number.
  const std::uint64_t seed = std::stoull(args.back().substr(std::string("--nemesis-seed=").size()));
  if (seed % 2 == 0) {
    Timeline timeline = nemesis_run();
    // The timeline gets the run's own seed in place of the fixed one that nemesis_run sets.
    timeline.seed = seed;
    std::fputs(("tests/x.cpp:1: Failure\nFailed\ndelivered twice " + injected + "\n" +
                std::string(timeline_marker) + timeline_json(timeline) + "\n")
                   .c_str(),
               stdout);
  } else {
    std::fputs("tests/x.cpp:1: Failure\nFailed\nno timeline <here>\n", stdout);
  }
  return 1;
}

TEST_F(Picture, RaceStressDrawsEachFailureAndIndexesThemByKind) {
  const fs::path failures = temp_.path() / "failures";
  Command command(build::race_stress_exe);
  // Base 0 and five runs give the seeds 0 to 4: 0, 2 and 4 are even and leave a timeline, 1 and 3
  // do not. The program under test is this test executable itself.
  command.args = {"--nemesis",
                  "--seed",
                  "0",
                  "--runs",
                  "5",
                  "--jobs",
                  "2",
                  "--failures",
                  path_to_utf8(failures),
                  path_to_utf8(current_executable_path())};
  // The variable is meant for the runs that race_stress starts: it makes this executable act as
  // picture_fail instead of running its tests.
  command.set_env("RACE_TEST_CHILD", "picture_fail");
  const Output output = run(piped(command), 120s);
  ASSERT_EQ(output.exit_code, 1) << output.out << output.err;

  std::map<std::string, std::string> texts; // stem -> text file's name
  std::vector<std::string> pictures;
  for (const auto &entry : fs::directory_iterator(failures)) {
    const std::string name = path_to_utf8(entry.path().filename());
    if (entry.path().extension() == ".txt") {
      // A run's text file and picture share their stem, so the stem serves to pair them; the index
      // page has another extension and is passed over.
      texts[path_to_utf8(entry.path().stem())] = name;
    } else if (entry.path().extension() == ".svg") {
      pictures.push_back(path_to_utf8(entry.path().stem()));
      EXPECT_EQ(render(read_file(entry.path()), temp_.path()), "") << name;
    }
  }
  ASSERT_EQ(texts.size(), 5U);
  ASSERT_EQ(pictures.size(), 3U) << "one picture for each run with a timeline";
  for (const std::string &stem : pictures) {
    EXPECT_EQ(texts.count(stem), 1U) << stem << ".svg has no text file beside it";
    EXPECT_NE(read_file(failures / path_from_utf8(texts[stem])).find("delivered twice"),
              std::string::npos);
  }

  const std::string index = read_file(failures / "index.html");
  const auto twice = index.find(R"(<h2 id="kind-1"><span class="count">3 &times;</span> )"
                                "delivered twice " +
                                injected_shown + "</h2>");
  const auto none = index.find(
      R"(<h2 id="kind-2"><span class="count">2 &times;</span> no timeline &lt;here&gt;</h2>)");
  ASSERT_NE(twice, std::string::npos) << index;
  ASSERT_NE(none, std::string::npos) << index;
  for (const auto &[stem, text] : texts) {
    EXPECT_NE(index.find("<a href=\"" + text + "\">"), std::string::npos) << text;
  }
  for (const std::string &stem : pictures) {
    const auto at = index.find("<img src=\"" + stem + ".svg\"");
    // The positions place each picture between the two headings. A picture that is not found gives
    // npos, the largest value, and so fails the second comparison.
    EXPECT_TRUE(at > twice && at < none) << stem << " is not under its kind";
  }
  EXPECT_EQ(occurrences(index, "<img"), pictures.size()) << index;
  EXPECT_EQ(index.find("http"), std::string::npos) << "the page reaches outside its folder";
  EXPECT_EQ(index.find("<script"), std::string::npos);
}

// A real run, against the fake tool that delivers to both: the picture
// beside its text file draws what the timeline in that file says.
TEST_F(Picture, APictureOfARealRunDrawsItsTimeline) {
  const fs::path failures = temp_.path() / "failures";
  Command command(build::race_stress_exe);
  command.args = {"--nemesis",
                  "--runs",
                  "1",
                  "--failures",
                  path_to_utf8(failures),
                  build::observed_with_fake_exe};
  const std::string sandboxes = path_to_utf8(temp_.path());
  // Which variable names the temporary folder depends on the platform, so all three are set; the
  // sandboxes then go into this test's own folder.
  command.set_env("TMPDIR", sandboxes).set_env("TMP", sandboxes).set_env("TEMP", sandboxes);
  command.set_env("FAKE_VESK_SCENARIO", "both");
  const Output output = run(piped(command), 120s);
  ASSERT_EQ(output.exit_code, 1) << output.out << output.err;

  std::optional<Timeline> timeline;
  std::string svg;
  for (const auto &entry : fs::directory_iterator(failures)) {
    if (entry.path().extension() == ".txt") {
      timeline = find_timeline(read_file(entry.path()));
      // replace_extension changes the path it is called on, so it works on a copy of the entry's
      // path.
      auto picture = entry.path();
      svg = read_file(picture.replace_extension(".svg"));
    }
  }
  ASSERT_TRUE(timeline) << "the kept run holds no timeline";
  EXPECT_EQ(render(svg, temp_.path()), "");
  std::map<std::string, int> tokens;
  std::map<std::string, int> pauses;
  for (const Timeline::Line &line : timeline->lines) {
    // A line without the token adds 0 and so still creates an entry for its name.
    tokens[line.name] += static_cast<int>(line.token_at.size());
  }
  // The drawing has no entry for a lane without marks, so names with a count of 0 must go before
  // the two maps are compared.
  std::erase_if(tokens, [](const auto &entry) { return entry.second == 0; });
  for (const Timeline::Pause &pause : timeline->pauses) {
    ++pauses[pause.name];
  }
  Drawn picture = drawn(svg);
  EXPECT_EQ(picture.marks["token"], tokens);
  // The seed is drawn anew each time, so the other counts are taken from the timeline. This one is
  // fixed: it makes sure that both deliveries were recorded and that the comparison above was not
  // between two empty maps.
  EXPECT_EQ(tokens, (std::map<std::string, int>{{"hook-check", 1}, {"listener", 1}}));
  EXPECT_EQ(picture.marks["pause"], pauses);
  EXPECT_EQ(picture.marks["step"]["case"], static_cast<int>(timeline->phases.size()));
  EXPECT_EQ(picture.marks["process"].size(), 4U);
  EXPECT_EQ(picture.misplaced, std::vector<std::string>{});
}

} // namespace
} // namespace race::stress
