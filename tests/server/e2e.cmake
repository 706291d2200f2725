# The built agent and the built server in a network namespace under the shared X server.
ravo_test(server_e2e_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/e2e_server_test.cpp
  ${CMAKE_CURRENT_LIST_DIR}/server_process.cpp
  ${CMAKE_CURRENT_LIST_DIR}/../support_server/support_server.cpp
  LIBS nlohmann_json::nlohmann_json X11::X11 X11::Xtst LABELS root x11 node TIMEOUT 300)
add_dependencies(server_e2e_test RavoRemoteAgent ravo-server)
