ravo_fuzz(fuzz_profile SOURCES ${CMAKE_CURRENT_LIST_DIR}/fuzz_profile.cpp LIBS ravo_config)
ravo_fuzz(fuzz_config_validate SOURCES ${CMAKE_CURRENT_LIST_DIR}/fuzz_config_validate.cpp LIBS ravo_config)
