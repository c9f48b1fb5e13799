# The Windows cross build: only the modules that need nothing beyond the standard library and
# nlohmann-json (base, settings, net's context, platform, routing) and their test suites, with
# GoogleTest built from source by the same toolchain. Included by the root CMakeLists.txt.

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

add_subdirectory(src/base)
# net's cancellation context only: the HTTP client needs libcurl and OpenSSL.
lodestel_module(net SOURCES src/net/context.cpp DEPS lodestel_base)
add_subdirectory(src/platform)
add_subdirectory(src/settings)
add_subdirectory(src/routing)
add_subdirectory(src/shell)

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
endif()
