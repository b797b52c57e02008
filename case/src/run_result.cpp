// The result file of a race program: its JSON form, written and read.
#include <race/case/run_result.hpp>

#include <nlohmann/json.hpp>

#include <stdexcept>

namespace race {
namespace {

using nlohmann::json;

// Writes a RunResult as one JSON object and reads it back. Both directions rely on the same member
// names and format name, so they have to change together. The reader turns JSON errors into
// std::invalid_argument.
constexpr std::string_view format_name = "race result 1";

// The reference leads into object, which must outlive it.
const json &required_member(const json &object, const char *name) {
  if (!object.contains(name)) {
    throw std::invalid_argument(std::string("no member \"") + name + "\"");
  }
  return object.at(name);
}

} // namespace

std::string run_result_json(const RunResult &result) {
  // An absent seed or timeline is written as null, not left out, because the reader refuses a
  // missing member.
  json object = {{"format", format_name},   {"verdict", result.passed ? "passed" : "failed"},
                 {"kind", result.kind},     {"cases_run", result.cases_run},
                 {"nemesis_seed", nullptr}, {"timeline", nullptr}};
  if (result.nemesis_seed) {
    object["nemesis_seed"] = *result.nemesis_seed;
  }
  if (result.timeline) {
    // Parsed first, so that the timeline is nested as JSON and not as an escaped string.
    object["timeline"] = json::parse(timeline_json(*result.timeline));
  }
  // By default dump throws on invalid UTF-8, which a failure message in kind may hold; here the
  // bad bytes are replaced.
  return object.dump(-1, ' ', false, json::error_handler_t::replace);
}

RunResult run_result_from_json(std::string_view text) {
  try {
    const json object = json::parse(text);
    if (!object.is_object() || required_member(object, "format") != format_name) {
      throw std::invalid_argument("not a race result");
    }
    RunResult result;
    const auto verdict = required_member(object, "verdict").get<std::string>();
    if (verdict != "passed" && verdict != "failed") {
      throw std::invalid_argument("verdict \"" + verdict + "\" is neither passed nor failed");
    }
    result.passed = verdict == "passed";
    result.kind = required_member(object, "kind").get<std::string>();
    result.cases_run = required_member(object, "cases_run").get<std::uint64_t>();
    if (const json &seed = required_member(object, "nemesis_seed"); !seed.is_null()) {
      result.nemesis_seed = seed.get<std::uint64_t>();
    }
    if (const json &timeline = required_member(object, "timeline"); !timeline.is_null()) {
      result.timeline = timeline_from_json(timeline.dump());
    }
    return result;
  } catch (const json::exception &error) {
    throw std::invalid_argument(error.what());
  }
}

} // namespace race
