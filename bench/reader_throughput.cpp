// How fast stream_reader takes in a chatty listener's output, against a
// plain `cat > /dev/null` draining the same generator, side by side: each
// round runs both. Also the peak memory of stream_reader's rounds against the
// size of the text it keeps.
//
// Two more figures tell where the reader's time goes: discard_output, which
// reads the same pipe through the same 8192-byte reads and keeps nothing,
// and the rate at which the machine hands out fresh memory (the first write
// to each page of a new block of the text's size, of the kind stream_log
// uses), which bounds any reader that keeps the whole text.
//
//   reader_throughput [--bytes N] [--rounds R]
//
// Prints one line per round and a summary line starting with "RESULT".
// Linux only (peak memory from /proc).
#include "line_text.hpp"

#include <race/case/stream.hpp>
#include <race/support/fs.hpp>
#include <race/support/memory.hpp>
#include <race/support/process.hpp>

#include <algorithm>
#include <charconv>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <exception>
#include <functional>
#include <memory>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;
constexpr double mebibyte = 1024.0 * 1024.0;

struct Options {
  std::size_t bytes = std::size_t{1} << 30;
  int rounds = 3;
};

std::size_t parse_number(std::string_view text) {
  std::size_t value = 0;
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (error != std::errc() || end != text.data() + text.size() || value == 0) {
    throw std::invalid_argument("not a positive number: " + std::string(text));
  }
  return value;
}

Options parse_options(int argc, char **argv) {
  Options options;
  for (int index = 1; index + 1 < argc; index += 2) {
    const std::string_view name = argv[index];
    if (name == "--bytes") {
      options.bytes = parse_number(argv[index + 1]);
    } else if (name == "--rounds") {
      options.rounds = static_cast<int>(parse_number(argv[index + 1]));
    } else {
      throw std::invalid_argument("unknown option: " + std::string(name));
    }
  }
  if (argc % 2 == 0) {
    throw std::invalid_argument("usage: reader_throughput [--bytes N] [--rounds R]");
  }
  return options;
}

double seconds_since(Clock::time_point start) {
  return std::chrono::duration<double>(Clock::now() - start).count();
}

// The generator piped into cat, which drops what it reads; seconds taken.
double time_cat_drain(std::size_t bytes) {
  race::Command command("/bin/sh");
  command.args = {"-c", R"("$0" "$1" | cat > /dev/null)", RACE_BENCH_GENERATOR,
                  std::to_string(bytes)};
  const auto start = Clock::now();
  const race::Output output = race::run(command);
  const double seconds = seconds_since(start);
  if (output.exit_code != 0) {
    throw std::runtime_error("generator | cat failed");
  }
  return seconds;
}

// The kernel's record of the process's peak resident memory, reset so that
// the next reading covers only what follows.
void reset_peak_memory() { race::write_file("/proc/self/clear_refs", "5"); }

std::size_t peak_memory_bytes() {
  const std::string status = race::read_file("/proc/self/status");
  const std::size_t line = status.find("VmHWM:");
  if (line == std::string::npos) {
    throw std::runtime_error("no VmHWM in /proc/self/status");
  }
  const std::size_t digits = status.find_first_of("0123456789", line);
  std::size_t kibibytes = 0;
  std::from_chars(status.data() + digits, status.data() + status.size(), kibibytes);
  return kibibytes * 1024;
}

// The generator's output read by a PipeThread running body; seconds from the
// start of the generator to the join of the thread.
double time_pipe_thread(std::size_t bytes, std::function<void(race::Pipe)> body) {
  race::Command command(RACE_BENCH_GENERATOR);
  command.arg(std::to_string(bytes));
  command.stdout_mode = race::Stdio::pipe;
  const auto start = Clock::now();
  race::Child generator = race::Child::start(command);
  race::PipeThread reader(*generator.take_stdout(), std::move(body));
  const int exit_code = generator.wait();
  reader.join(Clock::now() + std::chrono::hours(1));
  const double seconds = seconds_since(start);
  if (exit_code != 0) {
    throw std::runtime_error("the generator failed");
  }
  return seconds;
}

