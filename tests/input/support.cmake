ravo_test(input_support_test
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/support_test.cpp
  LIBS ravo_input)
ravo_test(input_filters_test
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/filters_test.cpp
  LIBS ravo_input)
