# Helpers every test may use: bounded waits, child processes, certificates,
# temporary folders, the display check. Linked into each ravo_test.
add_library(ravo_test_support STATIC
  ${CMAKE_CURRENT_LIST_DIR}/child_process.cpp
  ${CMAKE_CURRENT_LIST_DIR}/display.cpp
  ${CMAKE_CURRENT_LIST_DIR}/test_certs.cpp)
target_include_directories(ravo_test_support PUBLIC ${CMAKE_SOURCE_DIR}/tests)
target_compile_options(ravo_test_support PRIVATE ${RAVO_WARNINGS})
target_link_libraries(ravo_test_support PUBLIC OpenSSL::SSL OpenSSL::Crypto X11::X11 Threads::Threads)
