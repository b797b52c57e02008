// race_unit_tests' main: a child command when one is asked for, else the tests.
#include "child_commands.hpp"

#include <gtest/gtest.h>

int main(int argc, char **argv) {
  const int child_exit = race::testing::run_child_command_if_requested(argc, argv);
  if (child_exit >= 0) {
    return child_exit;
  }
  ::testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
