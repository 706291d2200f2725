ravo_fuzz(fuzz_relay_crypto
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/fuzz_relay_crypto.cpp
  LIBS ravo_session)
