#include "state.hpp"

#include <algorithm>
#include <stdexcept>
#include <vector>

namespace race::standin {
namespace {

const char *const tool_folder = "veskery";
const char *const sessions_folder = ".sessions";
constexpr std::size_t session_id_bytes = 16;

bool is_lower_hex(char c) noexcept { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); }

std::optional<std::string> non_empty_env(const std::string &name) {
  auto value = get_env(name);
  if (value && value->empty()) {
    return std::nullopt;
  }
  return value;
}

} // namespace

bool is_valid_name(std::string_view name) noexcept {
  if (name.empty() || name.front() == '.') {
    return false;
  }
  return name.find_first_of(std::string_view("/\\:\0", 4)) == std::string_view::npos;
}

bool is_valid_session_id(std::string_view id) noexcept {
  return id.size() == 2 * session_id_bytes && std::all_of(id.begin(), id.end(), is_lower_hex);
}

std::string random_hex(std::size_t byte_count) {
  static constexpr char digits[] = "0123456789abcdef";
  std::vector<unsigned char> bytes(byte_count);
  fill_random(bytes.data(), bytes.size());
  std::string text;
  text.reserve(2 * byte_count);
  for (const unsigned char byte : bytes) {
    text += digits[byte >> 4];
    text += digits[byte & 0xf];
  }
  return text;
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

RunPaths::RunPaths(const fs::path &state_home, std::string_view run)
    : dir(state_home / tool_folder / path_from_utf8(run)), info(dir / "info.json"),
      inbox(dir / "inbox"), tmp(dir / "tmp"), claimed(dir / "claimed"),
      listeners(dir / "listeners") {}

bool RunPaths::exists() const { return fs::is_directory(dir); }

void RunPaths::create() const {
  for (const fs::path *folder : {&inbox, &tmp, &claimed, &listeners}) {
    fs::create_directories(*folder);
  }
}

fs::path session_index_path(const fs::path &state_home, std::string_view session_id) {
  return state_home / tool_folder / sessions_folder / path_from_utf8(session_id);
}

} // namespace race::standin
