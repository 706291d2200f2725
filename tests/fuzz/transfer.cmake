ravo_fuzz(fuzz_file_transfer SOURCES ${CMAKE_CURRENT_LIST_DIR}/fuzz_file_transfer.cpp LIBS ravo_transfer)
ravo_fuzz(fuzz_file_name SOURCES ${CMAKE_CURRENT_LIST_DIR}/fuzz_file_name.cpp LIBS ravo_transfer)
