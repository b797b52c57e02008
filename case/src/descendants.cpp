// The descendant reaper, apart from the platform: its bound, its report of
// what it could not end, and its runs at the release and on interruption.
#include "descendants_internal.hpp"

#include <race/case/descendants.hpp>
#include <race/support/stdio.hpp>

#include <exception>
#include <mutex>

namespace race {
namespace {

// How long the ending may take in all: a killed process ends within
// milliseconds, unless the kernel holds it in an uninterruptible wait.
constexpr std::chrono::seconds ending_limit{5};

void end_and_report(detail::GivenProcesses &given, bool reap) noexcept {
  try {
    std::string report;
    try {
      for (const UnendedProcess &process : detail::end_descendants(given, reap, ending_limit)) {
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

DescendantReaper::DescendantReaper()
    : ending_(std::make_shared<std::mutex>()), given_(detail::adopt_orphaned_descendants()) {
  // On interruption it runs in its turn, and once more after the rest: what
  // was started meanwhile is ended too.
  end_on_interrupt_ = std::make_unique<InterruptCleanup>(
      [ending = ending_, given = given_] {
        const std::lock_guard lock(*ending);
        end_and_report(*given, false);
      },
      InterruptCleanup::Runs::also_after_rest);
}

DescendantReaper::~DescendantReaper() {
  // Ended while the clean-up is still armed: an interruption meanwhile waits
  // for this pass and then makes its own, instead of ending the program half
  // way through it.
  {
    const std::lock_guard lock(*ending_);
    end_and_report(*given_, true);
  }
  end_on_interrupt_.reset();
}

} // namespace race
