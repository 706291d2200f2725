# The built agent and the built server in a network namespace under the shared X server.
ravo_test(server_e2e_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/e2e_server_test.cpp
  LIBS ravo_test_server_process ravo_test_support_server nlohmann_json::nlohmann_json X11::X11 X11::Xtst LABELS root x11 node e2e TIMEOUT 300)
add_dependencies(server_e2e_test RavoRemoteAgent ravo-server)
