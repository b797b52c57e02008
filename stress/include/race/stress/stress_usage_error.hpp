// The error of a command line that cannot be run as it stands: the runner's
// options, a duration, a shard, the merge's arguments.
#pragma once

#include <stdexcept>

namespace race::stress {

// A command line that cannot be run as it stands; what() says why.
class UsageError : public std::runtime_error {
public:
  using std::runtime_error::runtime_error;
};

} // namespace race::stress
