# Cross-build for 64-bit Windows with Debian's mingw-w64 (posix-threads
# variant), running the Windows programs under Wine.
#
#   cmake -S . -B build-win -G Ninja \
#         -DCMAKE_TOOLCHAIN_FILE=cmake/mingw-w64-x86_64.cmake -DMINGW_PREFIX=<deps>
#   MINGW_PREFIX=<deps> cmake --preset mingw      (the same)
#
# MINGW_PREFIX is the folder that scripts/windows-deps.sh fills with the
# Windows builds of the dependencies; libraries, headers and packages are
# looked up there and in the mingw sysroot only, never among the host's.

set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR x86_64)

set(_race_triplet x86_64-w64-mingw32)
set(CMAKE_C_COMPILER ${_race_triplet}-gcc-posix)
set(CMAKE_CXX_COMPILER ${_race_triplet}-g++-posix)
set(CMAKE_RC_COMPILER ${_race_triplet}-windres)
set(CMAKE_AR ${_race_triplet}-gcc-ar-posix CACHE FILEPATH "Archiver")
set(CMAKE_RANLIB ${_race_triplet}-gcc-ranlib-posix CACHE FILEPATH "Archive indexer")

# try_compile re-reads this file with an empty cache: hand the prefix on.
list(APPEND CMAKE_TRY_COMPILE_PLATFORM_VARIABLES MINGW_PREFIX)
if(NOT MINGW_PREFIX AND DEFINED ENV{MINGW_PREFIX})
  set(MINGW_PREFIX "$ENV{MINGW_PREFIX}")
endif()

set(CMAKE_FIND_ROOT_PATH /usr/${_race_triplet} ${MINGW_PREFIX})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

# Without this, pkg-config silently answers with the host's .pc files.
if(MINGW_PREFIX)
  set(ENV{PKG_CONFIG_LIBDIR} "${MINGW_PREFIX}/lib/pkgconfig:${MINGW_PREFIX}/share/pkgconfig")
  set(ENV{PKG_CONFIG_SYSROOT_DIR} "")
endif()

# Fully static: each .exe then imports only system DLLs. With the runtime
# libraries alone made static, the posix-threads runtime still pulls in
# libwinpthread-1.dll, which Wine cannot find (exit code 53, no message).
set(CMAKE_EXE_LINKER_FLAGS_INIT "-static")

# ctest (and test discovery) run the Windows programs through Wine. wine64 is
# called directly: Debian's wine wrapper prints a hint about the missing
# 32-bit Wine on every start.
find_program(RACE_WINE64 NAMES wine64 PATHS /usr/lib/wine NO_DEFAULT_PATH)
if(NOT RACE_WINE64)
  find_program(RACE_WINE64 NAMES wine64 wine)
endif()
# Debian's wine64 has no preloader, so it claims Windows' fixed addresses only
# after Linux has laid the process out at random, and now and then something
# already sits where the shared user data page must go: the program ends at
# once ("failed to map the shared user data: c0000018", silent under
# WINEDEBUG=-all). So wine64 runs without address randomisation, which Wine's
# own children inherit; where setarch may not turn it off (a container's
# seccomp filter), wine64 runs as it is.
find_program(RACE_SETARCH NAMES setarch)
set(race_wine_without_aslr 1)
if(RACE_SETARCH)
  execute_process(COMMAND "${RACE_SETARCH}" -R true RESULT_VARIABLE race_wine_without_aslr
                  OUTPUT_QUIET ERROR_QUIET)
endif()
if(RACE_WINE64 AND race_wine_without_aslr EQUAL 0)
  set(CMAKE_CROSSCOMPILING_EMULATOR "${RACE_SETARCH};-R;${RACE_WINE64}")
elseif(RACE_WINE64)
  set(CMAKE_CROSSCOMPILING_EMULATOR "${RACE_WINE64}")
endif()
