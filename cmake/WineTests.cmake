# The Windows layer of the Linux build's test run: cross-builds the Windows tree with mingw-w64
# (the windows-cross preset's settings, in build/windows-cross) and registers one CTest test,
# label "windows", that runs its suites under Wine through scripts/wine-tests.sh. Skipped when
# the cross compiler, Wine or the GoogleTest sources are missing. The C libraries come from
# scripts/windows-deps.sh (built once per machine into a cache outside the clone).
option(LODESTEL_WINDOWS_TESTS "Cross-build for Windows and run its suites under Wine" ON)
if(NOT LODESTEL_WINDOWS_TESTS)
  return()
endif()

find_program(LODESTEL_MINGW_CXX x86_64-w64-mingw32-g++-posix)
find_program(LODESTEL_WINE64 NAMES wine64 PATHS /usr/lib/wine /usr/lib64/wine)
if(NOT LODESTEL_MINGW_CXX OR NOT LODESTEL_WINE64 OR NOT EXISTS /usr/src/googletest/CMakeLists.txt)
  message(STATUS "Windows tests under Wine: skipped "
                 "(needs g++-mingw-w64-x86-64-posix, wine64 and googletest)")
  return()
endif()

# The whole Windows program (every module, lodestel.exe, the tools) with the libraries of
# scripts/windows-deps.sh (the first build on a machine compiles them, which takes a while); OFF
# keeps only the platform layer, settings, routing and the shell.
option(LODESTEL_WINDOWS_FULL "Cross-build the whole Windows program for the Wine tests" ON)

include(ExternalProject)
# Shared by every Linux build tree (and the preset), so a test run cross-builds once. Not part of
# `all`: a plain build makes the Linux program; the test command (scripts/test.sh) or this
# target by name builds the Windows tree, and the Wine test builds it first when it is stale.
set(_cross_dir ${PROJECT_SOURCE_DIR}/build/windows-cross)
ExternalProject_Add(lodestel_windows_cross
  EXCLUDE_FROM_ALL TRUE
  SOURCE_DIR ${PROJECT_SOURCE_DIR}
  BINARY_DIR ${_cross_dir}
  CMAKE_GENERATOR Ninja
  CMAKE_ARGS
    -DCMAKE_TOOLCHAIN_FILE=${PROJECT_SOURCE_DIR}/cmake/toolchains/mingw-w64-x86_64.cmake
    -DCMAKE_BUILD_TYPE=Debug
    -DLODESTEL_BUILD_DESKTOP=OFF
    -DLODESTEL_BUILD_BENCH=OFF
    -DLODESTEL_WINDOWS_FULL=${LODESTEL_WINDOWS_FULL}
  # The machine's two cores are shared with the outer build.
  BUILD_COMMAND ${CMAKE_COMMAND} --build ${_cross_dir} -- -j2
  BUILD_ALWAYS ON
  INSTALL_COMMAND "")
# Before every build: a no-op while the cached libraries match the machine's source packages
# and toolchain; otherwise it builds them and records the new prefix, and the cross tree
# configures itself again.
if(LODESTEL_WINDOWS_FULL)
  ExternalProject_Add_Step(lodestel_windows_cross windows_deps
    COMMAND ${PROJECT_SOURCE_DIR}/scripts/windows-deps.sh --record ${_cross_dir}/windows-deps.prefix
    DEPENDEES configure
    DEPENDERS build
    ALWAYS ON
    COMMENT "Windows libraries (scripts/windows-deps.sh)")
endif()

# Brings the cross tree up to date (nothing to do after scripts/test.sh built it).
add_test(NAME windows_cross_build
         COMMAND ${CMAKE_COMMAND} --build ${CMAKE_BINARY_DIR} --target lodestel_windows_cross)
set_tests_properties(windows_cross_build PROPERTIES LABELS windows TIMEOUT 3600
                                                    FIXTURES_SETUP windows_cross)

# Wine's timing on a machine busy with the Linux suites can fail a deadline-bound case once; a
# failing suite runs a second time, and fails the run only if it fails again.
add_test(NAME windows_wine_tests COMMAND ${PROJECT_SOURCE_DIR}/scripts/wine-tests.sh ${_cross_dir}
                                         --repeat until-pass:2)
# It runs in a network namespace of its own (scripts/wine-tests.sh), so the product's fixed
# core ports that its suites take are not the Linux suites' ports.
set_tests_properties(windows_wine_tests PROPERTIES LABELS windows TIMEOUT 1800
                                                   FIXTURES_REQUIRED windows_cross)
