ravo_test(screen_capture_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/capture_test.cpp
  LIBS ravo_screen X11::X11 X11::Xfixes X11::Xtst LABELS x11 TIMEOUT 120)
