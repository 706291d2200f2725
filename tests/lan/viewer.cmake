ravo_test(lan_viewer_connection_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/viewer_connection_test.cpp
  LIBS ravo_lan TIMEOUT 180)
ravo_test(lan_viewer_layout_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/viewer_layout_test.cpp LIBS ravo_lan)
# Two built agents, one viewing the other, in a network namespace with their
# own X servers.
add_test(NAME lan_viewer_e2e_test COMMAND bash ${CMAKE_CURRENT_LIST_DIR}/viewer_e2e.sh)
set_tests_properties(lan_viewer_e2e_test PROPERTIES LABELS "root;node;e2e" TIMEOUT 240 SKIP_RETURN_CODE 77
  ENVIRONMENT "RAVO_SOURCE_DIR=${CMAKE_SOURCE_DIR};RAVO_BINARY_DIR=${CMAKE_BINARY_DIR}")
ravo_test(lan_viewer_app_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/viewer_app_test.cpp
  LIBS ravo_app ravo_test_support_server LABELS node ENV QT_QPA_PLATFORM=offscreen TIMEOUT 300)
# Without a session bus, libdbus's autolaunch attempt leaks under ASan.
ravo_test(lan_viewer_window_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/viewer_window_test.cpp
  LIBS ravo_lan Qt6::Test LABELS x11 ENV DBUS_SESSION_BUS_ADDRESS=disabled: TIMEOUT 180)
