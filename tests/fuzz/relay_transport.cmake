ravo_fuzz(fuzz_relay_transport
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/fuzz_relay_transport.cpp
  LIBS ravo_session)
