# The LAN listener and its rules, without windows: loopback only.
ravo_test(lan_server_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/lan_server_test.cpp
  LIBS ravo_lan_listener TIMEOUT 180)
