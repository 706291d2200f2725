# The built support server under load: 5,000 agents registering at once, and
# relay sessions at full speed against a plain TCP forward.
add_executable(server_bench ${CMAKE_CURRENT_LIST_DIR}/server_bench.cpp
  ${CMAKE_SOURCE_DIR}/tests/server/server_process.cpp ${CMAKE_SOURCE_DIR}/tests/support_server/support_server.cpp)
target_include_directories(server_bench PRIVATE ${CMAKE_SOURCE_DIR} ${CMAKE_SOURCE_DIR}/tests)
target_compile_options(server_bench PRIVATE ${RAVO_WARNINGS})
target_link_libraries(server_bench PRIVATE ravo_boost nlohmann_json::nlohmann_json Threads::Threads)
add_dependencies(server_bench ravo-server)
