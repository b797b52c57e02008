// What a stress run ran: the program's digest and the tool's seeded fault.
#include <race/stress/stress_identity.hpp>
#include <race/support/fs.hpp>
#include <race/support/process.hpp>

#include <algorithm>
#include <array>
#include <bit>
#include <cctype>
#include <chrono>
#include <cstdio>

namespace race::stress {
namespace {

using namespace std::chrono_literals;

// Tells what a stress run ran, as a SHA-256 digest of the program's bytes and a line on a seeded
// fault from the tool's own help. The digest gathers bytes into 64-byte blocks and folds each full
// block into eight running words, which are written out as hex at the end. The tool is run with
// --help under the time limit below, and its standard output is searched line by line.
constexpr auto help_limit = 10s;

// FIPS 180-4: the first 32 bits of the fractional parts of the cube roots
// of the first 64 primes, and of the square roots of the first 8.
constexpr std::array<std::uint32_t, 64> round_constants{
    0x428a2f98, 0x71374491, 0xb5c0fbcf, 0xe9b5dba5, 0x3956c25b, 0x59f111f1, 0x923f82a4, 0xab1c5ed5,
    0xd807aa98, 0x12835b01, 0x243185be, 0x550c7dc3, 0x72be5d74, 0x80deb1fe, 0x9bdc06a7, 0xc19bf174,
    0xe49b69c1, 0xefbe4786, 0x0fc19dc6, 0x240ca1cc, 0x2de92c6f, 0x4a7484aa, 0x5cb0a9dc, 0x76f988da,
    0x983e5152, 0xa831c66d, 0xb00327c8, 0xbf597fc7, 0xc6e00bf3, 0xd5a79147, 0x06ca6351, 0x14292967,
    0x27b70a85, 0x2e1b2138, 0x4d2c6dfc, 0x53380d13, 0x650a7354, 0x766a0abb, 0x81c2c92e, 0x92722c85,
    0xa2bfe8a1, 0xa81a664b, 0xc24b8b70, 0xc76c51a3, 0xd192e819, 0xd6990624, 0xf40e3585, 0x106aa070,
    0x19a4c116, 0x1e376c08, 0x2748774c, 0x34b0bcb5, 0x391c0cb3, 0x4ed8aa4a, 0x5b9cca4f, 0x682e6ff3,
    0x748f82ee, 0x78a5636f, 0x84c87814, 0x8cc70208, 0x90befffa, 0xa4506ceb, 0xbef9a3f7, 0xc67178f2};
constexpr std::array<std::uint32_t, 8> initial_state{
    0x6a09e667, 0xbb67ae85, 0x3c6ef372, 0xa54ff53a, 0x510e527f, 0x9b05688c, 0x1f83d9ab, 0x5be0cd19};

using Block = std::array<unsigned char, 64>;

// Folds one block into the state. The sums rely on 32-bit unsigned arithmetic wrapping round; a
// wider type would change the digest.
void compress(std::array<std::uint32_t, 8> &state, const Block &block) {
  std::array<std::uint32_t, 64> w{};
  for (std::size_t i = 0; i < 16; ++i) {
    // Big-endian whatever the machine: bytes 61 62 63 80 give 0x61626380.
    w[i] = std::uint32_t{block[4 * i]} << 24U | std::uint32_t{block[4 * i + 1]} << 16U |
           std::uint32_t{block[4 * i + 2]} << 8U | std::uint32_t{block[4 * i + 3]};
  }
  // Each further word mixes four earlier ones: w[16] comes from w[0], w[1], w[9] and w[14].
  for (std::size_t i = 16; i < 64; ++i) {
    const std::uint32_t s0 = std::rotr(w[i - 15], 7) ^ std::rotr(w[i - 15], 18) ^ (w[i - 15] >> 3U);
    const std::uint32_t s1 = std::rotr(w[i - 2], 17) ^ std::rotr(w[i - 2], 19) ^ (w[i - 2] >> 10U);
    w[i] = w[i - 16] + s0 + w[i - 7] + s1;
  }
  auto [a, b, c, d, e, f, g, h] = state;
  for (std::size_t i = 0; i < 64; ++i) {
    const std::uint32_t s1 = std::rotr(e, 6) ^ std::rotr(e, 11) ^ std::rotr(e, 25);
    const std::uint32_t choice = (e & f) ^ (~e & g);
    const std::uint32_t t1 = h + s1 + choice + round_constants[i] + w[i];
    const std::uint32_t s0 = std::rotr(a, 2) ^ std::rotr(a, 13) ^ std::rotr(a, 22);
    const std::uint32_t majority = (a & b) ^ (a & c) ^ (b & c);
    // From h down to a, so that each letter takes its neighbour's value before that is
    // overwritten.
    h = g;
    g = f;
    f = e;
    e = d + t1;
    d = c;
    c = b;
    b = a;
    a = t1 + s0 + majority;
  }
  const std::array<std::uint32_t, 8> added{a, b, c, d, e, f, g, h};
  for (std::size_t i = 0; i < 8; ++i) {
    state[i] += added[i];
  }
}

bool names_a_seeded_fault(std::string_view line) {
  std::string lower(line);
  // Through unsigned char, since std::tolower is undefined for negative values.
  std::transform(lower.begin(), lower.end(), lower.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return lower.find("seeded fault") != std::string::npos;
}

} // namespace

std::string sha256_hex(std::string_view bytes) {
  std::array<std::uint32_t, 8> state = initial_state;
  Block block{};
  std::size_t filled = 0;
  const auto take = [&](unsigned char byte) {
    block[filled++] = byte;
    if (filled == block.size()) {
      compress(state, block);
      filled = 0;
    }
  };
  for (const char c : bytes) {
    take(static_cast<unsigned char>(c));
  }
  // Counted before the padding, which must not enter the length.
  const std::uint64_t bits = std::uint64_t{bytes.size()} * 8;
  take(0x80);
  // Leaves 8 bytes for the length. After 3 input bytes, 52 zeros follow the 0x80; after 60, three
  // zeros finish this block and 56 more go into the next.
  while (filled != 56) {
    take(0);
  }
  // Highest byte first; the eighth fills the block, so take() compresses it and nothing is left
  // over.
  for (int shift = 56; shift >= 0; shift -= 8) {
    take(static_cast<unsigned char>(bits >> static_cast<unsigned>(shift)));
  }
  std::string hex;
  for (const std::uint32_t word : state) {
    std::array<char, 9> digits{};
    std::snprintf(digits.data(), digits.size(), "%08x", word);
    hex += digits.data();
  }
  return hex;
}

std::string build_identity(const std::filesystem::path &program) {
  return "sha256:" + sha256_hex(read_file(program));
}

// The last matching line wins, without its line ending; nothing when no line matches.
std::optional<std::string> seeded_fault_line(std::string_view help) {
  std::optional<std::string> found;
  while (!help.empty()) {
    std::string_view line = help.substr(0, help.find('\n'));
    // The last line may have no newline to skip, hence the min.
    help.remove_prefix(std::min(help.size(), line.size() + 1));
    if (line.ends_with('\r')) {
      line.remove_suffix(1);
    }
    if (names_a_seeded_fault(line)) {
      found = std::string(line);
    }
  }
  return found;
}

std::optional<std::string> tool_fault_of(const std::filesystem::path &tool) {
  Command command(path_to_utf8(tool));
  command.arg("--help");
  command.set_stdio(Stdio::null, Stdio::pipe, Stdio::pipe);
  try {
    // Error output is piped too, but only standard output is searched.
    const Output output = run(command, help_limit);
    return seeded_fault_line(output.out);
  } catch (const std::exception &) {
    return std::nullopt; // a tool that cannot be started names no fault
  }
}

} // namespace race::stress
