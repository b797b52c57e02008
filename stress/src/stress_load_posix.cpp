// The load average on POSIX systems, which tell it through getloadavg.
#include <race/stress/stress_load.hpp>

#include <array>
#include <cstdlib> // getloadavg, which the C library declares beside the standard
#include <thread>

namespace race::stress {

std::optional<double> system_load_per_core() {
  std::array<double, 1> load{};
  const unsigned cores = std::thread::hardware_concurrency();
  if (::getloadavg(load.data(), 1) != 1 || cores == 0) {
    return std::nullopt;
  }
  return load[0] / cores;
}

} // namespace race::stress
