// Where the stand-in keeps its state, and the names that may become part of
// a path there. Everything lives under the state home (QRN_HOME):
//
//   veskery/<run>/info.json         the latest listener's session, for callers
//   veskery/<run>/inbox/<message>   messages waiting for a consumer
//   veskery/<run>/tmp/              messages being written by send
//   veskery/<run>/claimed/          messages taken by a consumer
//   veskery/<run>/listeners/        one lock (and stop request) per listener
//   veskery/.sessions/<session id>  the run of a session, for hook-check
//
// Run names never start with a dot, so ".sessions" cannot clash with a run.
#pragma once

#include <race/fs.hpp>

#include <cstddef>
#include <string>
#include <string_view>

namespace race::standin {

// True for a run or sender name that stays inside its folder: not empty, no
// path separator, drive colon or NUL, and no leading dot (which also rules
// out "." and "..").
bool is_valid_name(std::string_view name) noexcept;

// True for a session id as listeners make them: 32 lower-case hex digits.
bool is_valid_session_id(std::string_view id) noexcept;

// Lower-case hex digits of byte_count bytes from the system's random source.
std::string random_hex(std::size_t byte_count);

std::string new_session_id();

// The state home: QRN_HOME, else ".qrn" in the home folder (HOME, then
// USERPROFILE). Throws std::runtime_error when none of them is set.
fs::path state_home_from_environment();

// The folders and files of one run. The run name must be valid.
struct RunPaths {
  fs::path dir;
  fs::path info;
  fs::path inbox;
  fs::path tmp;
  fs::path claimed;
  fs::path listeners;

  RunPaths(const fs::path &state_home, std::string_view run);

  bool exists() const;
  void create() const;
};

// The file that names the run of a session. The session id must be valid.
fs::path session_index_path(const fs::path &state_home, std::string_view session_id);

} // namespace race::standin
