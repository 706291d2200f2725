# The LAN listener inside the real application (windows offscreen) with the
# scripted viewer; sessions stream the real X display.
ravo_test(app_lan_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/app_lan_test.cpp
  ${CMAKE_CURRENT_LIST_DIR}/lan_viewer_script.cpp
  LIBS ravo_test_support_server ravo_app LABELS node x11 ENV QT_QPA_PLATFORM=offscreen TIMEOUT 400)
