// Text shaped like a chatty listener's output: whole lines of about 100
// bytes (60 to 140), mostly ASCII with some multi-byte UTF-8, made
// deterministically so every run measures the same bytes.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace race::bench {

enum class LineStyle {
  // JSON messages of lower-case words; one line in eight holds non-ASCII.
  messages,
  // The same, each message holding a race token of another run: the worst
  // ordinary case for a search whose needle is a race token.
  tokens,
};

namespace detail {

// A small linear congruential generator: fast, and the same everywhere.
class Draw {
public:
  explicit Draw(std::uint64_t seed) : state_(seed) {}
  std::size_t below(std::size_t bound) {
    state_ = state_ * 6364136223846793005U + 1442695040888963407U;
    return static_cast<std::size_t>((state_ >> 33) % bound);
  }

private:
  std::uint64_t state_;
};

inline void append_token(std::string &text, Draw &draw) {
  text += "RACE_TOKEN_body_";
  text += std::to_string(1000 + draw.below(4'000'000));
  text += '_';
  text += std::to_string(1'700'000'000'000'000'000U + draw.below(1'000'000'000));
}

inline void append_line(std::string &text, LineStyle style, std::size_t sequence,
                        std::size_t length, Draw &draw) {
  static constexpr std::array<std::string_view, 8> words = {
      "alpha", "delta", "listener", "message", "pulse", "session", "stream", "token"};
  static constexpr std::array<std::string_view, 3> foreign = {"größe", "日本語", "naïve"};
  const std::size_t start = text.size();
  text += R"({"seq":)" + std::to_string(sequence) + R"(,"from":"racesender","body":")";
  if (style == LineStyle::tokens) {
    append_token(text, draw);
    text += ' ';
  } else if (sequence % 8 == 0) {
    text += foreign[draw.below(foreign.size())];
    text += ' ';
  }
  while (text.size() - start + 16 < length) {
    text += words[draw.below(words.size())];
    text += ' ';
  }
  text += "\"}\n";
}

} // namespace detail

// Exactly size bytes of whole lines, each ended by a line feed.
inline std::string make_lines(std::size_t size, LineStyle style, std::uint64_t seed = 1) {
  constexpr std::size_t shortest = 60;
  constexpr std::size_t spread = 81;
  constexpr std::size_t room_for_last_line = 2 * (shortest + spread);
  detail::Draw draw(seed);
  std::string text;
  text.reserve(size);
  for (std::size_t sequence = 0; text.size() + room_for_last_line < size; ++sequence) {
    detail::append_line(text, style, sequence, shortest + draw.below(spread), draw);
  }
  // The last line fills what is left, so the total is exact.
  if (text.size() < size) {
    text.append(size - text.size() - 1, '.');
    text += '\n';
  }
  return text;
}

// The output of line_generator for a given total size, block by block: a
// 1 MiB block of whole lines again and again, then a shorter block of whole
// lines for the rest. Calls take(block) for each block in order.
template <typename Take> void for_each_generated_block(std::size_t total, Take take) {
  constexpr std::size_t block_size = std::size_t{1} << 20;
  const std::string block = make_lines(block_size, LineStyle::messages);
  std::size_t left = total;
  for (; left >= block.size(); left -= block.size()) {
    take(std::string_view(block));
  }
  if (left > 0) {
    take(std::string_view(make_lines(left, LineStyle::messages)));
  }
}

} // namespace race::bench
