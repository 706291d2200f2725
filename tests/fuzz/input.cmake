ravo_fuzz(fuzz_input_message SOURCES ${CMAKE_CURRENT_LIST_DIR}/input_message_fuzz.cpp LIBS ravo_input)
