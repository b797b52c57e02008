# Third-party dependencies, all from Debian packages (or, for a Windows
# cross-build, from the prefix that scripts/windows-deps.sh prepares).
find_package(Threads REQUIRED)
find_package(nlohmann_json 3.10 CONFIG REQUIRED)

if(CMAKE_CROSSCOMPILING AND WIN32)
  # GoogleTest from the prefix; without it, built here from Debian's sources.
  find_package(GTest CONFIG QUIET)
  if(NOT GTest_FOUND)
    set(RACE_GOOGLETEST_SOURCE_DIR /usr/src/googletest CACHE PATH "GoogleTest sources")
    set(INSTALL_GTEST OFF CACHE BOOL "" FORCE)
    # SYSTEM: its headers, like those of an installed GoogleTest, are no
    # place for the project's warnings.
    add_subdirectory("${RACE_GOOGLETEST_SOURCE_DIR}" "${CMAKE_BINARY_DIR}/_googletest"
                     EXCLUDE_FROM_ALL SYSTEM)
  endif()
else()
  find_package(GTest REQUIRED)
endif()

if(WIN32 OR RACE_STATIC_PROGRAMS)
  # A static utf8proc (the mingw prefix, vcpkg's static triplets, or the
  # archive of Debian's package for static programs), found without
  # pkg-config, under the target name used on every platform. Its header
  # declares the functions dllimport on Windows unless UTF8PROC_STATIC is set.
  find_path(UTF8PROC_INCLUDE_DIR utf8proc.h REQUIRED)
  if(WIN32)
    find_library(UTF8PROC_LIBRARY NAMES utf8proc utf8proc_static REQUIRED)
  else()
    find_library(UTF8PROC_LIBRARY NAMES libutf8proc.a REQUIRED)
  endif()
  add_library(PkgConfig::UTF8PROC INTERFACE IMPORTED)
  target_include_directories(PkgConfig::UTF8PROC INTERFACE "${UTF8PROC_INCLUDE_DIR}")
  target_link_libraries(PkgConfig::UTF8PROC INTERFACE "${UTF8PROC_LIBRARY}")
  target_compile_definitions(PkgConfig::UTF8PROC INTERFACE UTF8PROC_STATIC)
else()
  find_package(PkgConfig REQUIRED)
  pkg_check_modules(UTF8PROC REQUIRED IMPORTED_TARGET libutf8proc)
endif()

option(RACE_BUILD_BENCHMARKS "Build the benchmarks (needs Google Benchmark)" OFF)
