# A change on agent A's screen to its appearance in B's LAN viewer canvas over
# loopback, against the same change through A's capture and encoder alone
# (median of 50 changes). Uses $DISPLAY, or its own Xvfb when that is unset.
ravo_bench(viewer_latency_bench SOURCES ${CMAKE_CURRENT_LIST_DIR}/viewer_latency_bench.cpp
  ${CMAKE_SOURCE_DIR}/tests/input/xvfb_server.cpp LIBS ravo_app X11::X11)
