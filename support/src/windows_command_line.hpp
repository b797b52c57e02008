// How a Windows child gets its arguments and environment: the command line
// and the environment block that CreateProcessW takes, built by pure
// functions, so that they are tested on every platform. process_start_win32.cpp
// gives them to the system.
#pragma once

#include <algorithm>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace race::detail {

// The program's path, always quoted (the system reads it up to the next
// quote, without escapes: it must hold none), then each argument as
// CommandLineToArgvW and the C runtime read it back: quoted when empty or
// holding a blank (space, tab, line feed, vertical tab); a quote inside is
// escaped with a backslash, and the backslashes just before a quote (an
// escaped one or the closing one) are doubled. Other backslashes stand for
// themselves. Only ASCII is special, so UTF-8 passes through unchanged.
std::string windows_command_line(std::string_view program, const std::vector<std::string> &args);

// The name of an entry "NAME=value". The hidden per-drive variables
// ("=C:=C:\dir") have names that start with '='.
template <class Char>
std::basic_string_view<Char> variable_name(std::basic_string_view<Char> entry) {
  return entry.substr(0, entry.find(Char('='), 1));
}

// The inherited entries ("NAME=value") with the settings applied in order (a
// setting replaces every entry whose name compares equal), sorted by name as
// the system wants the block (stable: entries of equal names keep their
// order), then joined: each entry ended by a NUL, the whole by one more (two
// NULs for an empty block). compare_names(a, b) compares two names as the
// system does (<0, 0, >0). A template, so that Windows keeps the inherited
// entries in UTF-16 exactly as the system gave them (unpaired surrogates
// included) while the tests use UTF-8 on every platform.
template <class Char, class Compare>
std::basic_string<Char> windows_environment_block(
    std::vector<std::basic_string<Char>> entries,
    const std::vector<std::pair<std::basic_string<Char>, std::basic_string<Char>>> &settings,
    const Compare &compare_names) {
  using View = std::basic_string_view<Char>;
  for (const auto &[name, value] : settings) {
    std::erase_if(entries, [&compare_names, &setting_name = name](const auto &entry) {
      return compare_names(variable_name(View(entry)), View(setting_name)) == 0;
    });
    std::basic_string<Char> entry = name;
    entry += Char('=');
    entry += value;
    entries.push_back(std::move(entry));
  }
  std::stable_sort(entries.begin(), entries.end(), [&compare_names](const auto &a, const auto &b) {
    return compare_names(variable_name(View(a)), variable_name(View(b))) < 0;
  });
  std::basic_string<Char> block;
  for (const auto &entry : entries) {
    block += entry;
    block += Char(0);
  }
  block += Char(0);
  if (entries.empty()) {
    block += Char(0);
  }
  return block;
}

} // namespace race::detail
