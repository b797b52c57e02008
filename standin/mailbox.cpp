#include "mailbox.hpp"

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <stdexcept>
#include <string>
#include <system_error>
#include <vector>

namespace race::standin {
namespace {

std::string zero_padded(std::uint64_t value, std::size_t width) {
  std::string digits = std::to_string(value);
  return std::string(width > digits.size() ? width - digits.size() : 0, '0') + digits;
}

// "<20-digit monotonic ns>-<10-digit pid>-<random>-<sender>": the clock is
// system-wide, so a message sent after another one finished sorts after it;
// pid and random part keep names unique.
std::string new_message_name(std::string_view sender) {
  const auto now = std::chrono::steady_clock::now().time_since_epoch();
  const auto nanoseconds = std::chrono::duration_cast<std::chrono::nanoseconds>(now).count();
  return zero_padded(static_cast<std::uint64_t>(nanoseconds), 20) + "-" +
         zero_padded(current_process_id(), 10) + "-" + random_hex(8) + "-" + std::string(sender);
}

bool is_message_name(const std::string &name) {
  return !name.empty() && name.front() >= '0' && name.front() <= '9';
}

std::vector<std::string> pending_names(const fs::path &inbox) {
  std::vector<std::string> names;
  for (const auto &entry : fs::directory_iterator(inbox)) {
    std::string name = path_to_utf8(entry.path().filename());
    if (is_message_name(name)) {
      names.push_back(std::move(name));
    }
  }
  std::sort(names.begin(), names.end());
  return names;
}

} // namespace

void Mailbox::post(std::string_view sender, std::string_view body) const {
  const std::string name = new_message_name(sender);
  const fs::path draft = run_.tmp / path_from_utf8(name);
  try {
    write_file(draft, body);
    if (!rename_no_replace(draft, run_.inbox / path_from_utf8(name))) {
      throw std::runtime_error("message draft vanished before delivery: " + name);
    }
  } catch (...) {
    std::error_code ignored;
    fs::remove(draft, ignored);
    throw;
  }
}

std::size_t Mailbox::claim_pending(std::string_view consumer_id, const Deliver &deliver) const {
  std::size_t delivered = 0;
  for (const std::string &name : pending_names(run_.inbox)) {
    const fs::path claimed = run_.claimed / path_from_utf8(std::string(consumer_id) + "-" + name);
    if (!rename_no_replace(run_.inbox / path_from_utf8(name), claimed)) {
      continue; // another consumer took it
    }
    deliver(read_file(claimed));
    ++delivered;
    std::error_code ignored;
    fs::remove(claimed, ignored);
  }
  return delivered;
}

} // namespace race::standin
