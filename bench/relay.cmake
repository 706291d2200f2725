# Screen and file throughput over the relay against plain bytes on the same
# secure WebSocket connection.
ravo_bench(bench_relay SOURCES ${CMAKE_CURRENT_LIST_DIR}/relay_bench.cpp ${CMAKE_SOURCE_DIR}/tests/support/test_certs.cpp
  LIBS ravo_session ravo_transfer)
