// Folders for state that must stay the user's own: a folder is opened once
// and then used by name, so that nobody can steer what it means afterwards.
// No name is ever followed as a symbolic link (or junction), nothing blocks
// on a special file, and what is created is private to the user.
//
// POSIX (folder_posix.cpp): a Folder holds a descriptor of the folder, and
// every name is opened relative to it (openat and friends) with O_NOFOLLOW;
// a folder renamed or replaced after it was opened changes nothing for its
// holder. Folders are created with mode 0700 and files with 0600, whatever
// the umask.
//
// Windows (folder_win32.cpp): a Folder holds a handle of the folder that does
// not share deletion, so the folder cannot be renamed or replaced while it is
// open; names are opened under its path without following reparse points,
// and refused when they are one. Folders are created with the default
// security, which they inherit from their parent (the user's profile is
// private to the user already).
//
// Errors of the operating system are thrown as std::system_error.
#pragma once

#include <race/support/fs.hpp>
#include <race/support/system_handle.hpp>

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace race {

// A state folder that someone else could steer: a link, a folder that
// belongs to another user, or one that others may write to.
class UnsafeFolder : public std::runtime_error {
public:
  using std::runtime_error::runtime_error;
};

// A name that is not the kind of entry asked for: a link where a file or
// folder was expected, a folder where a file was, a FIFO, a device...
class WrongEntryKind : public std::runtime_error {
public:
  using std::runtime_error::runtime_error;
};

enum class EntryKind { file, folder, link, other };

// "a regular file", "a folder", "a symbolic link", "a special file".
const char *describe(EntryKind kind) noexcept;

struct FolderEntry {
  std::string name; // UTF-8
  EntryKind kind;
};

class HeldLock;

class Folder {
public:
  // Opens the folder at path for private state. When it is missing, it is
  // created (with any missing parents) if create is set, and an empty
  // optional is returned otherwise (never when create is set). Throws
  // UnsafeFolder when the path is a link, or the folder belongs to another
  // user, or (POSIX) its group or others may write to it, as ssh treats
  // ~/.ssh.
  static std::optional<Folder> open_private(const fs::path &given, bool create);

  // The path it was opened by (for messages).
  const fs::path &path() const noexcept { return path_; }

  // Every method below takes the name of an entry directly inside this
  // folder: not empty, not "." or "..", no path separator (nor, on Windows,
  // a drive colon); others throw std::invalid_argument.

  // The folder of that name; an empty optional when there is none. Throws
  // WrongEntryKind when the name is anything but a folder.
  std::optional<Folder> open_folder(std::string_view name) const;
  // The same, creating a private folder when there is none.
  Folder open_or_create_folder(std::string_view name) const;

  // The entries, in no particular order, without "." and "..".
  std::vector<FolderEntry> entries() const;
  // What the name is, without following a link; empty when missing.
  std::optional<EntryKind> kind_of(std::string_view name) const;

  // The bytes of a regular file; an empty optional when the name is
  // missing. Throws WrongEntryKind for anything but a regular file, which is
  // never opened in a way that could block (a FIFO) or follow a link.
  std::optional<std::string> read_file(std::string_view name) const;
  // Creates a new private file holding the bytes; throws when the name exists.
  void write_new_file(std::string_view name, std::string_view bytes) const;
  // The same, and the bytes are flushed to the disk before it returns, so
  // that they outlive a crash of the system.
  void write_new_file_durably(std::string_view name, std::string_view bytes) const;
  // Replaces the file atomically: a reader sees the old or the new bytes.
  void write_file_atomic(std::string_view name, std::string_view bytes) const;
  // Creates an empty private file unless a regular file of that name exists
  // already, which is left as it is (never truncated). Throws WrongEntryKind
  // when the name is anything else.
  void touch(std::string_view name) const;
  // Removes a file or link; false when there was none (or on failure).
  bool remove_file(std::string_view name) const noexcept;

  // Renames the entry to to_name in the folder `to` (which may be this
  // one), never replacing an entry there. Returns false, and changes
  // nothing, when the source did not exist at that moment (another process
  // took it; it may be back by now); throws on other failures.
  bool move(std::string_view name, const Folder &to, std::string_view to_name) const;

  // Creates a new private file holding the bytes and takes an exclusive lock
  // on it, held while the HeldLock lives and released by the system however
  // the holder ends. The lock stays with the file when it is moved.
  HeldLock create_locked(std::string_view name, std::string_view bytes) const;
  // Removes the file unless a HeldLock holds it: true when it is gone
  // (removed now, or missing), false while its holder lives.
  bool remove_if_unlocked(std::string_view name) const;

private:
  friend class Doorbell;
  Folder(fs::path path, detail::UniqueSystemHandle handle)
      : path_(std::move(path)), handle_(std::move(handle)) {}

  fs::path path_;
  detail::UniqueSystemHandle handle_;
};

// The lock of Folder::create_locked.
class HeldLock {
private:
  friend class Folder;
  explicit HeldLock(detail::UniqueSystemHandle handle) : handle_(std::move(handle)) {}
  detail::UniqueSystemHandle handle_;
};

// A doorbell by which other processes wake a waiting one at once: it has a
// name in a Folder, and anyone who may use the folder can ring it. On POSIX
// it is a FIFO of that name, which its owner holds open; on Windows a named
// event, whose name is made of the folder's identity and the name (and which
// only the user may open, by the default security of the user's objects).
// Rings are kept until the owner waits: none is missed between two waits.
// A flood of rings (thousands between two waits) may end the next wait at
// once, too: its owner must pace itself (see the stand-in's listeners).
class Doorbell {
public:
  // Installs a new doorbell under the name. Throws when the name exists.
  Doorbell(const Folder &folder, std::string_view name);
  Doorbell(const Doorbell &) = delete;
  Doorbell &operator=(const Doorbell &) = delete;
  // Removes the doorbell.
  ~Doorbell();

  // Returns true as soon as the doorbell has been rung since it was
  // installed or the previous wait returned, and false when the limit passed
  // first.
  bool wait(std::chrono::milliseconds limit);

  // Rings the doorbell of that name in the folder: true when someone is
  // there to hear it, false when there is no doorbell of that name (or
  // something else has the name, which is left untouched).
  static bool ring(const Folder &folder, std::string_view name) noexcept;

private:
  const Folder &folder_;
  std::string name_;
  detail::UniqueSystemHandle handle_;
};

} // namespace race
