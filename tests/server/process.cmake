# Starts the built server for the tests and the benchmark; compiled once.
add_library(ravo_test_server_process STATIC ${CMAKE_CURRENT_LIST_DIR}/server_process.cpp)
target_compile_options(ravo_test_server_process PRIVATE ${RAVO_WARNINGS})
target_link_libraries(ravo_test_server_process PUBLIC ravo_test_support nlohmann_json::nlohmann_json Threads::Threads)
