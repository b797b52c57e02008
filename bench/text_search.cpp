// The verdict's text functions over 1 GiB of listener output, against a
// memchr-based scan of the same text: memchr for the needle's first byte,
// once per occurrence of that byte, which is as fast as a byte search over
// memory goes. The needle is a race token that occurs once, at the end, so
// every function reads the whole text.
//
// Two texts: ordinary messages, and messages that each hold another run's
// race token (every line then starts a partial match). memchr_floor, one
// memchr over the whole text for a byte that is not in it, is the speed of
// memory itself.
#include "line_text.hpp"

#include <race/support/text.hpp>

#include <benchmark/benchmark.h>

#include <cstring>
#include <string>
#include <string_view>

namespace {

constexpr std::size_t text_size = std::size_t{1} << 30;
const std::string needle = "RACE_TOKEN_body_4242_1712345678901234567";

// The text, built once per style and kept for every benchmark of that style.
const std::string &text_of(race::bench::LineStyle style) {
  static const auto build = [](race::bench::LineStyle line_style) {
    std::string text = race::bench::make_lines(text_size - needle.size() - 1, line_style);
    text += needle;
    text += '\n';
    return text;
  };
  static const std::string messages = build(race::bench::LineStyle::messages);
  static const std::string tokens = build(race::bench::LineStyle::tokens);
  return style == race::bench::LineStyle::messages ? messages : tokens;
}

race::bench::LineStyle style_of(const benchmark::State &state) {
  return static_cast<race::bench::LineStyle>(state.range(0));
}

void finish(benchmark::State &state, const std::string &text) {
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) *
                          static_cast<std::int64_t>(text.size()));
  state.SetLabel(style_of(state) == race::bench::LineStyle::messages ? "messages" : "tokens");
}

std::size_t memchr_scan(const std::string &text, char byte) {
  std::size_t hits = 0;
  const char *at = text.data();
  const char *const end = text.data() + text.size();
  while ((at = static_cast<const char *>(
              std::memchr(at, byte, static_cast<std::size_t>(end - at)))) != nullptr) {
    ++hits;
    ++at;
  }
  return hits;
}

void memchr_baseline(benchmark::State &state) {
  const std::string &text = text_of(style_of(state));
  for ([[maybe_unused]] auto _ : state) {
    benchmark::DoNotOptimize(memchr_scan(text, needle.front()));
  }
  finish(state, text);
}

void memchr_floor(benchmark::State &state) {
  const std::string &text = text_of(style_of(state));
  for ([[maybe_unused]] auto _ : state) {
    benchmark::DoNotOptimize(std::string_view(text).find('\0'));
  }
  finish(state, text);
}

void count_occurrences(benchmark::State &state) {
  const std::string &text = text_of(style_of(state));
  for ([[maybe_unused]] auto _ : state) {
    benchmark::DoNotOptimize(race::count_occurrences(text, needle));
  }
  finish(state, text);
}

void contains(benchmark::State &state) {
  const std::string &text = text_of(style_of(state));
  for ([[maybe_unused]] auto _ : state) {
    benchmark::DoNotOptimize(race::contains(text, needle));
  }
  finish(state, text);
}

void configure(benchmark::internal::Benchmark *benchmark) {
  benchmark->Arg(static_cast<int>(race::bench::LineStyle::messages))
      ->Arg(static_cast<int>(race::bench::LineStyle::tokens))
      ->Unit(benchmark::kMillisecond)
      ->MinTime(2.0)
      ->UseRealTime();
}

BENCHMARK(memchr_floor)->Apply(configure);
BENCHMARK(memchr_baseline)->Apply(configure);
BENCHMARK(count_occurrences)->Apply(configure);
BENCHMARK(contains)->Apply(configure);

} // namespace

BENCHMARK_MAIN();
