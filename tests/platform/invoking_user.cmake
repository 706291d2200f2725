ravo_test(platform_invoking_user_test
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/invoking_user_test.cpp
  LIBS ravo_platform
  TIMEOUT 60)
