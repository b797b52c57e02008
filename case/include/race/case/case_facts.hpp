// The race case's facts that the programs around it rely on: its fixed
// waits, the failure a listener too slow for them gives, and the options of
// the observed race program. The stress runner takes them from here.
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

// The observed race program's options, each followed by its value.
inline constexpr std::string_view seed_option = "--nemesis-seed=";
inline constexpr std::string_view schedule_option = "--schedule=";
inline constexpr std::string_view tool_pace_option = "--tool-pace=";

} // namespace race
