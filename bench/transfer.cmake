# Prints engine-to-engine file throughput against a direct file write.
ravo_bench(transfer_bench SOURCES ${CMAKE_CURRENT_LIST_DIR}/transfer_bench.cpp LIBS ravo_transfer)
