# The standard headers nearly every file includes, parsed once per target.
set(NIMBREL_COMMON_HEADERS
    <algorithm> <filesystem> <functional> <map> <memory> <optional> <string> <string_view>
    <utility> <variant> <vector>)

# One static library per top-level folder; every .cpp below the folder belongs to it,
# so adding a file never means editing a build file.
function(nimbrel_library name)
  file(GLOB_RECURSE sources CONFIGURE_DEPENDS ${CMAKE_SOURCE_DIR}/${name}/*.cpp)
  if(NOT sources)
    set(sources ${CMAKE_SOURCE_DIR}/cmake/empty.cpp)
  endif()
  add_library(${name} STATIC ${sources})
  target_include_directories(${name} PUBLIC ${CMAKE_SOURCE_DIR})
  set_target_properties(${name} PROPERTIES UNITY_BUILD ${NIMBREL_UNITY} UNITY_BUILD_BATCH_SIZE ${NIMBREL_UNITY_BATCH})
  target_precompile_headers(${name} PRIVATE ${NIMBREL_COMMON_HEADERS})
endfunction()

# One GoogleTest binary per folder of tests/. Its files are compiled a few at a time as one
# (a unity build) over one precompiled header shared by every test binary: GoogleTest, GoogleMock
# and the JSON tree are parsed once, not once per file.
function(nimbrel_test_folder folder)
  file(GLOB_RECURSE sources CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/${folder}/*.cpp)
  if(NOT sources)
    return()
  endif()
  set(target ${folder}Tests)
  add_executable(${target} ${sources})
  target_link_libraries(${target} PRIVATE ${ARGN} GTest::gtest GTest::gmock GTest::gtest_main nlohmann_json::nlohmann_json)
  target_include_directories(${target} PRIVATE ${CMAKE_CURRENT_SOURCE_DIR})
  target_compile_definitions(${target} PRIVATE NIMBREL_BINARY="$<TARGET_FILE:nimbrel>" NIMBREL_TEST_HELPERS="${CMAKE_CURRENT_BINARY_DIR}")
  set_target_properties(${target} PROPERTIES UNITY_BUILD ${NIMBREL_UNITY} UNITY_BUILD_BATCH_SIZE ${NIMBREL_UNITY_BATCH})
  get_property(shared GLOBAL PROPERTY NIMBREL_TEST_PCH_OWNER)
  if(shared)
    target_precompile_headers(${target} REUSE_FROM ${shared})
  else()
    target_precompile_headers(${target} PRIVATE <gtest/gtest.h> <gmock/gmock.h> <nlohmann/json.hpp> ${NIMBREL_COMMON_HEADERS})
    set_property(GLOBAL PROPERTY NIMBREL_TEST_PCH_OWNER ${target})
  endif()
  add_dependencies(${target} nimbrel)
  # One CTest test per suite rather than per test: a sanitized test program takes about a third
  # of a second to start and end, and there are three and a half times as many tests as suites.
  set(suites ${CMAKE_CURRENT_BINARY_DIR}/${target}_suites.cmake)
  add_custom_command(TARGET ${target} POST_BUILD
    COMMAND ${CMAKE_COMMAND} -D TEST_BINARY=$<TARGET_FILE:${target}> -D OUTPUT=${suites}
            -D TEST_TIMEOUT=600 -P ${CMAKE_SOURCE_DIR}/cmake/DiscoverSuites.cmake
    BYPRODUCTS ${suites} VERBATIM)
  # Read by CTest; a program that was not built shows as one test that fails.
  set(include ${CMAKE_CURRENT_BINARY_DIR}/${target}_include.cmake)
  file(WRITE ${include}
       "if(EXISTS [==[${suites}]==])\n  include([==[${suites}]==])\n"
       "else()\n  add_test(${target}_NOT_BUILT ${target}_NOT_BUILT)\nendif()\n")
  set_property(DIRECTORY APPEND PROPERTY TEST_INCLUDE_FILES ${include})
endfunction()
