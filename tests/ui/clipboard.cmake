# The clipboard with xclip as the other program.
ravo_test(clipboard_x11_test
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/clipboard_x11_test.cpp
  LIBS ravo_ui Qt6::Test X11::X11
  LABELS x11
  ENV DBUS_SESSION_BUS_ADDRESS=disabled:
  TIMEOUT 120)
