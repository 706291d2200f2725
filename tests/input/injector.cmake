# Starts its own Xvfb (a 3840 x 1080 screen) rather than using $DISPLAY.
ravo_test(input_injector_test
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/injector_test.cpp
          ${CMAKE_CURRENT_LIST_DIR}/xvfb_server.cpp
          ${CMAKE_CURRENT_LIST_DIR}/x_test_client.cpp
  LIBS ravo_input X11::X11
  LABELS x11
  ENV RAVO_X_WINDOW_CLIENT=$<TARGET_FILE:x_window_client>
  TIMEOUT 300)
# The windows of other users and of TCP clients in the owner tests.
add_executable(x_window_client ${CMAKE_CURRENT_LIST_DIR}/x_window_client.cpp)
target_link_libraries(x_window_client PRIVATE X11::X11)
add_dependencies(input_injector_test x_window_client)
ravo_test(input_window_owner_test
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/window_owner_test.cpp
          ${CMAKE_CURRENT_LIST_DIR}/xvfb_server.cpp
          ${CMAKE_CURRENT_LIST_DIR}/x_test_client.cpp
  LIBS ravo_input X11::X11
  LABELS x11 root
  ENV RAVO_X_WINDOW_CLIENT=$<TARGET_FILE:x_window_client>
  TIMEOUT 120)
add_dependencies(input_window_owner_test x_window_client)
