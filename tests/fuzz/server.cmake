ravo_fuzz(fuzz_server_hub SOURCES ${CMAKE_CURRENT_LIST_DIR}/fuzz_server_hub.cpp LIBS ravo_server_core)
ravo_fuzz(fuzz_server_paths SOURCES ${CMAKE_CURRENT_LIST_DIR}/fuzz_server_paths.cpp LIBS ravo_server_core)
