# A separate program prints the device serial text, so that the test can
# compare several runs of a fresh process.
add_executable(disk_id_print ${QOR_TEST_DIR}/disk_id_print.cpp)
target_link_libraries(disk_id_print PRIVATE qor_service)
set_target_properties(disk_id_print PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/tests)
add_dependencies(${QOR_TEST_TARGET} disk_id_print)
target_compile_definitions(${QOR_TEST_TARGET}
                           PRIVATE QOR_DISK_ID_PRINT="$<TARGET_FILE:disk_id_print>")
