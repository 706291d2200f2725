ravo_fuzz(fuzz_relay_crypto
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/fuzz_relay_crypto.cpp ${CMAKE_SOURCE_DIR}/session/relay_crypto.cpp
  LIBS OpenSSL::Crypto)
