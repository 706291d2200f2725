# The relaunch's argument list; the hand-over to an elevated copy through a
# stand-in for pkexec and through the real one (private bus, needs a display),
# run as a plain user with the copy as root.
ravo_test(relaunch_arguments_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/relaunch_arguments_test.cpp LIBS ravo_app)
ravo_test(elevation_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/elevation_test.cpp
  LIBS ravo_app LABELS root x11 ENV QT_QPA_PLATFORM=offscreen RAVO_AGENT=$<TARGET_FILE:RavoRemoteAgent> TIMEOUT 180)
