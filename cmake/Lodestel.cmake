# Shared compile settings and helpers for every target of the project.

add_library(lodestel_options INTERFACE)
target_compile_options(lodestel_options INTERFACE -Wall -Wextra -Wno-unused-parameter)
target_include_directories(lodestel_options INTERFACE ${PROJECT_SOURCE_DIR}/src
                                                      ${PROJECT_BINARY_DIR}/generated)
find_package(Threads REQUIRED)
target_link_libraries(lodestel_options INTERFACE Threads::Threads)

# lodestel_module(NAME SOURCES... [DEPS ...]): one static library per source folder, named
# lodestel_<NAME>.
function(lodestel_module name)
  cmake_parse_arguments(M "" "" "SOURCES;DEPS" ${ARGN})
  add_library(lodestel_${name} STATIC ${M_SOURCES})
  target_link_libraries(lodestel_${name} PUBLIC lodestel_options ${M_DEPS})
endfunction()

# lodestel_add_tests(LABEL l SOURCES a_test.cpp ... LIBS ... [PROPERTIES ...]): one test
# executable per source file, registered with CTest under the given label.
function(lodestel_add_tests)
  cmake_parse_arguments(T "" "" "LABEL;SOURCES;LIBS;PROPERTIES" ${ARGN})
  foreach(src IN LISTS T_SOURCES)
    get_filename_component(n ${src} NAME_WE)
    add_executable(${n} ${src})
    target_link_libraries(${n} PRIVATE lodestel_options lodestel_testsupport ${T_LIBS}
                                       GTest::gtest_main GTest::gmock)
    add_test(NAME ${n} COMMAND ${n})
    set_tests_properties(${n} PROPERTIES LABELS "${T_LABEL}" TIMEOUT 300 ${T_PROPERTIES})
  endforeach()
endfunction()

# lodestel_add_bench(name source LIBS ...)
function(lodestel_add_bench name)
  cmake_parse_arguments(B "" "" "SOURCES;LIBS" ${ARGN})
  add_executable(${name} ${B_SOURCES})
  target_link_libraries(${name} PRIVATE lodestel_options ${B_LIBS} benchmark::benchmark)
endfunction()
