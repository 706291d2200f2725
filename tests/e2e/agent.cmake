# The built agent in a network namespace under the shared X server.
ravo_test(e2e_agent_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/e2e_agent_test.cpp
  ${CMAKE_CURRENT_LIST_DIR}/../lan/lan_viewer_script.cpp
  LIBS ravo_test_support_server ravo_screen nlohmann_json::nlohmann_json X11::X11 X11::Xtst LABELS root x11 node e2e TIMEOUT 300)
add_dependencies(e2e_agent_test RavoRemoteAgent)
