ravo_fuzz(fuzz_sdp SOURCES ${CMAKE_CURRENT_LIST_DIR}/fuzz_sdp.cpp LIBS ravo_rtc)
ravo_fuzz(fuzz_dcep SOURCES ${CMAKE_CURRENT_LIST_DIR}/fuzz_dcep.cpp LIBS ravo_rtc)
