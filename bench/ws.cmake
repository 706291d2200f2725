# WebSocket throughput against plain TCP on loopback.
ravo_bench(bench_ws SOURCES ${CMAKE_CURRENT_LIST_DIR}/ws_bench.cpp ${CMAKE_SOURCE_DIR}/tests/support/test_certs.cpp
  LIBS ravo_rtc)
