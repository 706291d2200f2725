# The built binary's single-instance admission and exit codes.
add_test(NAME agent_entry_test
  COMMAND sh ${CMAKE_CURRENT_LIST_DIR}/agent_entry_test.sh $<TARGET_FILE:RavoRemoteAgent>)
set_tests_properties(agent_entry_test PROPERTIES TIMEOUT 120
  ENVIRONMENT "DBUS_SESSION_BUS_ADDRESS=disabled:;LSAN_OPTIONS=suppressions=${CMAKE_SOURCE_DIR}/tests/lsan.supp:print_suppressions=0")
