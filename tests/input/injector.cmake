# Starts its own Xvfb (a 3840 x 1080 screen) rather than using $DISPLAY.
ravo_test(input_injector_test
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/injector_test.cpp
          ${CMAKE_CURRENT_LIST_DIR}/xvfb_server.cpp
          ${CMAKE_CURRENT_LIST_DIR}/x_test_client.cpp
  LIBS ravo_input X11::X11
  LABELS x11
  TIMEOUT 300)
