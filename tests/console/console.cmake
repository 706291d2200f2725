# The technician's console: its pure parts in Node, and the whole of it in
# Debian's chromium against the built server and agent (namespace, own Xvfb).
find_program(RAVO_NODE node)
if(RAVO_NODE)
  add_test(NAME console_unit_test
    COMMAND ${RAVO_NODE} --test ${CMAKE_CURRENT_LIST_DIR}/unit.test.mjs)
  set_tests_properties(console_unit_test PROPERTIES LABELS node TIMEOUT 60)
  add_test(NAME console_browser_test COMMAND ${RAVO_NODE} ${CMAKE_CURRENT_LIST_DIR}/browser.test.mjs)
  set_tests_properties(console_browser_test PROPERTIES LABELS "node;e2e" TIMEOUT 120 SKIP_RETURN_CODE 77)
  add_test(NAME console_hostile_test COMMAND ${RAVO_NODE} ${CMAKE_CURRENT_LIST_DIR}/hostile.test.mjs)
  set_tests_properties(console_hostile_test PROPERTIES LABELS "node;e2e" TIMEOUT 120 SKIP_RETURN_CODE 77)
  foreach(variant direct agent_end relay)
    set(_extra)
    if(variant STREQUAL relay)
      set(_extra --relay)
    elseif(variant STREQUAL agent_end)
      set(_extra --end-from-agent)
    endif()
    add_test(NAME console_e2e_${variant}_test
      COMMAND ${RAVO_NODE} ${CMAKE_CURRENT_LIST_DIR}/e2e.test.mjs
        --server $<TARGET_FILE:ravo-server> --agent $<TARGET_FILE:RavoRemoteAgent>
        --source ${PROJECT_SOURCE_DIR} ${_extra})
    set_tests_properties(console_e2e_${variant}_test PROPERTIES
      LABELS "node;root;x11;e2e" TIMEOUT 300 SKIP_RETURN_CODE 77 RESOURCE_LOCK ravo_console_e2e)
  endforeach()
endif()
