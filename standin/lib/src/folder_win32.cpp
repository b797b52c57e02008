// Private state folders on Windows. Only Win32-specific code here; see
// folder.hpp.
#include "folder_internal.hpp"
#include "platform_win32.hpp"
#include "unicode_win32.hpp"

#include <race/standin/folder.hpp>
#include <race/support/system_error.hpp>

#include <windows.h>

#include <aclapi.h>
#include <sddl.h>

#include <algorithm>
#include <array>
#include <memory>
#include <utility>

namespace race {
namespace {

using detail::throw_error;
using detail::throw_last_error;
using detail::UniqueHandle;
using detail::write_all;

// Files are shared for reading, writing and deleting, so that one process
// holding a file never stops another from reading, renaming or removing it.
constexpr DWORD share_all = FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE;
// A folder's own handle does not share deletion: while it is open, nobody
// can rename, remove or replace the folder, so its path keeps naming it.
constexpr DWORD share_all_but_deletion = FILE_SHARE_READ | FILE_SHARE_WRITE;

bool is_missing(DWORD error) noexcept {
  return error == ERROR_FILE_NOT_FOUND || error == ERROR_PATH_NOT_FOUND;
}

EntryKind kind_from_attributes(DWORD attributes) noexcept {
  if ((attributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0) {
    return EntryKind::link;
  }
  if ((attributes & FILE_ATTRIBUTE_DIRECTORY) != 0) {
    return EntryKind::folder;
  }
  return (attributes & FILE_ATTRIBUTE_DEVICE) != 0 ? EntryKind::other : EntryKind::file;
}

// What the path is, without following a reparse point.
std::optional<EntryKind> kind_at(const fs::path &path) {
  WIN32_FILE_ATTRIBUTE_DATA data{};
  if (!GetFileAttributesExW(path.c_str(), GetFileExInfoStandard, &data)) {
    const DWORD error = GetLastError();
    if (is_missing(error)) {
      return std::nullopt;
    }
    throw_error(error);
  }
  return kind_from_attributes(data.dwFileAttributes);
}

EntryKind kind_of_handle(HANDLE handle) {
  BY_HANDLE_FILE_INFORMATION information{};
  if (!GetFileInformationByHandle(handle, &information)) {
    throw_last_error();
  }
  const EntryKind kind = kind_from_attributes(information.dwFileAttributes);
  if (kind == EntryKind::file && GetFileType(handle) != FILE_TYPE_DISK) {
    return EntryKind::other;
  }
  return kind;
}

[[noreturn]] void throw_wrong_kind(std::string_view name, EntryKind found, EntryKind wanted) {
  throw WrongEntryKind("'" + std::string(name) + "' is " + describe(found) + ", not " +
                       describe(wanted));
}

// After an open failed with error: the error to throw, telling a wrong kind
// of entry from the system's errors.
[[noreturn]] void throw_open_failure(const fs::path &path, std::string_view name, DWORD error,
                                     EntryKind wanted) {
  const auto found = kind_at(path);
  if (found && *found != wanted) {
    throw_wrong_kind(name, *found, wanted);
  }
  throw_error(error);
}

// Opens a file or folder itself, never what a reparse point leads to.
UniqueHandle open_entry(const fs::path &path, DWORD access, DWORD share, DWORD disposition,
                        DWORD flags = 0) {
  return UniqueHandle(CreateFileW(path.c_str(), access, share, nullptr, disposition,
                                  flags | FILE_FLAG_OPEN_REPARSE_POINT | FILE_ATTRIBUTE_NORMAL,
                                  nullptr));
}

UniqueHandle open_folder_handle(const fs::path &path) {
  return open_entry(
      path, FILE_LIST_DIRECTORY | FILE_TRAVERSE | FILE_READ_ATTRIBUTES | READ_CONTROL | SYNCHRONIZE,
      share_all_but_deletion, OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS);
}

UniqueHandle create_new_file(const fs::path &path) {
  UniqueHandle file = open_entry(path, GENERIC_READ | GENERIC_WRITE, share_all, CREATE_NEW);
  if (!file) {
    throw_last_error();
  }
  return file;
}

// A security identifier from the process's token (its user, or the owner
// that it gives new objects).
std::vector<unsigned char> token_sid(HANDLE token, TOKEN_INFORMATION_CLASS which) {
  DWORD size = 0;
  GetTokenInformation(token, which, nullptr, 0, &size);
  std::vector<unsigned char> buffer(size);
  if (size == 0 || !GetTokenInformation(token, which, buffer.data(), size, &size)) {
    throw_last_error();
  }
  const PSID sid = which == TokenUser ? reinterpret_cast<TOKEN_USER *>(buffer.data())->User.Sid
                                      : reinterpret_cast<TOKEN_OWNER *>(buffer.data())->Owner;
  const auto *bytes = static_cast<const unsigned char *>(sid);
  return {bytes, bytes + GetLengthSid(sid)};
}

std::string sid_text(PSID sid) {
  wchar_t *text = nullptr;
  if (!ConvertSidToStringSidW(sid, &text)) {
    return "unknown";
  }
  std::string narrow = detail::utf8_from_utf16(text);
  LocalFree(text);
  return narrow;
}

// Refuses a folder that belongs to anyone but the user (or the owner that
// the user's token gives new objects: the Administrators group, for an
// elevated process).
void check_owner(HANDLE folder, const fs::path &path) {
  PSID owner = nullptr;
  PSECURITY_DESCRIPTOR descriptor = nullptr;
  const DWORD error = GetSecurityInfo(folder, SE_FILE_OBJECT, OWNER_SECURITY_INFORMATION, &owner,
                                      nullptr, nullptr, nullptr, &descriptor);
  if (error != ERROR_SUCCESS) {
    throw_error(error);
  }
  const std::unique_ptr<void, HLOCAL (*)(HLOCAL)> held(descriptor, LocalFree);
  HANDLE token_handle = nullptr;
  if (!OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, &token_handle)) {
    throw_last_error();
  }
  const UniqueHandle token(token_handle);
  for (const TOKEN_INFORMATION_CLASS which : {TokenUser, TokenOwner}) {
    std::vector<unsigned char> sid = token_sid(token.get(), which);
    if (EqualSid(owner, sid.data())) {
      return;
    }
  }
  throw UnsafeFolder("unsafe state folder '" + path_to_utf8(path) +
                     "': it belongs to another user (" + sid_text(owner) + ")");
}

} // namespace

std::optional<Folder> Folder::open_private(const fs::path &given, bool create) {
  const fs::path path = detail::without_trailing_separator(given);
  if (create) {
    if (path.has_parent_path()) {
      fs::create_directories(path.parent_path());
    }
    if (!CreateDirectoryW(path.c_str(), nullptr) && GetLastError() != ERROR_ALREADY_EXISTS) {
      throw_last_error();
    }
  }
  UniqueHandle folder = open_folder_handle(path);
  if (!folder) {
    const DWORD error = GetLastError();
    if (is_missing(error) && !create) {
      return std::nullopt;
    }
    throw_error(error);
  }
  const EntryKind kind = kind_of_handle(folder.get());
  if (kind == EntryKind::link) {
    throw UnsafeFolder("unsafe state folder '" + path_to_utf8(path) +
                       "': it is a symbolic link or junction");
  }
  if (kind != EntryKind::folder) {
    throw_error(ERROR_DIRECTORY);
  }
  check_owner(folder.get(), path);
  return Folder(path, std::move(folder));
}

std::optional<Folder> Folder::open_folder(std::string_view name) const {
  detail::check_entry_name(name);
  fs::path path = path_ / path_from_utf8(name);
  UniqueHandle folder = open_folder_handle(path);
  if (!folder) {
    const DWORD error = GetLastError();
    if (is_missing(error)) {
      return std::nullopt;
    }
    throw_open_failure(path, name, error, EntryKind::folder);
  }
  const EntryKind kind = kind_of_handle(folder.get());
  if (kind != EntryKind::folder) {
    throw_wrong_kind(name, kind, EntryKind::folder);
  }
  return Folder(std::move(path), std::move(folder));
}

Folder Folder::open_or_create_folder(std::string_view name) const {
  detail::check_entry_name(name);
  const fs::path path = path_ / path_from_utf8(name);
  if (!CreateDirectoryW(path.c_str(), nullptr) && GetLastError() != ERROR_ALREADY_EXISTS) {
    throw_last_error();
  }
  std::optional<Folder> folder = open_folder(name);
  if (!folder) {
    throw_error(ERROR_FILE_NOT_FOUND); // removed at once by someone else
  }
  return std::move(*folder);
}

std::vector<FolderEntry> Folder::entries() const {
  std::vector<FolderEntry> entries;
  WIN32_FIND_DATAW found{};
  const HANDLE search = FindFirstFileExW((path_ / L"*").c_str(), FindExInfoBasic, &found,
                                         FindExSearchNameMatch, nullptr, 0);
  if (search == INVALID_HANDLE_VALUE) {
    throw_last_error();
  }
  const std::unique_ptr<void, BOOL (*)(HANDLE)> closing(search, FindClose);
  do {
    const std::wstring_view name = found.cFileName;
    if (name != L"." && name != L"..") {
      entries.push_back(
          {detail::utf8_from_utf16(name), kind_from_attributes(found.dwFileAttributes)});
    }
  } while (FindNextFileW(search, &found));
  if (GetLastError() != ERROR_NO_MORE_FILES) {
    throw_last_error();
  }
  return entries;
}

std::optional<EntryKind> Folder::kind_of(std::string_view name) const {
  detail::check_entry_name(name);
  return kind_at(path_ / path_from_utf8(name));
}

std::optional<std::string> Folder::read_file(std::string_view name) const {
  detail::check_entry_name(name);
  const fs::path path = path_ / path_from_utf8(name);
  const UniqueHandle file = open_entry(path, GENERIC_READ, share_all, OPEN_EXISTING);
  if (!file) {
    const DWORD error = GetLastError();
    if (is_missing(error)) {
      return std::nullopt;
    }
    throw_open_failure(path, name, error, EntryKind::file);
  }
  const EntryKind kind = kind_of_handle(file.get());
  if (kind != EntryKind::file) {
    throw_wrong_kind(name, kind, EntryKind::file);
  }
  return detail::read_to_end(file.get());
}

void Folder::write_new_file(std::string_view name, std::string_view bytes) const {
  detail::check_entry_name(name);
  UniqueHandle file = create_new_file(path_ / path_from_utf8(name));
  write_all(file.get(), bytes);
  file.close_checked();
}

void Folder::write_new_file_durably(std::string_view name, std::string_view bytes) const {
  detail::check_entry_name(name);
  UniqueHandle file = create_new_file(path_ / path_from_utf8(name));
  write_all(file.get(), bytes);
  if (!FlushFileBuffers(file.get())) {
    throw_last_error();
  }
  file.close_checked();
}

void Folder::write_file_atomic(std::string_view name, std::string_view bytes) const {
  detail::check_entry_name(name);
  race::write_file_atomic(path_ / path_from_utf8(name), bytes);
}

void Folder::touch(std::string_view name) const {
  detail::check_entry_name(name);
  const fs::path path = path_ / path_from_utf8(name);
  const UniqueHandle file = open_entry(path, GENERIC_WRITE, share_all, OPEN_ALWAYS);
  if (!file) {
    throw_open_failure(path, name, GetLastError(), EntryKind::file);
  }
  const EntryKind kind = kind_of_handle(file.get());
  if (kind != EntryKind::file) {
    throw_wrong_kind(name, kind, EntryKind::file);
  }
}

bool Folder::remove_file(std::string_view name) const noexcept {
  try {
    return DeleteFileW((path_ / path_from_utf8(name)).c_str()) != FALSE;
  } catch (...) {
    return false;
  }
}

bool Folder::move(std::string_view name, const Folder &to, std::string_view to_name) const {
  detail::check_entry_name(name);
  detail::check_entry_name(to_name);
  // The folders are held open, so a missing source is the only way for the
  // move to find nothing, and rename_no_replace says so with false.
  return rename_no_replace(path_ / path_from_utf8(name), to.path_ / path_from_utf8(to_name));
}

HeldLock Folder::create_locked(std::string_view name, std::string_view bytes) const {
  detail::check_entry_name(name);
  UniqueHandle file = create_new_file(path_ / path_from_utf8(name));
  write_all(file.get(), bytes);
  if (!detail::try_lock_exclusive(file.get())) {
    throw_error(ERROR_LOCK_VIOLATION);
  }
  return HeldLock(std::move(file));
}

bool Folder::remove_if_unlocked(std::string_view name) const {
  detail::check_entry_name(name);
  const fs::path path = path_ / path_from_utf8(name);
  const UniqueHandle file = open_entry(path, GENERIC_READ, share_all, OPEN_EXISTING);
  if (!file) {
    const DWORD error = GetLastError();
    // A file that its holder removed on the way out stays until the holder's
    // handle is closed, and cannot be opened meanwhile.
    if (is_missing(error) || error == ERROR_ACCESS_DENIED) {
      return true;
    }
    throw_open_failure(path, name, error, EntryKind::file);
  }
  if (!detail::try_lock_exclusive(file.get())) {
    return false;
  }
  // Nobody holds it, and nobody takes it again: a lock is only ever taken
  // on a new file.
  DeleteFileW(path.c_str());
  return true;
}

namespace {

// The name of a doorbell's event: the folder's identity (its volume and file
// index, which stay while the folder exists) and the doorbell's name. In the
// session's own namespace, with the default security of the user's objects.
std::wstring event_name(HANDLE folder_handle, std::string_view name) {
  BY_HANDLE_FILE_INFORMATION information{};
  if (!GetFileInformationByHandle(folder_handle, &information)) {
    throw_last_error();
  }
  wchar_t identity[40];
  swprintf(identity, sizeof identity / sizeof identity[0], L"%08lx-%08lx%08lx-",
           information.dwVolumeSerialNumber, information.nFileIndexHigh, information.nFileIndexLow);
  return L"Local\\race-doorbell-" + std::wstring(identity) + path_from_utf8(name).native();
}

} // namespace

Doorbell::Doorbell(const Folder &folder, std::string_view name) : folder_(folder), name_(name) {
  detail::check_entry_name(name);
  const std::wstring event = event_name(folder.handle_.get(), name);
  // Auto-reset: a wait takes the ring.
  UniqueHandle bell(CreateEventW(nullptr, FALSE, FALSE, event.c_str()));
  if (bell.get() == nullptr) {
    throw_last_error();
  }
  if (GetLastError() == ERROR_ALREADY_EXISTS) {
    throw_error(ERROR_ALREADY_EXISTS); // someone else's: never shared
  }
  handle_ = std::move(bell);
}

Doorbell::~Doorbell() = default;

bool Doorbell::wait(std::chrono::milliseconds limit) {
  const auto milliseconds =
      static_cast<DWORD>(std::clamp<long long>(limit.count(), 0, INFINITE - 1));
  const DWORD result = WaitForSingleObject(handle_.get(), milliseconds);
  if (result == WAIT_OBJECT_0) {
    return true;
  }
  if (result == WAIT_TIMEOUT) {
    return false;
  }
  throw_last_error();
}

bool Doorbell::ring(const Folder &folder, std::string_view name) noexcept {
  try {
    detail::check_entry_name(name);
    const std::wstring event = event_name(folder.handle_.get(), name);
    const UniqueHandle bell(OpenEventW(EVENT_MODIFY_STATE, FALSE, event.c_str()));
    return bell.get() != nullptr && SetEvent(bell.get());
  } catch (...) {
    return false;
  }
}

} // namespace race
