ravo_fuzz(fuzz_flow_messages SOURCES ${CMAKE_CURRENT_LIST_DIR}/fuzz_flow_messages.cpp
  LIBS ravo_signaling ravo_session nlohmann_json::nlohmann_json)
