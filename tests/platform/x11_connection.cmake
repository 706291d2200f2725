ravo_test(x11_error_trap_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/x11_error_trap_test.cpp
  LIBS ravo_x11 ravo_test_support LABELS x11 TIMEOUT 60)
