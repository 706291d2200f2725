ravo_test(app_flow_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/app_flow_test.cpp
  ${CMAKE_CURRENT_LIST_DIR}/../support_server/support_server.cpp
  LIBS ravo_app LABELS node ENV QT_QPA_PLATFORM=offscreen TIMEOUT 300)
# Streams the real X display to the technician.
ravo_test(app_session_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/app_session_test.cpp
  ${CMAKE_CURRENT_LIST_DIR}/../support_server/support_server.cpp
  LIBS ravo_app LABELS node x11 ENV QT_QPA_PLATFORM=offscreen TIMEOUT 300)
