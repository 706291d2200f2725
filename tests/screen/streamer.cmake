ravo_test(screen_streamer_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/streamer_test.cpp LIBS ravo_screen TIMEOUT 180)
