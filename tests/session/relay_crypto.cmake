ravo_test(relay_crypto_test
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/relay_crypto_test.cpp
  LIBS ravo_session OpenSSL::Crypto)
