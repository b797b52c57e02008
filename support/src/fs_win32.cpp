// Files, folders and process facts on Windows. Only Win32-specific code
// here; paths and text cross the system boundary as UTF-16.
#include "fs_internal.hpp"
#include "platform_win32.hpp"
#include "unicode_win32.hpp"

#include <race/support/fs.hpp>
#include <race/support/os.hpp>
#include <race/support/system_error.hpp>

#include <windows.h>

#include <bcrypt.h>
#include <shellapi.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <climits>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace race {
namespace {

using detail::throw_last_error;
using detail::UniqueHandle;
using detail::write_all;

// Files are shared for reading, writing and deleting, so that a reader never
// stops a writer from replacing or a consumer from renaming the file.
constexpr DWORD share_all = FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE;

UniqueHandle open_file(const fs::path &path, DWORD access, DWORD disposition) {
  const HANDLE handle = CreateFileW(path.c_str(), access, share_all, nullptr, disposition,
                                    FILE_ATTRIBUTE_NORMAL, nullptr);
  if (handle == INVALID_HANDLE_VALUE) {
    throw_last_error();
  }
  return UniqueHandle(handle);
}

std::wstring random_alphanumerics(std::size_t count) {
  static constexpr wchar_t alphabet[] =
      L"ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
  constexpr unsigned alphabet_size = sizeof(alphabet) / sizeof(alphabet[0]) - 1;
  // Bytes at or above the largest multiple of the alphabet's size are drawn
  // again, so that every character is equally likely.
  constexpr unsigned unbiased_limit = 256 - 256 % alphabet_size;
  std::wstring text;
  while (text.size() < count) {
    std::array<unsigned char, 16> bytes{};
    fill_random(bytes.data(), bytes.size());
    for (const unsigned char byte : bytes) {
      if (byte < unbiased_limit && text.size() < count) {
        text += alphabet[byte % alphabet_size];
      }
    }
  }
  return text;
}

std::wstring temp_folder() {
  std::wstring buffer(MAX_PATH + 1, L'\0');
  const DWORD length = GetTempPathW(static_cast<DWORD>(buffer.size()), buffer.data());
  if (length == 0 || length > buffer.size()) {
    throw_last_error();
  }
  buffer.resize(length);
  return buffer;
}

bool is_dot_or_dot_dot(const wchar_t *name) {
  return name[0] == L'.' && (name[1] == L'\0' || (name[1] == L'.' && name[2] == L'\0'));
}

// A path in the form that lifts the system's limit of MAX_PATH characters:
// "\\?\C:\..." or "\\?\UNC\server\share\...". The path must be absolute and
// use backslashes only.
std::wstring long_form(const std::wstring &path) {
  if (path.rfind(L"\\\\?\\", 0) == 0) {
    return path;
  }
  if (path.rfind(L"\\\\", 0) == 0) {
    return L"\\\\?\\UNC\\" + path.substr(2);
  }
  return L"\\\\?\\" + path;
}

struct DirectoryEntry {
  std::wstring name;
  DWORD attributes;
};

// The entries of a folder, without "." and "..". Throws on failure.
std::vector<DirectoryEntry> list_folder(const std::wstring &folder) {
  std::vector<DirectoryEntry> entries;
  WIN32_FIND_DATAW found{};
  const HANDLE search = FindFirstFileExW(long_form(folder + L"\\*").c_str(), FindExInfoBasic,
                                         &found, FindExSearchNameMatch, nullptr, 0);
  if (search == INVALID_HANDLE_VALUE) {
    throw_last_error();
  }
  do {
    if (!is_dot_or_dot_dot(found.cFileName)) {
      entries.push_back({found.cFileName, found.dwFileAttributes});
    }
  } while (FindNextFileW(search, &found));
  const DWORD error = GetLastError();
  FindClose(search);
  if (error != ERROR_NO_MORE_FILES) {
    throw system_error_from(static_cast<int>(error));
  }
  return entries;
}

bool is_folder(DWORD attributes) { return (attributes & FILE_ATTRIBUTE_DIRECTORY) != 0; }

// A junction or a symbolic link (or a mount point): removed as a link,
// never entered, so that the removal cannot reach outside the tree.
bool is_link(DWORD attributes) { return (attributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0; }

// Removes one file, link or empty folder, clearing the read-only attribute
// first, which DeleteFileW and RemoveDirectoryW refuse to get past. Returns
// the error, or ERROR_SUCCESS.
DWORD remove_entry(const std::wstring &path, DWORD attributes) {
  const std::wstring name = long_form(path);
  if ((attributes & FILE_ATTRIBUTE_READONLY) != 0) {
    SetFileAttributesW(name.c_str(), attributes & ~DWORD{FILE_ATTRIBUTE_READONLY});
  }
  const BOOL removed =
      is_folder(attributes) ? RemoveDirectoryW(name.c_str()) : DeleteFileW(name.c_str());
  return removed ? ERROR_SUCCESS : GetLastError();
}

// Removes a tree one folder at a time. The folders on the way down are kept
// in memory, never on the stack; the path of the current one is kept once,
// grown on the way down and cut on the way up. No handle stays open.
class TreeRemoval {
public:
  TreeRemoval(const fs::path &root, RemovalReport &report)
      : root_(fs::absolute(root).lexically_normal().make_preferred()), report_(report) {}

  void run() {
    std::wstring root = root_.native();
    while (root.size() > 3 && root.back() == L'\\') {
      root.pop_back();
    }
    const DWORD attributes = GetFileAttributesW(long_form(root).c_str());
    if (attributes == INVALID_FILE_ATTRIBUTES) {
      const DWORD error = GetLastError();
      if (error != ERROR_FILE_NOT_FOUND && error != ERROR_PATH_NOT_FOUND) {
        report_.add(root_, describe_system_error(static_cast<int>(error)));
      }
      return;
    }
    if (!is_folder(attributes) || is_link(attributes)) {
      if (const DWORD error = remove_entry(root, attributes); error != ERROR_SUCCESS) {
        report_.add(root_, describe_system_error(static_cast<int>(error)));
      }
      return;
    }
    path_ = root;
    enter(attributes);
    while (!way_down_.empty()) {
      Folder &folder = way_down_.back();
      if (folder.subfolders.empty()) {
        leave_and_remove_current();
        continue;
      }
      const DirectoryEntry subfolder = std::move(folder.subfolders.back());
      folder.subfolders.pop_back();
      path_ += L"\\" + subfolder.name;
      enter(subfolder.attributes);
    }
  }

private:
  struct Folder {
    std::size_t path_length;
    DWORD attributes;
    std::vector<DirectoryEntry> subfolders; // still to empty
    bool left_something = false;
  };

  void leave(const std::wstring &path, DWORD error) {
    report_.add(fs::path(path), describe_system_error(static_cast<int>(error)));
    way_down_.back().left_something = true;
  }

  // Makes path_ the current folder: removes what is not a folder in it and
  // notes its subfolders.
  void enter(DWORD attributes) {
    way_down_.push_back({path_.size(), attributes, {}, false});
    std::vector<DirectoryEntry> entries;
    try {
      entries = list_folder(path_);
    } catch (const std::system_error &error) {
      report_.add(fs::path(path_), std::string("cannot be listed: ") + error.what());
      way_down_.back().left_something = true;
      return;
    }
    for (DirectoryEntry &entry : entries) {
      if (is_folder(entry.attributes) && !is_link(entry.attributes)) {
        way_down_.back().subfolders.push_back(std::move(entry));
        continue;
      }
      const std::wstring path = path_ + L"\\" + entry.name;
      if (const DWORD error = remove_entry(path, entry.attributes);
          error != ERROR_SUCCESS && error != ERROR_FILE_NOT_FOUND) {
        leave(path, error);
      }
    }
  }

  // The current folder has been emptied as far as it goes: removes it and
  // goes up to its parent. A folder that stays only because something in it
  // stayed is already accounted for.
  void leave_and_remove_current() {
    const Folder folder = std::move(way_down_.back());
    way_down_.pop_back();
    const DWORD error = remove_entry(path_, folder.attributes);
    if (error != ERROR_SUCCESS && !(folder.left_something && error == ERROR_DIR_NOT_EMPTY)) {
      report_.add(fs::path(path_), describe_system_error(static_cast<int>(error)));
    }
    if (!way_down_.empty()) {
      way_down_.back().left_something = way_down_.back().left_something || error != ERROR_SUCCESS;
      path_.resize(way_down_.back().path_length);
    }
  }

  fs::path root_;
  std::wstring path_;
  std::vector<Folder> way_down_;
  RemovalReport &report_;
};

bool is_transient_sharing_error(DWORD error) {
  return error == ERROR_SHARING_VIOLATION || error == ERROR_ACCESS_DENIED ||
         error == ERROR_LOCK_VIOLATION;
}

// How long a rename waits out another process that holds a file open
// without sharing it for deletion (a scanner, an indexer, a reader).
constexpr auto sharing_retry_limit = std::chrono::seconds(1);
constexpr auto sharing_retry_pause = std::chrono::milliseconds(10);

// MoveFileExW, retrying transient sharing errors until the limit; returns
// the last error, or ERROR_SUCCESS.
DWORD move_file_retrying(const fs::path &from, const fs::path &to, DWORD flags) {
  const auto deadline = std::chrono::steady_clock::now() + sharing_retry_limit;
  for (;;) {
    if (MoveFileExW(from.c_str(), to.c_str(), flags)) {
      return ERROR_SUCCESS;
    }
    const DWORD error = GetLastError();
    if (!is_transient_sharing_error(error) || std::chrono::steady_clock::now() >= deadline) {
      return error;
    }
    std::this_thread::sleep_for(sharing_retry_pause);
  }
}

bool path_exists(const fs::path &path) {
  return GetFileAttributesW(path.c_str()) != INVALID_FILE_ATTRIBUTES;
}

} // namespace

fs::path path_from_utf8(std::string_view text) { return fs::path(detail::utf16_from_utf8(text)); }

std::string path_to_utf8(const fs::path &path) { return detail::utf8_from_utf16(path.native()); }

fs::path create_private_temp_dir() {
  // The user's temporary folder is private to the user already; a folder
  // made in it inherits that access. (GetTempPathW gives a full path, also
  // where TMP is relative.)
  const std::wstring parent = temp_folder();
  for (;;) {
    const std::wstring candidate = parent + L".tmp" + random_alphanumerics(6);
    if (CreateDirectoryW(candidate.c_str(), nullptr)) {
      return fs::path(candidate);
    }
    if (GetLastError() != ERROR_ALREADY_EXISTS) {
      throw_last_error();
    }
  }
}

namespace detail {

void remove_tree_into(const fs::path &path, RemovalReport &report) {
  TreeRemoval(path, report).run();
}

} // namespace detail

void write_file(const fs::path &path, std::string_view bytes) {
  write_file(path, std::span<const std::string_view>(&bytes, 1));
}

void write_file(const fs::path &path, std::span<const std::string_view> pieces) {
  UniqueHandle file = open_file(path, GENERIC_WRITE, CREATE_ALWAYS);
  for (const std::string_view piece : pieces) {
    write_all(file.get(), piece);
  }
  file.close_checked();
}

void write_file_atomic(const fs::path &path, std::string_view bytes) {
  fs::path temporary = path;
  temporary.replace_filename(L"." + path.filename().native() + L".tmp-" + random_alphanumerics(12));
  try {
    UniqueHandle file = open_file(temporary, GENERIC_WRITE, CREATE_NEW);
    write_all(file.get(), bytes);
    file.close_checked();
    const DWORD error = move_file_retrying(temporary, path, MOVEFILE_REPLACE_EXISTING);
    if (error != ERROR_SUCCESS) {
      throw system_error_from(static_cast<int>(error));
    }
  } catch (...) {
    DeleteFileW(temporary.c_str());
    throw;
  }
}

std::string read_file(const fs::path &path) {
  UniqueHandle file = open_file(path, GENERIC_READ, OPEN_EXISTING);
  return detail::read_to_end(file.get());
}

bool rename_no_replace(const fs::path &from, const fs::path &to) {
  // Without MOVEFILE_REPLACE_EXISTING an existing target is an error.
  const DWORD error = move_file_retrying(from, to, 0);
  if (error == ERROR_SUCCESS) {
    return true;
  }
  // A missing target folder gives the same errors, and is a real failure:
  // with the target folder there, the source was gone, taken by another
  // process (it may be back by now, put back by the one that took it).
  const fs::path folder = to.has_parent_path() ? to.parent_path() : fs::path(".");
  if ((error == ERROR_FILE_NOT_FOUND || error == ERROR_PATH_NOT_FOUND) && path_exists(folder)) {
    return false;
  }
  throw system_error_from(static_cast<int>(error));
}

std::optional<FileLock> FileLock::try_acquire(const fs::path &path) {
  UniqueHandle file = open_file(path, GENERIC_READ | GENERIC_WRITE, OPEN_ALWAYS);
  if (!detail::try_lock_exclusive(file.get())) {
    return std::nullopt;
  }
  return FileLock(std::move(file));
}

} // namespace race
