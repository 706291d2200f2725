# Headers nearly every test parses, compiled once: each ravo_test reuses this
# precompiled header (a test must still include what it uses).
file(CONFIGURE OUTPUT ${CMAKE_CURRENT_BINARY_DIR}/test_pch.cpp CONTENT "")
add_library(ravo_test_pch OBJECT ${CMAKE_CURRENT_BINARY_DIR}/test_pch.cpp)
# A precompiled header is ignored where the code model or the predefined
# macros differ: Qt makes its users compile with -fPIC and GLib with
# -pthread, so every test does both.
target_compile_options(ravo_test_pch PRIVATE ${RAVO_WARNINGS} -fPIC -pthread)
target_link_libraries(ravo_test_pch PRIVATE GTest::gtest Threads::Threads)
# Only GoogleTest and the standard library: a project or JSON header here
# would change what the headers a test includes see.
target_precompile_headers(ravo_test_pch PRIVATE
  <gtest/gtest.h>
  <algorithm> <atomic> <chrono> <condition_variable> <cstdint> <cstdlib> <cstring> <filesystem>
  <fstream> <functional> <map> <memory> <mutex> <optional> <set> <sstream> <string> <string_view>
  <thread> <utility> <variant> <vector>)

# Helpers every test may use: bounded waits, child processes, certificates,
# temporary folders, the display check. Linked into each ravo_test.
add_library(ravo_test_support STATIC
  ${CMAKE_CURRENT_LIST_DIR}/child_process.cpp
  ${CMAKE_CURRENT_LIST_DIR}/display.cpp
  ${CMAKE_CURRENT_LIST_DIR}/test_certs.cpp
  ${CMAKE_CURRENT_LIST_DIR}/x_events.cpp)
target_include_directories(ravo_test_support PUBLIC ${CMAKE_SOURCE_DIR}/tests)
target_compile_options(ravo_test_support PRIVATE ${RAVO_WARNINGS})
target_link_libraries(ravo_test_support PUBLIC OpenSSL::SSL OpenSSL::Crypto X11::X11 X11::Xtst Threads::Threads)

# The scriptable support server (a Node child process), compiled once for the
# tests that drive it.
add_library(ravo_test_support_server STATIC ${CMAKE_SOURCE_DIR}/tests/support_server/support_server.cpp)
target_compile_options(ravo_test_support_server PRIVATE ${RAVO_WARNINGS})
target_link_libraries(ravo_test_support_server PUBLIC ravo_test_support nlohmann_json::nlohmann_json)
