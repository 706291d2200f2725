ravo_fuzz(fuzz_lan_messages SOURCES ${CMAKE_CURRENT_LIST_DIR}/fuzz_lan_messages.cpp LIBS ravo_lan_listener)
