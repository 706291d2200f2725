ravo_test(peer_mailbox_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/peer_mailbox_test.cpp LIBS ravo_app)
