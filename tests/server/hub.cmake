# The server's protocol core and helpers, without sockets.
ravo_test(server_hub_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/hub_test.cpp
  LIBS ravo_server_core ravo_session)
ravo_test(server_parts_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/parts_test.cpp
  LIBS ravo_server_core)
# The database on SQLite and on a private PostgreSQL cluster.
ravo_test(server_store_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/store_test.cpp
  LIBS ravo_server_core)
# The socket layer against peers that stall, drop mid-write, read slowly.
ravo_test(server_net_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/net_test.cpp
  LIBS ravo_server_net TIMEOUT 120)
