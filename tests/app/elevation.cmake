# Administrator access through a polkit daemon and system bus of the test's
# own, with the shipped action; the agent runs as a plain user on a private
# X server that requires authorisation, beside a client of root's.
ravo_test(elevation_test
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/elevation_test.cpp ${CMAKE_SOURCE_DIR}/tests/input/xvfb_server.cpp
  LIBS ravo_app X11::X11 LABELS root
  ENV RAVO_POLKIT_ACTION=${CMAKE_SOURCE_DIR}/resources/org.ravoremote.agent.policy TIMEOUT 180)
