# SPDX-License-Identifier: MIT
# Cross-builds for 64-bit Windows with Debian's MinGW-w64 (posix threads) against
# the libraries that scripts/windows/build-deps.sh builds into its cache:
#
#   cmake -S . -B build-windows -G Ninja \
#     -DCMAKE_TOOLCHAIN_FILE=cmake/mingw-w64-x86_64.cmake \
#     -DORVANDI_WINDOWS_DEPS_DIR="$(bash scripts/windows/build-deps.sh --print-dir)"
#
# ORVANDI_WINDOWS_DEPS_DIR may also come from the environment. Tests run under
# Wine through scripts/windows/wine-run.
#
# The GCC runtime stays shared (libgcc_s_seh-1.dll, libstdc++-6.dll,
# libwinpthread-1.dll, deployed beside the programs): Qt is a set of DLLs built
# by the same compiler, and one shared C++ runtime gives the programs and every
# Qt DLL one heap, one set of exception tables and one copy of the standard
# library's state, where a static runtime would put a copy into each module.
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR x86_64)

set(_orvandi_triple x86_64-w64-mingw32)
set(CMAKE_C_COMPILER ${_orvandi_triple}-gcc-posix)
set(CMAKE_CXX_COMPILER ${_orvandi_triple}-g++-posix)
set(CMAKE_RC_COMPILER ${_orvandi_triple}-windres)
set(CMAKE_AR ${_orvandi_triple}-gcc-ar-posix CACHE FILEPATH "")
set(CMAKE_RANLIB ${_orvandi_triple}-gcc-ranlib-posix CACHE FILEPATH "")

if(NOT ORVANDI_WINDOWS_DEPS_DIR AND DEFINED ENV{ORVANDI_WINDOWS_DEPS_DIR})
  set(ORVANDI_WINDOWS_DEPS_DIR "$ENV{ORVANDI_WINDOWS_DEPS_DIR}")
endif()
set(ORVANDI_WINDOWS_DEPS_DIR "${ORVANDI_WINDOWS_DEPS_DIR}" CACHE PATH
  "Dependency cache made by scripts/windows/build-deps.sh (holds jpeg/, zlib/, libdeflate/, qt/, gtest/)")
# try_compile projects read this file again: hand them the same folder.
list(APPEND CMAKE_TRY_COMPILE_PLATFORM_VARIABLES ORVANDI_WINDOWS_DEPS_DIR)

set(CMAKE_FIND_ROOT_PATH /usr/${_orvandi_triple})
if(ORVANDI_WINDOWS_DEPS_DIR)
  foreach(_part IN ITEMS jpeg zlib libdeflate qt gtest)
    if(IS_DIRECTORY "${ORVANDI_WINDOWS_DEPS_DIR}/${_part}")
      list(APPEND CMAKE_FIND_ROOT_PATH "${ORVANDI_WINDOWS_DEPS_DIR}/${_part}")
      list(APPEND CMAKE_PREFIX_PATH "${ORVANDI_WINDOWS_DEPS_DIR}/${_part}")
    endif()
  endforeach()
endif()
# Programs (moc, uic, rcc, nasm) are the build machine's; libraries, headers and
# CMake packages only the target's.
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

# Qt's host tools come from Debian's qt6-base-dev-tools (same Qt version).
set(QT_HOST_PATH /usr CACHE PATH "")
set(QT_HOST_PATH_CMAKE_DIR /usr/lib/x86_64-linux-gnu/cmake CACHE PATH "")

# Test programs (and gtest_discover_tests) run under Wine, in the Wine
# prefix ORVANDI_WINEPREFIX (the build folder's own where scripts/windows/
# test.sh makes the build, so that runs of it side by side never share a
# Wine server; empty: the one beside the dependency cache, see wine-env.sh).
if(NOT ORVANDI_WINEPREFIX AND DEFINED ENV{ORVANDI_WINEPREFIX})
  set(ORVANDI_WINEPREFIX "$ENV{ORVANDI_WINEPREFIX}")
endif()
set(ORVANDI_WINEPREFIX "${ORVANDI_WINEPREFIX}" CACHE PATH "The Wine prefix the tests run in (empty: beside the cache)")
list(APPEND CMAKE_TRY_COMPILE_PLATFORM_VARIABLES ORVANDI_WINEPREFIX)
get_filename_component(_orvandi_source "${CMAKE_CURRENT_LIST_DIR}/.." ABSOLUTE)
if(ORVANDI_WINEPREFIX)
  set(CMAKE_CROSSCOMPILING_EMULATOR
    "env;ORVANDI_WINEPREFIX=${ORVANDI_WINEPREFIX};${_orvandi_source}/scripts/windows/wine-run;${ORVANDI_WINDOWS_DEPS_DIR}")
else()
  set(CMAKE_CROSSCOMPILING_EMULATOR
    "${_orvandi_source}/scripts/windows/wine-run;${ORVANDI_WINDOWS_DEPS_DIR}")
endif()
