# Built from the source itself: the engine needs only OpenSSL, not the rest
# of the session library.
ravo_test(relay_crypto_test
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/relay_crypto_test.cpp ${CMAKE_SOURCE_DIR}/session/relay_crypto.cpp
  LIBS OpenSSL::Crypto)
# The same exchange against a technician written on Node's crypto.
ravo_test(relay_crypto_node_test
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/relay_crypto_node_test.cpp ${CMAKE_SOURCE_DIR}/session/relay_crypto.cpp
  LIBS OpenSSL::Crypto
  LABELS node
  TIMEOUT 120)
