ravo_test(screen_worker_pool_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/worker_pool_test.cpp LIBS ravo_screen TIMEOUT 120)
