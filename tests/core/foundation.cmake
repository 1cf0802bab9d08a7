# Child program of the single-instance and autostart tests: real processes race for
# the lock files and write the autostart entry for their own path.
add_executable(foundation_child ${QOR_TEST_DIR}/foundation_child.cpp)
target_link_libraries(foundation_child PRIVATE qor_core)
set_target_properties(foundation_child PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/tests)
add_dependencies(${QOR_TEST_TARGET} foundation_child)
target_compile_definitions(${QOR_TEST_TARGET}
                           PRIVATE FOUNDATION_CHILD="$<TARGET_FILE:foundation_child>")
