# Clipboard sync in sessions with a node-datachannel technician; the windows
# run on the X server so that xclip shares their clipboard.
ravo_test(app_clipboard_test
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/app_clipboard_test.cpp ${CMAKE_CURRENT_LIST_DIR}/../support_server/support_server.cpp
  LIBS ravo_app
  LABELS node x11
  ENV QT_QPA_PLATFORM=xcb DBUS_SESSION_BUS_ADDRESS=disabled:
  TIMEOUT 300)
