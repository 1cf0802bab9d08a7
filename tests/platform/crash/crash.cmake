# Child program of the crash-report tests: installs crash reporting and crashes.
add_executable(crash_child ${QOR_TEST_DIR}/crash_child.cpp)
target_link_libraries(crash_child PRIVATE qor_crash)
# Frame names in the report's backtrace.
target_link_options(crash_child PRIVATE -rdynamic)
set_target_properties(crash_child PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/tests)
add_dependencies(${QOR_TEST_TARGET} crash_child)
target_compile_definitions(${QOR_TEST_TARGET} PRIVATE QOR_CRASH_CHILD="$<TARGET_FILE:crash_child>")
