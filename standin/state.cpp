// The stand-in's state folder, its names and the folders of a run.
#include "state.hpp"

#include <race/support/os.hpp>
#include <race/support/text.hpp>

#include <algorithm>
#include <stdexcept>
#include <string_view>
#include <utility>

namespace race::standin {
namespace {

const char *const tool_folder_name = "veskery";
const char *const sessions_folder = ".sessions";
// Counted in bytes, each of which becomes two hex digits, so 16 here gives ids of 32 characters.
constexpr std::size_t session_id_bytes = 16;

bool is_lower_hex(char c) noexcept { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); }

// A variable set to an empty string counts as unset, so the search in state_home_from_environment
// goes on to the next name.
std::optional<std::string> non_empty_env(const std::string &name) {
  auto value = get_env(name);
  if (value && value->empty()) {
    return std::nullopt;
  }
  return value;
}

// A run's folders inside its own, made where missing (a run that a killed
// listener left half made is completed).
RunFolders run_in(std::string name, Folder dir) {
  // The four subfolders are opened through dir, so this must come before dir is moved into the
  // result.
  Folder inbox = dir.open_or_create_folder("inbox");
  Folder tmp = dir.open_or_create_folder("tmp");
  Folder claimed = dir.open_or_create_folder("claimed");
  Folder listeners = dir.open_or_create_folder("listeners");
  return RunFolders{std::move(name), std::move(dir),     std::move(inbox),
                    std::move(tmp),  std::move(claimed), std::move(listeners)};
}

} // namespace

bool is_valid_name(std::string_view name) noexcept {
  // The empty test comes first because front() on an empty view is undefined.
  if (name.empty() || name.front() == '.') {
    return false;
  }
  // The length 4 is spelled out because the set ends in a NUL, at which a view made from the bare
  // literal would stop.
  return name.find_first_of(std::string_view("/\\:\0", 4)) == std::string_view::npos &&
         is_valid_utf8(name);
}

bool is_valid_session_id(std::string_view id) noexcept {
  return id.size() == 2 * session_id_bytes && std::all_of(id.begin(), id.end(), is_lower_hex);
}

std::string new_session_id() { return random_hex(session_id_bytes); }

fs::path state_home_from_environment() {
  if (const auto qrn_home = non_empty_env("QRN_HOME")) {
    return path_from_utf8(*qrn_home);
  }
  for (const char *name : {"HOME", "USERPROFILE"}) {
    if (const auto home = non_empty_env(name)) {
      return path_from_utf8(*home) / ".qrn";
    }
  }
  throw std::runtime_error("no state folder: set QRN_HOME, HOME or USERPROFILE");
}

std::optional<Folder> open_tool_folder(const fs::path &state_home, bool create) {
  std::optional<Folder> home = Folder::open_private(state_home, create);
  if (!home) {
    return std::nullopt;
  }
  // Without create, a lookup leaves no new tool folder behind.
  if (create) {
    return home->open_or_create_folder(tool_folder_name);
  }
  return home->open_folder(tool_folder_name);
}

std::optional<RunFolders> RunFolders::open(const Folder &tool_folder, const std::string &name) {
  std::optional<Folder> dir = tool_folder.open_folder(name);
  if (!dir) {
    return std::nullopt;
  }
  // Only the run's own folder has to exist: run_in makes any missing subfolder, so even open can
  // write to the disk.
  return run_in(name, std::move(*dir));
}

RunFolders RunFolders::create(const Folder &tool_folder, const std::string &name) {
  return run_in(name, tool_folder.open_or_create_folder(name));
}

// Not held as a member, so each call opens the folder again, and the first one makes it.
Folder RunFolders::aside() const { return dir.open_or_create_folder("aside"); }

void publish_session(const Folder &tool_folder, const std::string &session_id,
                     const std::string &run_name) {
  // The session id becomes the file's name and the run's name its whole content, which
  // run_of_session reads back.
  tool_folder.open_or_create_folder(sessions_folder).write_file_atomic(session_id, run_name);
}

std::optional<std::string> run_of_session(const Folder &tool_folder,
                                          const std::string &session_id) {
  const std::optional<Folder> sessions = tool_folder.open_folder(sessions_folder);
  // No sessions folder means that no session was published yet, which gives the caller an empty
  // result, not an error.
  if (!sessions) {
    return std::nullopt;
  }
  return sessions->read_file(session_id);
}

} // namespace race::standin
