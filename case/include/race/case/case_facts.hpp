// The race case's facts that the programs around it rely on: its fixed
// waits, the failure a listener too slow for them gives, the names it makes
// for each run, and the options of the observed race program. The stress
// runner takes them from here.
#pragma once

#include <chrono>
#include <string_view>

namespace race {

// The case's fixed waits: for the listener to write its info.json, then
// before the hook check.
inline constexpr std::chrono::milliseconds listener_start_pause{500};
inline constexpr std::chrono::milliseconds hook_check_pause{50};

// How the failure of a listener that had not written its info.json when the
// case came to read it begins.
inline constexpr std::string_view info_json_missing = "info.json missing";

// The prefixes of the names the case makes with unique_run_name, which
// follows each with "_<process id>_<clock reading>": the run under which the
// tool keeps its state, and the race message's body, which the race token
// carries after a prefix of its own. A failure that quotes one of them quotes
// another in the next run.
inline constexpr std::string_view run_name_prefix = "stream_hook_race";
inline constexpr std::string_view race_body_prefix = "body";
inline constexpr std::string_view race_token_prefix = "RACE_TOKEN_";

// The observed race program's options, each followed by its value.
inline constexpr std::string_view seed_option = "--nemesis-seed=";
inline constexpr std::string_view schedule_option = "--schedule=";
inline constexpr std::string_view tool_pace_option = "--tool-pace=";

} // namespace race
