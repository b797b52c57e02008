#include "descendants_internal.hpp"

#include <race/descendants.hpp>
#include <race/stdio.hpp>

#include <exception>

namespace race {
namespace {

// How long the ending may take in all: a killed process ends within
// milliseconds, unless the kernel holds it in an uninterruptible wait.
constexpr std::chrono::seconds ending_limit{5};

void end_and_report(bool reap) noexcept {
  try {
    std::string report;
    try {
      for (const UnendedProcess &process : detail::end_child_processes(reap, ending_limit)) {
        report += "left behind: process " + std::to_string(process.process_id) + ": " +
                  process.reason + "\n";
      }
    } catch (const std::exception &error) {
      report += "left behind: the processes that are still running could not be looked for: " +
                std::string(error.what()) + "\n";
    }
    write_stderr(report);
  } catch (const std::exception &) {
    // Nothing more can be said: standard error is gone, or memory.
  }
}

} // namespace

DescendantReaper::DescendantReaper() {
  detail::adopt_orphaned_descendants();
  end_on_interrupt_ = std::make_unique<InterruptCleanup>([] { end_and_report(false); });
}

DescendantReaper::~DescendantReaper() {
  end_on_interrupt_.reset();
  end_and_report(true);
}

} // namespace race
