ravo_test(key_codes_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/key_codes_test.cpp LIBS ravo_input)
