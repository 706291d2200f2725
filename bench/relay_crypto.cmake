# Prints relay frame sealing plus opening against a bare AES-256-GCM loop.
ravo_bench(relay_crypto_bench
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/relay_crypto_bench.cpp
  LIBS ravo_session)
