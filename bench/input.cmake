# Input messages handled per second against bare XTest calls, on a private
# Xvfb. Prints the ratio; the goal is at least 0.9.
ravo_bench(input_bench
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/input_bench.cpp ${CMAKE_SOURCE_DIR}/tests/input/xvfb_server.cpp
  LIBS ravo_input X11::X11 X11::Xtst)
