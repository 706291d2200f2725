# The server's protocol core and helpers, without sockets.
ravo_test(server_hub_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/hub_test.cpp
  LIBS ravo_server_core ravo_session)
ravo_test(server_parts_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/parts_test.cpp
  LIBS ravo_server_core)
