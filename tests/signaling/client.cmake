ravo_test(signal_client_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/signal_client_test.cpp
  ${CMAKE_CURRENT_LIST_DIR}/../support_server/support_server.cpp
  LIBS ravo_signaling nlohmann_json::nlohmann_json LABELS node TIMEOUT 240)