// Seconds to write once to every byte of a new block of the given size, of
// the kind stream_log keeps its text in.
double time_fresh_memory(std::size_t bytes) {
  const auto start = Clock::now();
  race::GrowableBlock block;
  block.grow_to(bytes);
  std::memset(block.data(), '.', bytes);
  // Keeps the writes from being optimized away.
  [[maybe_unused]] static volatile char sink = 0;
  sink = block.data()[bytes - 1];
  return seconds_since(start);
}

// True when text is byte for byte what line_generator writes for that size
// (its lines all end in a line feed, so stream_log keeps them unchanged).
bool is_generated_output(std::string_view text, std::size_t bytes) {
  bool same = text.size() == bytes;
  std::size_t at = 0;
  race::bench::for_each_generated_block(bytes, [&](std::string_view block) {
    same = same && text.substr(at, block.size()) == block;
    at += block.size();
  });
  return same;
}

struct ReaderRound {
  double seconds = 0;
  std::size_t peak_bytes = 0;
};

// The generator's output read by stream_reader on its own thread, as the
// race case reads the listener's: from the start of the generator to the
// join of the thread.
ReaderRound time_stream_reader(std::size_t bytes) {
  auto stream_log = std::make_shared<race::StreamLog>();
  reset_peak_memory();
  const double seconds = time_pipe_thread(
      bytes, [log = stream_log](race::Pipe pipe) { race::stream_reader(log, std::move(pipe)); });
  ReaderRound round{seconds, peak_memory_bytes()};
  if (!is_generated_output(stream_log->copy(), bytes)) {
    throw std::runtime_error("stream_log does not hold exactly what the generator wrote");
  }
  return round;
}

double median(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  const std::size_t middle = values.size() / 2;
  return values.size() % 2 == 1 ? values[middle] : (values[middle - 1] + values[middle]) / 2;
}

// Rates of one round, in MiB/s.
struct Rates {
  double cat = 0;
  double discard = 0;
  double reader = 0;
};

void run(const Options &options) {
  const double size_mib = static_cast<double>(options.bytes) / mebibyte;
  // Before any round: memory that a round has freed may still be backed by
  // the host of a virtual machine, and writing to it again is far faster
  // than a first touch, which is what a race program's reader pays.
  const double fresh_memory = size_mib / time_fresh_memory(options.bytes);
  std::printf("fresh memory, first touch: %.0f MiB/s\n", fresh_memory);
  std::vector<Rates> rounds;
  std::size_t peak = 0;
  for (int round = 1; round <= options.rounds; ++round) {
    Rates rates;
    rates.cat = size_mib / time_cat_drain(options.bytes);
    rates.discard = size_mib / time_pipe_thread(options.bytes, race::discard_output);
    const ReaderRound reader = time_stream_reader(options.bytes);
    rates.reader = size_mib / reader.seconds;
    rounds.push_back(rates);
    peak = std::max(peak, reader.peak_bytes);
    std::printf("round %d (MiB/s): cat %.0f, discard_output %.0f, stream_reader %.0f (%.2f x cat), "
                "reader peak %.0f MiB\n",
                round, rates.cat, rates.discard, rates.reader, rates.reader / rates.cat,
                static_cast<double>(reader.peak_bytes) / mebibyte);
    std::fflush(stdout);
  }
  const auto median_of = [&rounds](auto value_of) {
    std::vector<double> values;
    values.reserve(rounds.size());
    for (const Rates &rates : rounds) {
      values.push_back(value_of(rates));
    }
    return median(values);
  };
  std::printf("RESULT bytes=%zu rounds=%d cat_mib_s=%.0f discard_mib_s=%.0f reader_mib_s=%.0f "
              "fresh_memory_mib_s=%.0f ratio=%.3f peak_mib=%.0f peak_ratio=%.3f\n",
              options.bytes, options.rounds, median_of([](const Rates &r) { return r.cat; }),
              median_of([](const Rates &r) { return r.discard; }),
              median_of([](const Rates &r) { return r.reader; }), fresh_memory,
              median_of([](const Rates &r) { return r.reader / r.cat; }),
              static_cast<double>(peak) / mebibyte,
              static_cast<double>(peak) / static_cast<double>(options.bytes));
}

} // namespace

int main(int argc, char **argv) {
  try {
    run(parse_options(argc, argv));
  } catch (const std::exception &error) {
    std::fprintf(stderr, "reader_throughput: %s\n", error.what());
    return 1;
  }
  return 0;
}
