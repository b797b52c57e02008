// The race programs' result channel: the file that the stress runner names
// in RACE_RESULT_FILE, where the program writes what its run came to (see
// race/run_result.hpp). The program makes one ResultChannel at the start of
// main, before it starts any tool command: it takes the variable out of the
// environment, so that no tool command inherits it, and watches the tests as
// they run. The file is written when the channel goes, at the end of main.
#pragma once

#include <race/case/run_result.hpp>

#include <filesystem>
#include <memory>
#include <optional>

namespace race {

// What a case records for the channel, with GoogleTest's RecordProperty: the
// observed program's timeline (its JSON), and the nemesis seed it took.
inline constexpr const char *timeline_property = "race_timeline";
inline constexpr const char *nemesis_seed_property = "race_nemesis_seed";

class ResultChannel {
public:
  ResultChannel();
  ResultChannel(const ResultChannel &) = delete;
  ResultChannel &operator=(const ResultChannel &) = delete;
  // Writes the result file, when the runner named one.
  ~ResultChannel();

private:
  std::optional<std::filesystem::path> file_;
  std::shared_ptr<RunResult> result_; // shared with the listener GoogleTest owns
};

} // namespace race
