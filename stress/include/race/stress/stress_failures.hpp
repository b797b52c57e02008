// The failures folder: one file per failing run, with the command line, how
// the run ended, how long it took and its whole output, written as soon as
// the run has ended, and beside it a picture of the run's timeline when its
// output holds one. Files are named by the time their run ended, so a
// listing sorts by time, and a file is never replaced. At the end, an
// index.html shows them all, grouped by kind.
#pragma once

#include <race/stress/stress_file_lock.hpp>
#include <race/stress/stress_options.hpp>
#include <race/stress/stress_outcome.hpp>
#include <race/stress/stress_picture.hpp>

#include <chrono>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace race::stress {

// The file in a failures folder that its runner holds locked while it runs.
inline constexpr std::string_view failures_lock_name = ".race_stress.lock";

class FailureArchive {
public:
  // Creates the folder (with its parents) unless it exists, and makes sure
  // that a file can be written in it, so that a folder that cannot take the
  // failures shows before the first run. Throws std::runtime_error whose
  // what() names the folder and says why.
  explicit FailureArchive(std::filesystem::path folder, std::uint64_t keep_per_kind = default_keep);
  FailureArchive(const FailureArchive &) = delete;
  FailureArchive &operator=(const FailureArchive &) = delete;
  // Holds the folder's lock file (failures_lock_name) until it ends; a
  // folder that another runner holds is refused with a runtime_error that
  // says so. At the end, removes the lock file, and the folder when it made
  // it and the folder is empty.
  ~FailureArchive();

  // Writes the run's file, and its picture (same name, .svg) when the run's
  // output holds a timeline, and returns the file's path. A reader never
  // sees half a file. Throws std::system_error when the file cannot be
  // written; a picture that cannot be is left out.
  std::filesystem::path keep(const RunRecord &run, const Classification &classification,
                             std::string_view command_line,
                             std::chrono::system_clock::time_point ended);

  // True while fewer failures of the kind are kept than the cap allows.
  bool room_for(const std::string &kind) const;

  // Writes index.html over the failures kept so far (none when there are
  // none). Throws std::system_error when it cannot.
  void write_index(std::string_view heading) const;

  const std::filesystem::path &folder() const noexcept { return folder_; }

private:
  std::filesystem::path folder_;
  std::uint64_t keep_per_kind_;
  bool made_folder_ = false;
  FileLock lock_;
  bool kept_any_ = false;
  std::vector<KeptFailure> kept_;
  std::map<std::string, std::uint64_t> kept_by_kind_;
};

// Creates a file in the folder and removes it again. Throws
// std::system_error when that fails: the folder is missing or is no folder,
// lies on a read-only file system, or may not be written.
void probe_writable(const std::filesystem::path &folder);

// "20261215T103412.123Z-000042.txt": the UTC time, to the millisecond, and
// the run's number.
std::string failure_file_name(std::chrono::system_clock::time_point ended,
                              std::uint64_t run_number);

// What a failing run's file holds, in the order it is written: lines made
// here, and views of the run's kept output, which may be many megabytes and
// is never copied. The views live as long as the run's record.
class FailureText {
public:
  FailureText() = default;
  FailureText(const FailureText &) = delete;
  FailureText &operator=(const FailureText &) = delete;
  // A move hands over the deque's nodes: the owned lines stay where the
  // views point.
  FailureText(FailureText &&) = default;
  FailureText &operator=(FailureText &&) = default;
  ~FailureText() = default;

  void add(std::string line);
  void add_view(std::string_view bytes);

  std::span<const std::string_view> pieces() const noexcept { return pieces_; }

private:
  std::deque<std::string> owned_;
  std::vector<std::string_view> pieces_;
};

FailureText failure_file_text(const RunRecord &run, const Classification &classification,
                              std::string_view command_line);

} // namespace race::stress
