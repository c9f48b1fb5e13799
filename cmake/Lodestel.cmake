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

# Whether this machine lets a test run in a network namespace of its own (root, or user
# namespaces); scripts/netns-run.sh makes it.
set(LODESTEL_HAVE_NETNS OFF)
if(NOT CMAKE_SYSTEM_NAME STREQUAL "Windows")
  execute_process(COMMAND unshare -n true RESULT_VARIABLE _netns_rc OUTPUT_QUIET ERROR_QUIET)
  if(_netns_rc EQUAL 0)
    set(LODESTEL_HAVE_NETNS ON)
  endif()
endif()

# lodestel_add_tests(LABEL l SOURCES a_test.cpp ... LIBS ... [CORE_PORTS] [PROPERTIES ...]): one
# test executable per source file, registered with CTest under the given label. CORE_PORTS: the
# suite takes the product's fixed core ports, so it runs in a network namespace of its own where
# the machine allows one (a running app or a second test run cannot take them from it), and
# otherwise holds the core_ports lock.
function(lodestel_add_tests)
  cmake_parse_arguments(T "CORE_PORTS" "" "LABEL;SOURCES;LIBS;PROPERTIES" ${ARGN})
  foreach(src IN LISTS T_SOURCES)
    get_filename_component(n ${src} NAME_WE)
    add_executable(${n} ${src})
    target_link_libraries(${n} PRIVATE lodestel_options lodestel_testsupport ${T_LIBS}
                                       GTest::gtest_main GTest::gmock)
    set(_extra)
    if(T_CORE_PORTS AND LODESTEL_HAVE_NETNS)
      add_test(NAME ${n} COMMAND ${PROJECT_SOURCE_DIR}/scripts/netns-run.sh $<TARGET_FILE:${n}>)
    else()
      add_test(NAME ${n} COMMAND ${n})
      if(T_CORE_PORTS)
        set(_extra RESOURCE_LOCK core_ports)
      endif()
    endif()
    set_tests_properties(${n} PROPERTIES LABELS "${T_LABEL}" TIMEOUT 300 ${_extra} ${T_PROPERTIES})
  endforeach()
endfunction()

# lodestel_add_bench(name source LIBS ...)
function(lodestel_add_bench name)
  cmake_parse_arguments(B "" "" "SOURCES;LIBS" ${ARGN})
  add_executable(${name} ${B_SOURCES})
  target_link_libraries(${name} PRIVATE lodestel_options ${B_LIBS} benchmark::benchmark)
endfunction()
