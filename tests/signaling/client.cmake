ravo_test(signal_client_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/signal_client_test.cpp
  LIBS ravo_test_support_server ravo_signaling nlohmann_json::nlohmann_json LABELS node TIMEOUT 240)
