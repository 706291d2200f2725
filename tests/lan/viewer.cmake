ravo_test(lan_viewer_connection_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/viewer_connection_test.cpp
  LIBS ravo_lan TIMEOUT 180)
ravo_test(lan_viewer_layout_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/viewer_layout_test.cpp LIBS ravo_lan)
