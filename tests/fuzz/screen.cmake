ravo_fuzz(fuzz_screen_decoder SOURCES ${CMAKE_CURRENT_LIST_DIR}/screen_decoder_fuzz.cpp LIBS ravo_screen)
