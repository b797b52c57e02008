// The one owner of a system resource: what it closes, and when.
#include <race/support/unique_resource.hpp>

#include <gtest/gtest.h>

#include <utility>
#include <vector>

namespace {

// A resource that is a number; what is closed is recorded in order.
struct RecordedTraits {
  using Value = int;
  static constexpr int none = -1;
  static bool holds(int value) noexcept { return value >= 0; }
  static void close(int value) noexcept { closed().push_back(value); }
  static std::vector<int> &closed() {
    static std::vector<int> record;
    return record;
  }
};
using Owner = race::detail::UniqueResource<RecordedTraits>;

// Assigning releases what the target held there and then, not when the
// source goes; every resource is closed once, by its last owner.
TEST(UniqueResource, AssigningReleasesWhatTheTargetHeldAtOnce) {
  struct Case {
    const char *name;
    int target;
    int source;
    std::vector<int> closed_by_the_assignment;
    std::vector<int> closed_in_all;
  };
  const std::vector<Case> cases{
      {"held, given another", 1, 2, {1}, {1, 2}},
      {"held, given nothing", 1, RecordedTraits::none, {1}, {1}},
      {"empty, given one", RecordedTraits::none, 2, {}, {2}},
  };
  for (const Case &each : cases) {
    RecordedTraits::closed().clear();
    {
      Owner target(each.target);
      Owner source(each.source);
      target = std::move(source);
      EXPECT_EQ(RecordedTraits::closed(), each.closed_by_the_assignment) << each.name;
      EXPECT_EQ(target.get(), each.source) << each.name;
      // What a move leaves behind is what this checks.
      // NOLINTNEXTLINE(bugprone-use-after-move)
      EXPECT_FALSE(source) << each.name;
    }
    EXPECT_EQ(RecordedTraits::closed(), each.closed_in_all) << each.name;
  }
}

} // namespace
