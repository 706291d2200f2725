ravo_test(settings_lock_test
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/settings_lock_test.cpp
  LIBS ravo_config
  TIMEOUT 60)
