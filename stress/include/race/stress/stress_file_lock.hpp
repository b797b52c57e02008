// A lock on a file that one process at a time holds, released when its
// holder ends however it ends, so that no stale lock outlives a killed
// runner.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <utility>

namespace race::stress {

class FileLock {
public:
  // The lock on the file, made when missing; none when another process
  // holds it. Throws std::system_error when the file cannot be opened.
  static std::optional<FileLock> try_take(const std::filesystem::path &file);

  FileLock(FileLock &&other) noexcept
      : file_(std::move(other.file_)), handle_(std::exchange(other.handle_, no_handle)) {}
  FileLock &operator=(FileLock &&) = delete;
  FileLock(const FileLock &) = delete;
  FileLock &operator=(const FileLock &) = delete;
  ~FileLock();

  // Removes the file and lets the lock go, in the order that never lets
  // another process take a lock on a file that is about to go.
  void remove_and_release() noexcept;

private:
  static constexpr std::intptr_t no_handle = -1;

  FileLock(std::filesystem::path file, std::intptr_t handle)
      : file_(std::move(file)), handle_(handle) {}

  std::filesystem::path file_;
  std::intptr_t handle_ = no_handle;
};

} // namespace race::stress
