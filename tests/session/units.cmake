ravo_test(session_units_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/session_units_test.cpp
  LIBS ravo_session)
ravo_test(rtc_session_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/rtc_session_test.cpp
  LIBS ravo_session TIMEOUT 180)
# A party in the middle of both paths' signalling, our peers on both legs.
ravo_test(middle_party_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/middle_party_test.cpp
  LIBS ravo_session TIMEOUT 120)
