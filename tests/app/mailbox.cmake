ravo_test(ctrl_mailbox_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/ctrl_mailbox_test.cpp LIBS ravo_app)
