ravo_bench(bench_workload SOURCES ${CMAKE_CURRENT_LIST_DIR}/workload_bench.cpp LIBS ravo_screen X11::X11)
