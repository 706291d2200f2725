# WebSocket client and server of the rtc library.
ravo_test(rtc_ws_url
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/ws_url_test.cpp
  LIBS ravo_rtc
  TIMEOUT 60)

# Also checks that the agent tells the failures' texts apart.
ravo_test(rtc_ws
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/ws_socket_test.cpp
  LIBS ravo_rtc ravo_signaling
  TIMEOUT 180)

ravo_test(rtc_ws_node
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/ws_node_test.cpp
  LIBS ravo_rtc
  LABELS node
  TIMEOUT 180)

ravo_test(rtc_ws_netns
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/ws_netns_test.cpp
  LIBS ravo_rtc
  LABELS root
  TIMEOUT 60)
