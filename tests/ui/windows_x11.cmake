# Without a session bus, libdbus's autolaunch attempt leaks under ASan; the
# windows need no D-Bus here.
ravo_test(windows_x11_test
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/windows_x11_test.cpp
  LIBS ravo_ui Qt6::Test X11::X11
  LABELS x11
  ENV DBUS_SESSION_BUS_ADDRESS=disabled:
  TIMEOUT 120)
