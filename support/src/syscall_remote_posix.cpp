// Linux-specific code only: another process's memory through
// process_vm_readv, and its threads, descriptors and parent through /proc.
#include "syscall_remote_posix.hpp"

#include <array>
#include <climits>
#include <cstring>
#include <fstream>
#include <sstream>
#include <sys/uio.h>

namespace race::detail {

namespace fs = std::filesystem;

namespace {

constexpr std::size_t page_size = 4096;

// A field of /proc/PID/status ("Tgid:").
std::optional<pid_t> status_field(pid_t process, const std::string &name) {
  std::ifstream status(proc_path(process) + "/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.starts_with(name)) {
      std::istringstream value(line.substr(name.size()));
      pid_t number = 0;
      if (value >> number) {
        return number;
      }
    }
  }
  return std::nullopt;
}

} // namespace

bool read_remote(pid_t thread, std::uint64_t address, void *into, std::size_t size) {
  iovec local{into, size};
  // An address in another process.
  // NOLINTNEXTLINE(cppcoreguidelines-pro-type-reinterpret-cast,performance-no-int-to-ptr)
  iovec remote{reinterpret_cast<void *>(address), size};
  return ::process_vm_readv(thread, &local, 1, &remote, 1, 0) == static_cast<ssize_t>(size);
}

// A NUL-terminated string of the caller's, read a page at a time so that
// its end may lie just before an unmapped page.
std::optional<std::string> read_remote_string(pid_t thread, std::uint64_t address) {
  std::string text;
  while (text.size() < PATH_MAX) {
    std::array<char, page_size> chunk{};
    const std::size_t size = page_size - (address % page_size);
    if (!read_remote(thread, address, chunk.data(), size)) {
      return std::nullopt;
    }
    const auto *end = static_cast<const char *>(std::memchr(chunk.data(), '\0', size));
    if (end != nullptr) {
      return text.append(chunk.data(), static_cast<std::size_t>(end - chunk.data()));
    }
    text.append(chunk.data(), size);
    address += size;
  }
  return std::nullopt;
}

std::optional<fs::path> link_target(const fs::path &link) {
  std::error_code error;
  fs::path target = fs::read_symlink(link, error);
  if (error) {
    return std::nullopt;
  }
  return target;
}

std::string proc_path(pid_t thread) { return "/proc/" + std::to_string(thread); }

std::optional<pid_t> process_of_thread(pid_t thread) { return status_field(thread, "Tgid:"); }

std::optional<pid_t> parent_of(pid_t process) { return status_field(process, "PPid:"); }

} // namespace race::detail
