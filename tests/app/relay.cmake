# Whole sessions over the relay, streaming the real X display.
ravo_test(app_relay_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/app_relay_test.cpp ${CMAKE_CURRENT_LIST_DIR}/x_pointer.cpp
  LIBS ravo_app ravo_test_support_server X11::X11 LABELS node x11 ENV QT_QPA_PLATFORM=offscreen TIMEOUT 300)
