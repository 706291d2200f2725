# Clipboard sync in sessions with a node-datachannel technician; the windows
# run on the X server so that xclip shares their clipboard.
ravo_test(app_clipboard_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/app_clipboard_test.cpp
  LIBS ravo_test_support_server ravo_app
  LABELS node x11
  ENV QT_QPA_PLATFORM=xcb DBUS_SESSION_BUS_ADDRESS=disabled:
  TIMEOUT 300)
