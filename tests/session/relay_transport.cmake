# The session over the relay against the Node technician.
ravo_test(relay_transport_test
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/relay_transport_test.cpp
  LIBS ravo_session ravo_screen
  LABELS node
  TIMEOUT 180)
