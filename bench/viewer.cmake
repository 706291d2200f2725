ravo_bench(viewer_bench SOURCES ${CMAKE_CURRENT_LIST_DIR}/viewer_bench.cpp LIBS ravo_lan PkgConfig::TURBOJPEG PkgConfig::SPNG)
