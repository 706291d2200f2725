ravo_test(ui_dispatch_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/ui_dispatch_test.cpp
  LIBS ravo_app ENV QT_QPA_PLATFORM=offscreen)
