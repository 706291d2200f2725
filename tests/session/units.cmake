ravo_test(session_units_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/session_units_test.cpp
  LIBS ravo_session)
ravo_test(rtc_session_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/rtc_session_test.cpp
  LIBS ravo_session TIMEOUT 180)
