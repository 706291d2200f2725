ravo_bench(rtc_peer_bench SOURCES ${CMAKE_SOURCE_DIR}/bench/rtc_peer_bench.cpp
  LIBS ravo_rtc nlohmann_json::nlohmann_json GTest::gtest)
ravo_bench(rtc_connect_bench SOURCES ${CMAKE_SOURCE_DIR}/bench/rtc_connect_bench.cpp
  LIBS ravo_rtc nlohmann_json::nlohmann_json GTest::gtest)
# The Node helpers are found from the source root the benchmarks were built from.
foreach(b rtc_peer_bench rtc_connect_bench)
  target_compile_definitions(${b} PRIVATE RAVO_SOURCE_ROOT="${CMAKE_SOURCE_DIR}")
endforeach()
