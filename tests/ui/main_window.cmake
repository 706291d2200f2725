ravo_test(main_window_test
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/main_window_test.cpp
  LIBS ravo_ui Qt6::Test
  ENV QT_QPA_PLATFORM=offscreen
  TIMEOUT 120)
