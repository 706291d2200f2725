# scripts/run-server keeps its CA and login between runs; its options.
add_test(NAME run_server_test
  COMMAND bash ${CMAKE_CURRENT_LIST_DIR}/run_server_test.sh $<TARGET_FILE:ravo-server> ${CMAKE_SOURCE_DIR})
set_tests_properties(run_server_test PROPERTIES TIMEOUT 120 LABELS node)
