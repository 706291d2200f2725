ravo_test(file_name_test
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/file_name_test.cpp
  LIBS ravo_transfer)
ravo_test(file_transfer_test
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/file_transfer_test.cpp
          ${CMAKE_CURRENT_LIST_DIR}/file_send_test.cpp
          ${CMAKE_CURRENT_LIST_DIR}/file_back_to_back_test.cpp
  LIBS ravo_transfer nlohmann_json::nlohmann_json
  TIMEOUT 600)
# Mounts small tmpfs file systems to run out of space for real.
ravo_test(file_disk_full_test
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/file_disk_full_test.cpp
  LIBS ravo_transfer nlohmann_json::nlohmann_json
  LABELS root)
