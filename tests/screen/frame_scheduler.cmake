ravo_test(screen_frame_scheduler_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/frame_scheduler_test.cpp LIBS ravo_screen
  TIMEOUT 60)
