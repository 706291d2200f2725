ravo_bench(rtc_peer_bench SOURCES ${CMAKE_SOURCE_DIR}/bench/rtc_peer_bench.cpp
  LIBS ravo_rtc nlohmann_json::nlohmann_json GTest::gtest)
