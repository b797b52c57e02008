# The seeded faults of the stand-in, by name: the one list that the build,
# the tests' fault builds, seeded_fault.cpp (which checks its own table
# against it as it compiles) and scripts/detection-table.sh take them from.
# A fault of STANDIN_RANDOM_FAULTS strikes at random, once in
# STANDIN_FAULT_RATE times; one of STANDIN_INTERLEAVING_FAULTS has no random
# trigger: it strikes whenever its interleaving occurs, in a window that a
# sleep of STANDIN_FAULT_WINDOW_MS widens.
#
# Run as a script (cmake -P), it prints the two lists, one a line:
#   random: NAME...
#   interleaving: NAME...
set(STANDIN_RANDOM_FAULTS listener-duplicate listener-drop hook-check-peek listener-repeat-on-stop)
set(STANDIN_INTERLEAVING_FAULTS check-then-act stop-drops-held send-visible-before-body
                                hook-check-ignores-claim)
set(STANDIN_KNOWN_FAULTS ${STANDIN_RANDOM_FAULTS} ${STANDIN_INTERLEAVING_FAULTS})

if(CMAKE_SCRIPT_MODE_FILE STREQUAL CMAKE_CURRENT_LIST_FILE)
  list(JOIN STANDIN_RANDOM_FAULTS " " random)
  list(JOIN STANDIN_INTERLEAVING_FAULTS " " interleaving)
  execute_process(COMMAND "${CMAKE_COMMAND}" -E echo "random: ${random}")
  execute_process(COMMAND "${CMAKE_COMMAND}" -E echo "interleaving: ${interleaving}")
endif()
