// The load average on Windows, which keeps none: the rule goes by run times
// alone there.
#include <race/stress/stress_load.hpp>

namespace race::stress {

std::optional<double> system_load_per_core() { return std::nullopt; }

} // namespace race::stress
