# The real sing-box core for the "realcore" test lane: the pinned versions that
# scripts/singbox-core.sh builds from the Go module into a cache outside the clone. Configure only
# looks them up; the test command (scripts/test.sh) or the target `realcores` builds them. Sets
# LODESTEL_REAL_CORES (versions) and LODESTEL_REAL_CORE_<version> (the Linux binary) and
# LODESTEL_REAL_CORE_WIN_<version> (sing-box.exe, when built). With LODESTEL_REQUIRE_REAL_CORE set
# in the environment (CI) a missing core fails the configure instead of dropping the lane.
option(LODESTEL_REAL_CORE_TESTS "Run the realcore lane when the pinned cores are built" ON)
set(LODESTEL_REAL_CORES)
if(NOT LODESTEL_REAL_CORE_TESTS)
  return()
endif()

set(_script ${PROJECT_SOURCE_DIR}/scripts/singbox-core.sh)
execute_process(COMMAND ${_script} --pinned OUTPUT_VARIABLE _pinned
                OUTPUT_STRIP_TRAILING_WHITESPACE RESULT_VARIABLE _rc)
string(REPLACE "\n" ";" _pinned "${_pinned}")
set(_missing)
foreach(v IN LISTS _pinned)
  execute_process(COMMAND ${_script} ${v} --cached OUTPUT_VARIABLE _path
                  OUTPUT_STRIP_TRAILING_WHITESPACE RESULT_VARIABLE _rc ERROR_QUIET)
  if(_rc EQUAL 0 AND EXISTS "${_path}")
    list(APPEND LODESTEL_REAL_CORES ${v})
    set(LODESTEL_REAL_CORE_${v} "${_path}")
  else()
    list(APPEND _missing ${v})
  endif()
  execute_process(COMMAND ${_script} ${v} --goos windows --cached OUTPUT_VARIABLE _path
                  OUTPUT_STRIP_TRAILING_WHITESPACE RESULT_VARIABLE _rc ERROR_QUIET)
  if(_rc EQUAL 0 AND EXISTS "${_path}")
    set(LODESTEL_REAL_CORE_WIN_${v} "${_path}")
  endif()
endforeach()

# Builds every pinned core (Linux and Windows) and configures again so the lane sees them.
set(_build_cmds)
foreach(v IN LISTS _pinned)
  list(APPEND _build_cmds COMMAND ${_script} ${v} COMMAND ${_script} ${v} --goos windows)
endforeach()
add_custom_target(realcores ${_build_cmds}
                  COMMAND ${CMAKE_COMMAND} ${CMAKE_BINARY_DIR}
                  COMMENT "Pinned sing-box cores (scripts/singbox-core.sh)" VERBATIM)

if(_missing)
  if("$ENV{LODESTEL_REQUIRE_REAL_CORE}")
    message(FATAL_ERROR "realcore lane: sing-box ${_missing} not built; "
                        "run scripts/singbox-core.sh VERSION (needs Go and the module proxy)")
  endif()
  message(STATUS "realcore lane: sing-box ${_missing} not built (build target realcores)")
endif()
message(STATUS "realcore lane: sing-box ${LODESTEL_REAL_CORES}")
