// What the system-call gate costs a tool: a child that renames a file under
// the root back and forth N times, run plain, under the gate with the
// command not held (each call answered "continue" at once by the
// supervisor), and under the gate with every rename held and let go by a
// scheduler loop. Prints the median time of each over the runs and the cost
// per gated call in microseconds, with one line starting with "RESULT".
//
//   gate_cost [--renames N] [--runs R]   (defaults: 2000 renames, 9 runs)
//
// Linux only.
#include <race/support/fs.hpp>
#include <race/support/process.hpp>
#include <race/support/syscall_gate.hpp>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

// The child's part: N renames of root/a to root/b and back.
int rename_back_and_forth(const fs::path &root, long renames) {
  const std::string first = (root / "a").string();
  const std::string second = (root / "b").string();
  for (long done = 0; done < renames; ++done) {
    const bool forth = done % 2 == 0;
    if (std::rename(forth ? first.c_str() : second.c_str(),
                    forth ? second.c_str() : first.c_str()) != 0) {
      return 1;
    }
  }
  return 0;
}

enum class Way { plain, unheld, held };

double run_once(const std::string &self, const fs::path &root, long renames, Way way) {
  race::write_file(root / "a", "");
  fs::remove(root / "b");
  race::Command command(self);
  command.arg("--child").arg(root.string()).arg(std::to_string(renames));
  const auto start = Clock::now();
  if (way == Way::plain) {
    race::Child::start(command).wait();
  } else {
    race::SyscallGate gate(root);
    gate.hold(1, way == Way::held);
    race::Child child = gate.start(command, 1);
    while (child.try_wait().outcome == race::ExitCheck::Outcome::running) {
      if (const auto call = gate.next(Clock::now() + std::chrono::milliseconds(5))) {
        gate.let_go(call->id);
      }
    }
    child.wait();
  }
  return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

double median(std::vector<double> values) {
  std::ranges::sort(values);
  return values[values.size() / 2];
}

long option(int argc, char **argv, std::string_view name, long fallback) {
  for (int index = 1; index + 1 < argc; ++index) {
    if (argv[index] == name) {
      return std::strtol(argv[index + 1], nullptr, 10);
    }
  }
  return fallback;
}

} // namespace

int main(int argc, char **argv) {
  if (argc == 4 && std::string_view(argv[1]) == "--child") {
    return rename_back_and_forth(argv[2], std::strtol(argv[3], nullptr, 10));
  }
  if (const auto reason = race::SyscallGate::unavailable()) {
    std::fprintf(stderr, "gate_cost: %s\n", reason->c_str());
    return 1;
  }
  const long renames = option(argc, argv, "--renames", 2000);
  const long runs = option(argc, argv, "--runs", 9);
  const std::string self = fs::canonical("/proc/self/exe").string();
  const fs::path root = race::create_private_temp_dir();
  std::vector<double> plain;
  std::vector<double> unheld;
  std::vector<double> held;
  for (long run = 0; run < runs; ++run) {
    plain.push_back(run_once(self, root, renames, Way::plain));
    unheld.push_back(run_once(self, root, renames, Way::unheld));
    held.push_back(run_once(self, root, renames, Way::held));
  }
  race::remove_tree(root);
  const double per_call = 1000.0 / static_cast<double>(renames);
  const double plain_ms = median(plain);
  const double unheld_ms = median(unheld);
  const double held_ms = median(held);
  std::printf("%-28s %10s\n", "way (median of runs)", "ms");
  std::printf("%-28s %10.2f\n", "plain", plain_ms);
  std::printf("%-28s %10.2f\n", "gate, answered at once", unheld_ms);
  std::printf("%-28s %10.2f\n", "gate, held and let go", held_ms);
  std::printf("RESULT renames=%ld runs=%ld plain_us_per_call=%.2f unheld_extra_us_per_call=%.2f "
              "held_extra_us_per_call=%.2f\n",
              renames, runs, plain_ms * per_call, (unheld_ms - plain_ms) * per_call,
              (held_ms - plain_ms) * per_call);
  return 0;
}
