# Shared helpers for the project's targets.

set(RAVO_WARNINGS -Wall -Wextra -Wno-unused-parameter)

# ravo_library(<name> [DEPS <targets...>] [SOURCES_GLOB <globs...>])
# One static library per folder; sources are picked up by glob so that new
# files need no edit here. A folder without sources becomes an interface target.
function(ravo_library name)
  cmake_parse_arguments(RL "" "" "DEPS;GLOBS" ${ARGN})
  if(NOT RL_GLOBS)
    set(RL_GLOBS "*.cpp" "linux/*.cpp")
  endif()
  set(globs)
  foreach(g IN LISTS RL_GLOBS)
    list(APPEND globs "${CMAKE_CURRENT_SOURCE_DIR}/${g}")
  endforeach()
  file(GLOB srcs CONFIGURE_DEPENDS ${globs})
  if(srcs)
    add_library(${name} STATIC ${srcs})
    target_include_directories(${name} PUBLIC ${CMAKE_SOURCE_DIR})
    target_compile_options(${name} PRIVATE ${RAVO_WARNINGS})
    target_link_libraries(${name} PUBLIC ${RL_DEPS})
  else()
    add_library(${name} INTERFACE)
    target_include_directories(${name} INTERFACE ${CMAKE_SOURCE_DIR})
    target_link_libraries(${name} INTERFACE ${RL_DEPS})
  endif()
endfunction()

# ravo_test(<name> SOURCES <files...> LIBS <targets...> [LABELS <labels...>]
#           [ENV <VAR=value...>] [TIMEOUT <seconds>])
# A GoogleTest executable registered with ctest. Label "x11" marks tests that
# need $DISPLAY (scripts/test starts Xvfb for them); label "node" marks tests
# that drive node-datachannel; label "root" marks tests that need root
# (network namespaces, tmpfs mounts).
function(ravo_test name)
  cmake_parse_arguments(RT "" "TIMEOUT" "SOURCES;LIBS;LABELS;ENV" ${ARGN})
  add_executable(${name} ${RT_SOURCES})
  # Without RAVO_E2E the end-to-end tests stay out of the build and the run;
  # the target remains (built on request) so that dependencies on it resolve.
  if("e2e" IN_LIST RT_LABELS AND NOT RAVO_E2E)
    set_target_properties(${name} PROPERTIES EXCLUDE_FROM_ALL ON)
  endif()
  if(TARGET ravo_test_pch)
    target_precompile_headers(${name} REUSE_FROM ravo_test_pch)
    target_compile_options(${name} PRIVATE -fPIC -pthread)
  endif()
  target_compile_options(${name} PRIVATE ${RAVO_WARNINGS})
  target_include_directories(${name} PRIVATE ${CMAKE_SOURCE_DIR} ${CMAKE_SOURCE_DIR}/tests)
  target_link_libraries(${name} PRIVATE ${RT_LIBS} ravo_test_support GTest::gtest GTest::gmock GTest::gtest_main
    Threads::Threads)
  if(NOT RT_TIMEOUT)
    set(RT_TIMEOUT 300)
  endif()
  if("e2e" IN_LIST RT_LABELS AND NOT RAVO_E2E)
    return()
  endif()
  add_test(NAME ${name} COMMAND ${name})
  set_tests_properties(${name} PROPERTIES TIMEOUT ${RT_TIMEOUT}
    ENVIRONMENT "RAVO_SOURCE_DIR=${CMAKE_SOURCE_DIR};RAVO_BINARY_DIR=${CMAKE_BINARY_DIR};${RT_ENV}")
  if(RT_LABELS)
    set_tests_properties(${name} PROPERTIES LABELS "${RT_LABELS}")
    # One X server is shared by the suite: tests that draw, capture or
    # inject take turns.
    if("x11" IN_LIST RT_LABELS)
      set_tests_properties(${name} PROPERTIES RESOURCE_LOCK x11display)
      # Without a display they skip (tests/support/display.h says why).
      set_tests_properties(${name} PROPERTIES SKIP_REGULAR_EXPRESSION "no X display: ")
    endif()
  endif()
endfunction()

# ravo_bench(<name> SOURCES <files...> LIBS <targets...>)
function(ravo_bench name)
  cmake_parse_arguments(RB "" "" "SOURCES;LIBS" ${ARGN})
  add_executable(${name} ${RB_SOURCES})
  target_compile_options(${name} PRIVATE ${RAVO_WARNINGS})
  target_include_directories(${name} PRIVATE ${CMAKE_SOURCE_DIR} ${CMAKE_SOURCE_DIR}/tests)
  target_link_libraries(${name} PRIVATE ${RB_LIBS} benchmark::benchmark Threads::Threads)
endfunction()

# ravo_fuzz(<name> SOURCES <files...> LIBS <targets...>)
# libFuzzer target, run by scripts/test for a bounded time over
# tests/fuzz/corpus/<name>.
function(ravo_fuzz name)
  cmake_parse_arguments(RF "" "" "SOURCES;LIBS" ${ARGN})
  add_executable(${name} ${RF_SOURCES})
  target_include_directories(${name} PRIVATE ${CMAKE_SOURCE_DIR})
  target_compile_options(${name} PRIVATE -fsanitize=fuzzer)
  target_link_options(${name} PRIVATE -fsanitize=fuzzer)
  target_link_libraries(${name} PRIVATE ${RF_LIBS})
endfunction()
