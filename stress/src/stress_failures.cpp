// The failures folder: one file per failing run, the text it holds, the
// run's picture beside it, and the folder's index page.
#include <race/case/timeline.hpp>
#include <race/stress/stress_failures.hpp>
#include <race/stress/stress_file_lock.hpp>
#include <race/stress/stress_options.hpp>
#include <race/stress/stress_text.hpp>
#include <race/support/fs.hpp>
#include <race/support/os.hpp>
#include <race/support/text.hpp>

#include <array>
#include <cstdio>
#include <system_error>

namespace race::stress {
namespace {

using std::chrono::system_clock;

// The bytes, then a line feed unless they end with one already.
void add_lines(FailureText &text, std::string_view bytes) {
  text.add_view(bytes);
  if (!bytes.empty() && bytes.back() != '\n') {
    text.add("\n");
  }
}

// One output under its heading; where the cap cut it, a line in its place
// says how much.
void add_output_section(FailureText &text, std::string_view heading, std::string_view bytes,
                        const OutputCut &cut) {
  text.add("--- " + std::string(heading) + " ---\n");
  if (cut.count == 0) {
    add_lines(text, bytes);
    return;
  }
  const auto head = static_cast<std::size_t>(cut.at);
  add_lines(text, bytes.substr(0, head));
  text.add("--- " + format_count(cut.count) + " bytes cut out here ---\n");
  add_lines(text, bytes.substr(head));
}

// "cut: standard output: 29 360 128 of 37 748 736 bytes, after the first
// 4 194 304; the last 4 194 304 are kept".
std::string cut_line(std::string_view name, const std::string &bytes, const OutputCut &cut) {
  if (cut.count == 0) {
    return {};
  }
  return "cut: " + std::string(name) + ": " + format_count(cut.count) + " of " +
         format_count(bytes.size() + cut.count) + " bytes, after the first " +
         format_count(cut.at) + "; the last " + format_count(bytes.size() - cut.at) + " are kept\n";
}

// The name of the file's next try: name.txt, then name-2.txt and on.
std::string numbered(const std::string &name, int attempt) {
  if (attempt == 1) {
    return name + ".txt";
  }
  return name + "-" + std::to_string(attempt) + ".txt";
}

// Makes the folder unless it is there, and tries it; true when it made it.
bool make_folder(const std::filesystem::path &folder) {
  bool made = false;
  try {
    made = std::filesystem::create_directories(folder);
    probe_writable(folder);
    return made;
  } catch (const std::system_error &error) {
    std::error_code ignored;
    if (made) {
      std::filesystem::remove(folder, ignored);
    }
    const bool not_a_folder =
        std::filesystem::exists(folder, ignored) && !std::filesystem::is_directory(folder, ignored);
    throw std::runtime_error("cannot keep failing runs in " + race::quoted(path_to_utf8(folder)) +
                             ": " + (not_a_folder ? "it is not a folder" : error.code().message()));
  }
}

// The folder's lock, held for the run: with two runners in one folder, the
// last to end would write the index over the other's, and one that kept
// nothing would remove the folder while the other still wrote to it.
std::optional<FileLock> take_lock(const std::filesystem::path &folder) {
  try {
    return FileLock::try_take(folder / path_from_utf8(std::string(failures_lock_name)));
  } catch (const std::system_error &error) {
    throw std::runtime_error("cannot keep failing runs in " + race::quoted(path_to_utf8(folder)) +
                             ": " + error.what());
  }
}

FileLock lock_folder(const std::filesystem::path &folder) {
  std::optional<FileLock> lock = take_lock(folder);
  if (!lock) {
    throw std::runtime_error("cannot keep failing runs in " + race::quoted(path_to_utf8(folder)) +
                             ": another race_stress is using it (give each runner a folder of "
                             "its own with --failures)");
  }
  return std::move(*lock);
}

// The timeline of a race program's run comes from its result file alone:
// its output holds what the tool printed, which may look like a timeline.
std::optional<Timeline> timeline_of(const RunRecord &run) {
  return run.result ? run.result->timeline : find_timeline(run.output.out);
}

// The run's picture beside its text file, when it has a timeline; its file
// name, or none.
std::optional<std::string> keep_picture(const RunRecord &run, const std::string &kind,
                                        const std::filesystem::path &text_file) {
  const std::optional<Timeline> timeline = timeline_of(run);
  if (!timeline) {
    return std::nullopt;
  }
  auto picture = text_file;
  picture.replace_extension(".svg");
  const std::string title = "run " + std::to_string(run.number) + ": " + kind;
  try {
    write_file_atomic(picture, timeline_svg(*timeline, title));
  } catch (const std::exception &) {
    return std::nullopt; // the text file holds the timeline as well
  }
  return path_to_utf8(picture.filename());
}

} // namespace

FailureArchive::FailureArchive(std::filesystem::path folder, std::uint64_t keep_per_kind)
    : folder_(std::move(folder)), keep_per_kind_(keep_per_kind), made_folder_(make_folder(folder_)),
      lock_(lock_folder(folder_)) {}

FailureArchive::~FailureArchive() {
  lock_.remove_and_release();
  // Removed only when this runner made it, and only when empty: a file that
  // anyone else put there keeps it.
  if (made_folder_ && !kept_any_) {
    std::error_code ignored;
    std::filesystem::remove(folder_, ignored);
  }
}

bool FailureArchive::room_for(const std::string &kind) const {
  const auto kept = kept_by_kind_.find(kind);
  return (kept == kept_by_kind_.end() ? 0 : kept->second) < keep_per_kind_;
}

std::filesystem::path FailureArchive::keep(const RunRecord &run,
                                           const Classification &classification,
                                           std::string_view command_line,
                                           system_clock::time_point ended) {
  const std::string name = failure_file_name(ended, run.number);
  const std::string base = name.substr(0, name.size() - std::string_view(".txt").size());
  // Written whole under a name that no listing of failures shows, then
  // renamed into place; the rename never replaces, so another runner's file
  // of the same name stays as it was.
  const auto partial =
      folder_ / path_from_utf8("." + base + "-" + std::to_string(current_process_id()) + ".part");
  try {
    write_file(partial, failure_file_text(run, classification, command_line).pieces());
  } catch (...) {
    std::error_code ignored;
    std::filesystem::remove(partial, ignored);
    throw;
  }
  for (int attempt = 1;; ++attempt) {
    auto target = folder_ / path_from_utf8(numbered(base, attempt));
    try {
      if (rename_no_replace(partial, target)) {
        kept_any_ = true;
        ++kept_by_kind_[classification.kind];
        kept_.push_back({run.number, classification.kind, path_to_utf8(target.filename()),
                         keep_picture(run, classification.kind, target), run.nemesis_seed,
                         format_duration(run.duration)});
        return target;
      }
      throw std::system_error(std::make_error_code(std::errc::no_such_file_or_directory),
                              "the failure's file vanished before it was renamed into place");
    } catch (const std::system_error &) {
      if (!std::filesystem::exists(target)) {
        throw;
      }
    }
  }
}

void FailureArchive::write_index(std::string_view heading) const {
  if (kept_.empty()) {
    return;
  }
  write_file_atomic(folder_ / path_from_utf8("index.html"), failures_index_html(kept_, heading));
}

void probe_writable(const std::filesystem::path &folder) {
  const auto probe = folder / path_from_utf8(".race_stress-probe-" + random_hex(8));
  write_file(probe, "");
  std::filesystem::remove(probe);
}

std::string failure_file_name(system_clock::time_point ended, std::uint64_t run_number) {
  std::array<char, 32> number{};
  std::snprintf(number.data(), number.size(), "%06llu",
                static_cast<unsigned long long>(run_number));
  return compact_utc_timestamp(ended) + "-" + number.data() + ".txt";
}

void FailureText::add(std::string line) {
  pieces_.emplace_back(owned_.emplace_back(std::move(line)));
}

void FailureText::add_view(std::string_view bytes) {
  if (!bytes.empty()) {
    pieces_.push_back(bytes);
  }
}

FailureText failure_file_text(const RunRecord &run, const Classification &classification,
                              std::string_view command_line) {
  std::string header = "run: " + std::to_string(run.number) + "\n";
  header += "kind: " + classification.kind + "\n";
  header += "command: " + std::string(command_line);
  if (run.nemesis_seed) {
    header += ' ';
    header += nemesis_seed_argument(*run.nemesis_seed);
  }
  if (run.tool_pace) {
    header += ' ';
    header += *run.tool_pace;
  }
  header += "\n";
  if (run.nemesis_seed) {
    header += "nemesis seed: " + std::to_string(*run.nemesis_seed) +
              " (the command above replays its schedule)\n";
  }
  header += "started: " + utc_timestamp(run.started) + "\n";
  header += "duration: " + format_duration(run.duration) + "\n";
  header += "end: " + describe_end(run) + "\n";
  header += cut_line("standard output", run.output.out, run.output.out_cut);
  header += cut_line("standard error", run.output.err, run.output.err_cut);
  FailureText text;
  text.add(std::move(header));
  add_output_section(text, "standard output", run.output.out, run.output.out_cut);
  add_output_section(text, "standard error", run.output.err, run.output.err_cut);
  return text;
}

} // namespace race::stress
