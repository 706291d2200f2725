ravo_test(peer_unit_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/peer_unit_test.cpp
  LIBS ravo_rtc nlohmann_json::nlohmann_json TIMEOUT 240)
ravo_test(peer_interop_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/peer_interop_test.cpp
  LIBS ravo_rtc nlohmann_json::nlohmann_json LABELS node TIMEOUT 300)
ravo_test(peer_turn_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/peer_turn_test.cpp
  LIBS ravo_rtc nlohmann_json::nlohmann_json LABELS node TIMEOUT 180)
ravo_test(peer_hostile_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/peer_hostile_test.cpp
  LIBS ravo_rtc ravo_session nlohmann_json::nlohmann_json TIMEOUT 120)
