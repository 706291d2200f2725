ravo_test(relay_crypto_test
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/relay_crypto_test.cpp
  LIBS ravo_session)
# The same exchange against a technician written on Node's crypto.
ravo_test(relay_crypto_node_test
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/relay_crypto_node_test.cpp
  LIBS ravo_session
  LABELS node
  TIMEOUT 120)
