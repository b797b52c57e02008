// Where the stand-in keeps its state, and the names that may become part of
// a path there. Everything lives under the state home (QRN_HOME), which must
// be the user's alone (see race::Folder::open_private):
//
//   veskery/<run>/info.json         the latest listener's session, for callers
//   veskery/<run>/inbox/<message>   messages waiting for a consumer
//   veskery/<run>/tmp/              messages being written by send
//   veskery/<run>/claimed/          messages taken by a consumer, until printed
//   veskery/<run>/aside/            entries of the inbox that no consumer can
//                                   handle (made when first needed)
//   veskery/<run>/listeners/        one lock (and stop request) per listener
//   veskery/.sessions/<session id>  the run of a session, for hook-check
//
// Folders are opened once, and every name relative to its folder, never
// following a link. Run names never start with a dot, so ".sessions" cannot
// clash with a run.
#pragma once

#include <race/standin/folder.hpp>
#include <race/support/fs.hpp>
#include <race/support/os.hpp>

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace race::standin {

// True for a run or sender name that stays inside its folder and can be
// shown: valid UTF-8, not empty, no path separator, drive colon or NUL, and
// no leading dot (which also rules out "." and "..").
bool is_valid_name(std::string_view name) noexcept;

// True for a session id as listeners make them: 32 lower-case hex digits.
bool is_valid_session_id(std::string_view id) noexcept;

std::string new_session_id();

// The state home: QRN_HOME, else ".qrn" in the home folder (HOME, then
// USERPROFILE). Throws std::runtime_error when none of them is set.
fs::path state_home_from_environment();

// The tool's folder in the state home, opened. An empty optional when it
// does not exist and create is not set. Throws race::UnsafeFolder for a
// state home that someone else could steer.
std::optional<Folder> open_tool_folder(const fs::path &state_home, bool create);

// The folders of one run, opened.
struct RunFolders {
  std::string name;
  Folder dir;
  Folder inbox;
  Folder tmp;
  Folder claimed;
  Folder listeners;

  // An empty optional when the run does not exist.
  static std::optional<RunFolders> open(const Folder &tool_folder, const std::string &name);
  // Creates what is missing.
  static RunFolders create(const Folder &tool_folder, const std::string &name);

  // The folder for entries set aside, made when first needed.
  Folder aside() const;
};

// Records the run of a session, for hook-check.
void publish_session(const Folder &tool_folder, const std::string &session_id,
                     const std::string &run_name);

// The name of the run of a session, if the session is known. The session id
// must be valid.
std::optional<std::string> run_of_session(const Folder &tool_folder, const std::string &session_id);

} // namespace race::standin
