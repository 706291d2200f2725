ravo_test(config_profile_test
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/profile_test.cpp
  LIBS ravo_config
  TIMEOUT 120)
ravo_test(config_agent_config_test
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/agent_config_test.cpp
  LIBS ravo_config OpenSSL::Crypto
  TIMEOUT 120)
