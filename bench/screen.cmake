ravo_bench(bench_screen SOURCES ${CMAKE_CURRENT_LIST_DIR}/screen_bench.cpp LIBS ravo_screen PkgConfig::TURBOJPEG)
