# Starts its own headless GNOME compositor (with PipeWire and WirePlumber);
# skips where those are not installed or do not come up.
ravo_test(platform_wayland_test
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/wayland_test.cpp ${CMAKE_CURRENT_LIST_DIR}/headless_gnome.cpp
  LIBS ravo_screen PkgConfig::DBUS
  ENV RAVO_WAYLAND_CLIENT=$<TARGET_FILE:wayland_client>
  TIMEOUT 120)
set_tests_properties(platform_wayland_test PROPERTIES SKIP_REGULAR_EXPRESSION "no headless GNOME session: ")
add_executable(wayland_client ${CMAKE_CURRENT_LIST_DIR}/wayland_client.cpp)
target_include_directories(wayland_client PRIVATE ${CMAKE_SOURCE_DIR}/tests)
target_link_libraries(wayland_client PRIVATE Qt6::Gui)
add_dependencies(platform_wayland_test wayland_client)
