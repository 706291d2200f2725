# scripts/package's two packages: lintian, then installed, upgraded and
# purged in an overlay of this machine inside a private mount and network
# namespace, with the server started from its unit and the agent on the
# shared X server registering with it.
if(RAVO_E2E)
  add_test(NAME packages_test
    COMMAND bash ${CMAKE_CURRENT_LIST_DIR}/packages_test.sh ${CMAKE_BINARY_DIR} ${CMAKE_SOURCE_DIR})
  set_tests_properties(packages_test PROPERTIES TIMEOUT 600 LABELS "root;x11;node;e2e" SKIP_RETURN_CODE 77
    RESOURCE_LOCK x11display)
endif()
