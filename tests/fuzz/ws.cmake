ravo_fuzz(fuzz_ws_url SOURCES ${CMAKE_CURRENT_LIST_DIR}/ws_url_fuzz.cpp LIBS ravo_rtc)
