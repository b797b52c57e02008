// The file lock on Windows: the file open without sharing, so that no other
// process can open it until the handle closes, also when the holder is
// killed.
#include <race/stress/stress_file_lock.hpp>

#include <system_error>

#include <windows.h>

namespace race::stress {
namespace {

HANDLE handle_of(std::intptr_t handle) {
  return reinterpret_cast<HANDLE>(handle); // NOLINT(performance-no-int-to-ptr)
}

} // namespace

std::optional<FileLock> FileLock::try_take(const std::filesystem::path &file) {
  HANDLE handle = ::CreateFileW(file.c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_ALWAYS,
                                FILE_ATTRIBUTE_NORMAL, nullptr);
  if (handle == INVALID_HANDLE_VALUE) {
    const DWORD error = ::GetLastError();
    if (error == ERROR_SHARING_VIOLATION || error == ERROR_LOCK_VIOLATION) {
      return std::nullopt;
    }
    throw std::system_error(static_cast<int>(error), std::system_category(),
                            "cannot open its lock file");
  }
  return FileLock(file, reinterpret_cast<std::intptr_t>(handle));
}

FileLock::~FileLock() {
  if (handle_ != no_handle) {
    ::CloseHandle(handle_of(handle_));
  }
}

void FileLock::remove_and_release() noexcept {
  if (handle_ == no_handle) {
    return;
  }
  // Closed first: an open file cannot be deleted here. Another process that
  // opens it in between holds it, and then the delete fails and its file
  // stays.
  ::CloseHandle(handle_of(std::exchange(handle_, no_handle)));
  ::DeleteFileW(file_.c_str());
}

} // namespace race::stress
