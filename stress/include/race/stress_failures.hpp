// The failures folder: one file per failing run, with the command line, how
// the run ended, how long it took and its whole output, written as soon as
// the run has ended, and beside it a picture of the run's timeline when its
// output holds one. Files are named by the time their run ended, so a
// listing sorts by time, and a file is never replaced. At the end, an
// index.html shows them all, grouped by kind.
#pragma once

#include <race/stress_outcome.hpp>
#include <race/stress_picture.hpp>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace race::stress {

class FailureArchive {
public:
  // Creates the folder (with its parents) unless it exists, and makes sure
  // that a file can be written in it, so that a folder that cannot take the
  // failures shows before the first run. Throws std::runtime_error whose
  // what() names the folder and says why.
  explicit FailureArchive(std::filesystem::path folder);
  FailureArchive(const FailureArchive &) = delete;
  FailureArchive &operator=(const FailureArchive &) = delete;
  // Removes the folder again when it made it and kept nothing in it.
  ~FailureArchive();

  // Writes the run's file, and its picture (same name, .svg) when the run's
  // output holds a timeline, and returns the file's path. A reader never
  // sees half a file. Throws std::system_error when the file cannot be
  // written; a picture that cannot be is left out.
  std::filesystem::path keep(const RunRecord &run, const Classification &classification,
                             std::string_view command_line,
                             std::chrono::system_clock::time_point ended);

  // Writes index.html over the failures kept so far (none when there are
  // none). Throws std::system_error when it cannot.
  void write_index(std::string_view heading) const;

  const std::filesystem::path &folder() const noexcept { return folder_; }

private:
  std::filesystem::path folder_;
  bool made_folder_ = false;
  bool kept_any_ = false;
  std::vector<KeptFailure> kept_;
};

// Creates a file in the folder and removes it again. Throws
// std::system_error when that fails: the folder is missing or is no folder,
// lies on a read-only file system, or may not be written.
void probe_writable(const std::filesystem::path &folder);

// "20261215T103412.123Z-000042.txt": the UTC time, to the millisecond, and
// the run's number.
std::string failure_file_name(std::chrono::system_clock::time_point ended,
                              std::uint64_t run_number);

// "2026-12-15T10:34:12.123Z".
std::string utc_timestamp(std::chrono::system_clock::time_point time);

// The program and its arguments as one line; an argument that is empty or
// holds a blank, a quote or a control character is shown quoted (a Windows
// path's backslashes alone are not).
std::string command_line_text(const std::string &program, const std::vector<std::string> &args);

// What a failing run's file holds.
std::string failure_file_text(const RunRecord &run, const Classification &classification,
                              std::string_view command_line);

} // namespace race::stress
