ravo_test(app_flow_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/app_flow_test.cpp
  LIBS ravo_test_support_server ravo_app LABELS node ENV QT_QPA_PLATFORM=offscreen TIMEOUT 300)
# Streams the real X display to the technician.
ravo_test(app_session_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/app_session_test.cpp
  LIBS ravo_test_support_server ravo_app LABELS node x11 ENV QT_QPA_PLATFORM=offscreen TIMEOUT 300)
# The first start without a server and each reason a connection fails, on
# real sockets, as texts and pictures.
ravo_test(app_first_run_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/first_run_test.cpp
  LIBS ravo_app ENV QT_QPA_PLATFORM=offscreen TIMEOUT 120)
