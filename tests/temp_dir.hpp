// A folder for one test.
#pragma once

#include <race/support/fs.hpp>

#include <filesystem>

namespace race::testing {

// A new folder, private to the user, in the system's temporary folder; it is
// removed with everything in it when the owner goes, whether the test
// passed or failed.
class TempDir {
public:
  TempDir() : path_(create_private_temp_dir()) {}
  TempDir(const TempDir &) = delete;
  TempDir &operator=(const TempDir &) = delete;
  ~TempDir() { remove_tree(path_); }

  const std::filesystem::path &path() const noexcept { return path_; }

private:
  std::filesystem::path path_;
};

} // namespace race::testing
