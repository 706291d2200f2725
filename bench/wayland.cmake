# Wayland capture cost per frame and per changed area against X11 on the
# same content; needs Xvfb and the headless GNOME pieces (skips without).
# The test client and the test helpers come with the tests.
if(RAVO_TESTS)
ravo_bench(wayland_bench
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/wayland_bench.cpp ${CMAKE_SOURCE_DIR}/tests/platform/headless_gnome.cpp
          ${CMAKE_SOURCE_DIR}/tests/input/xvfb_server.cpp
  LIBS ravo_wayland ravo_test_support PkgConfig::DBUS X11::X11)
add_dependencies(wayland_bench wayland_client)
endif()
