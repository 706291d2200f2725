ravo_test(log_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/log_test.cpp LIBS ravo_platform)
ravo_test(platform_text_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/text_test.cpp LIBS ravo_platform)
