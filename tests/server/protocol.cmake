# The built server against the agent's signaling client and a Node technician.
ravo_test(server_protocol_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/protocol_test.cpp
  LIBS ravo_test_server_process ravo_test_support_server ravo_server_core ravo_signaling ravo_rtc nlohmann_json::nlohmann_json LABELS node TIMEOUT 240)
add_dependencies(server_protocol_test ravo-server)
