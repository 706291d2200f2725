# The built binary's single-instance admission and exit codes.
add_test(NAME agent_entry_test
  COMMAND sh ${CMAKE_CURRENT_LIST_DIR}/agent_entry_test.sh $<TARGET_FILE:RavoRemoteAgent>)
set_tests_properties(agent_entry_test PROPERTIES TIMEOUT 120
  ENVIRONMENT "DBUS_SESSION_BUS_ADDRESS=disabled:;LSAN_OPTIONS=suppressions=${CMAKE_SOURCE_DIR}/tests/lsan.supp:print_suppressions=0")
# Both programs' --help, --version and refusals, against the README.
add_test(NAME command_line_test
  COMMAND sh ${CMAKE_CURRENT_LIST_DIR}/command_line_test.sh $<TARGET_FILE:RavoRemoteAgent> $<TARGET_FILE:ravo-server>
    ${CMAKE_SOURCE_DIR}/README.md)
set_tests_properties(command_line_test PROPERTIES TIMEOUT 60
  ENVIRONMENT "LSAN_OPTIONS=suppressions=${CMAKE_SOURCE_DIR}/tests/lsan.supp:print_suppressions=0")
# Two agents of one user on two X servers of their own.
add_test(NAME agent_displays_test
  COMMAND sh ${CMAKE_CURRENT_LIST_DIR}/agent_displays_test.sh $<TARGET_FILE:RavoRemoteAgent>)
set_tests_properties(agent_displays_test PROPERTIES TIMEOUT 120
  ENVIRONMENT "DBUS_SESSION_BUS_ADDRESS=disabled:;LSAN_OPTIONS=suppressions=${CMAKE_SOURCE_DIR}/tests/lsan.supp:print_suppressions=0")
