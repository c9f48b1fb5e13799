# The Windows cross build, with GoogleTest built from source by the same toolchain. Always: base,
# settings, net's context, platform, routing and the Win32 shell with their suites. With
# LODESTEL_WINDOWS_FULL (the default): the whole program — every module, lodestel.exe, the
# devserver, the test mirror and the core test double — and the suites of those modules; the C
# libraries (OpenSSL, libcurl, libzip, libpng, zlib, cpp-httplib) come from
# scripts/windows-deps.sh, which builds them once per machine into a cache outside the clone.
# Included by the root CMakeLists.txt.
option(LODESTEL_WINDOWS_FULL "Cross-build the whole program (needs scripts/windows-deps.sh)" ON)

# nlohmann-json is header-only: hand the cross compiler the host's nlohmann headers and nothing
# else from /usr/include.
set(_host_include ${CMAKE_BINARY_DIR}/host-include)
file(MAKE_DIRECTORY ${_host_include})
if(NOT EXISTS ${_host_include}/nlohmann)
  file(CREATE_LINK /usr/include/nlohmann ${_host_include}/nlohmann SYMBOLIC)
endif()
set(_nlohmann_pkg ${CMAKE_BINARY_DIR}/host-packages/nlohmann_json)
file(WRITE ${_nlohmann_pkg}/nlohmann_jsonConfig.cmake
"if(NOT TARGET nlohmann_json::nlohmann_json)
  add_library(nlohmann_json::nlohmann_json INTERFACE IMPORTED)
  set_target_properties(nlohmann_json::nlohmann_json PROPERTIES
    INTERFACE_INCLUDE_DIRECTORIES \"${_host_include}\")
endif()
")
file(READ /usr/include/nlohmann/json.hpp _nlohmann_head LIMIT 4000)
string(REGEX MATCH "version ([0-9]+\\.[0-9]+\\.[0-9]+)" _ "${_nlohmann_head}")
file(WRITE ${_nlohmann_pkg}/nlohmann_jsonConfigVersion.cmake
"set(PACKAGE_VERSION \"${CMAKE_MATCH_1}\")
if(PACKAGE_FIND_VERSION_MAJOR STREQUAL \"\" OR PACKAGE_FIND_VERSION_MAJOR EQUAL 3)
  set(PACKAGE_VERSION_COMPATIBLE TRUE)
endif()
")
set(nlohmann_json_DIR ${_nlohmann_pkg} CACHE PATH "nlohmann-json for the cross build" FORCE)

if(LODESTEL_WINDOWS_FULL)
  # The libraries' prefix: given, or asked of the script (a no-op once the cache holds them). The
  # script records the prefix in a file of this tree, so a later build that brings new library
  # versions (the ExternalProject runs the script before every build) configures again.
  set(LODESTEL_WIN_DEPS "" CACHE PATH "Prefix of the cross-built libraries (scripts/windows-deps.sh)")
  if(LODESTEL_WIN_DEPS)
    set(_win_deps ${LODESTEL_WIN_DEPS})
  else()
    set(_deps_record ${CMAKE_BINARY_DIR}/windows-deps.prefix)
    execute_process(COMMAND ${PROJECT_SOURCE_DIR}/scripts/windows-deps.sh --record ${_deps_record}
                    RESULT_VARIABLE _deps_rc)
    if(NOT _deps_rc EQUAL 0 OR NOT EXISTS ${_deps_record})
      message(FATAL_ERROR "scripts/windows-deps.sh failed (${_deps_rc})")
    endif()
    file(STRINGS ${_deps_record} _win_deps LIMIT_COUNT 1)
    set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${_deps_record}
                                                                   ${PROJECT_SOURCE_DIR}/scripts/windows-deps.sh)
  endif()
  if(NOT EXISTS ${_win_deps}/.complete)
    message(FATAL_ERROR "${_win_deps} holds no complete library build (scripts/windows-deps.sh)")
  endif()
  message(STATUS "Windows libraries: ${_win_deps}")
  list(PREPEND CMAKE_FIND_ROOT_PATH ${_win_deps})
  set(OPENSSL_USE_STATIC_LIBS ON)
  set(ZLIB_USE_STATIC_LIBS ON)
  set(OPENSSL_ROOT_DIR ${_win_deps})

  find_package(ZLIB REQUIRED)
  find_package(OpenSSL 3 REQUIRED)
  find_package(CURL REQUIRED CONFIG)
  find_package(PNG REQUIRED)
  find_package(libzip REQUIRED CONFIG)
  # The names the modules know from pkg-config on Linux.
  add_library(PkgConfig::LIBZIP INTERFACE IMPORTED GLOBAL)
  target_link_libraries(PkgConfig::LIBZIP INTERFACE libzip::zip)
  # cpp-httplib as the single header (the devserver, the test double and the test servers only).
  add_library(PkgConfig::CPP_HTTPLIB INTERFACE IMPORTED GLOBAL)
  target_include_directories(PkgConfig::CPP_HTTPLIB INTERFACE ${_win_deps}/httplib)
  target_compile_definitions(PkgConfig::CPP_HTTPLIB INTERFACE CPPHTTPLIB_OPENSSL_SUPPORT
                                                              CPPHTTPLIB_ZLIB_SUPPORT)
  target_link_libraries(PkgConfig::CPP_HTTPLIB INTERFACE OpenSSL::SSL OpenSSL::Crypto ZLIB::ZLIB
                                                         ws2_32 crypt32)
  add_library(PkgConfig::CPPHTTPLIB ALIAS PkgConfig::CPP_HTTPLIB)

  foreach(m base settings crypto net platform routing profile proxycore diag ota backend bridge)
    add_subdirectory(src/${m})
  endforeach()
else()
  add_subdirectory(src/base)
  # net's cancellation context only: the HTTP client needs libcurl and OpenSSL.
  lodestel_module(net SOURCES src/net/context.cpp DEPS lodestel_base)
  add_subdirectory(src/platform)
  add_subdirectory(src/settings)
  add_subdirectory(src/routing)
endif()
add_subdirectory(src/shell)
if(LODESTEL_WINDOWS_FULL)
  add_subdirectory(src/app)
endif()

if(LODESTEL_BUILD_TESTS)
  enable_testing()
  set(INSTALL_GTEST OFF CACHE BOOL "" FORCE)
  set(BUILD_GMOCK ON CACHE BOOL "" FORCE)
  add_subdirectory(/usr/src/googletest ${CMAKE_BINARY_DIR}/googletest EXCLUDE_FROM_ALL)

  add_library(lodestel_testsupport STATIC tests/support/test_support.cpp)
  target_link_libraries(lodestel_testsupport PUBLIC lodestel_options lodestel_base GTest::gtest)
  target_include_directories(lodestel_testsupport PUBLIC ${PROJECT_SOURCE_DIR}/tests/support)

  add_subdirectory(tests/settings)
  add_subdirectory(tests/routing)
  add_subdirectory(tests/platform)
  add_subdirectory(tests/shell/windows)
  if(LODESTEL_WINDOWS_FULL)
    add_subdirectory(tools/testmirror)
    add_subdirectory(tools/fakecore)
    foreach(t crypto net profile proxycore diag ota backend bridge)
      add_subdirectory(tests/${t})
    endforeach()
    add_subdirectory(tests/app/windows)
    # Flag parsing only: the GTK shell's suites there are not built without the GTK desktop.
    add_subdirectory(tests/desktop)
  endif()
endif()

if(LODESTEL_WINDOWS_FULL)
  add_subdirectory(tools/devserver)
endif()
