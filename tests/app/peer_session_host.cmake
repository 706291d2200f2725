ravo_test(peer_session_host_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/peer_session_host_test.cpp
  LIBS ravo_app ENV QT_QPA_PLATFORM=offscreen TIMEOUT 120)
