ravo_test(platform_sysinfo_test
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/sysinfo_test.cpp
  LIBS ravo_platform
  LABELS root
  TIMEOUT 120)
