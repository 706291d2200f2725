ravo_test(signal_messages_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/signal_messages_test.cpp
  LIBS ravo_signaling)
