# TOOL_EXE: the absolute path of the tool under test, compiled into the race
# program. By default it is the stand-in tool that this project builds.

# A path as the program sees it at run time: under Wine a Linux path /x/y is
# Z:\x\y.
function(race_runtime_path out path)
  if(CMAKE_CROSSCOMPILING AND WIN32 AND path MATCHES "^/")
    string(REPLACE "/" "\\" path "Z:${path}")
  endif()
  set(${out} "${path}" PARENT_SCOPE)
endfunction()

set(RACE_STANDIN_DIR "${CMAKE_BINARY_DIR}/standin")
set(RACE_STANDIN_BUILD_PATH "${RACE_STANDIN_DIR}/vesk${CMAKE_EXECUTABLE_SUFFIX}")
race_runtime_path(_race_default_tool "${RACE_STANDIN_BUILD_PATH}")

set(TOOL_EXE "${_race_default_tool}" CACHE STRING
    "Absolute path of the tool under test (default: the stand-in built here)")

if(TOOL_EXE STREQUAL _race_default_tool)
  set(RACE_TOOL_IS_STANDIN ON)
else()
  set(RACE_TOOL_IS_STANDIN OFF)
  if(NOT (TOOL_EXE MATCHES "^/" OR TOOL_EXE MATCHES "^[A-Za-z]:[\\\\/]" OR TOOL_EXE MATCHES "^\\\\\\\\"))
    message(FATAL_ERROR "TOOL_EXE must be an absolute path: '${TOOL_EXE}'")
  endif()
  if(NOT CMAKE_CROSSCOMPILING AND NOT EXISTS "${TOOL_EXE}")
    message(WARNING "TOOL_EXE '${TOOL_EXE}' does not exist yet; the race case will fail to start it until it does")
  endif()
endif()
message(STATUS "TOOL_EXE: ${TOOL_EXE}")
