# A stand-in client program that records how it was started.
add_executable(fake_client ${QOR_TEST_DIR}/fake_client.cpp)
set_target_properties(fake_client PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/tests)
add_dependencies(${QOR_TEST_TARGET} fake_client)
target_compile_definitions(${QOR_TEST_TARGET} PRIVATE QOR_FAKE_CLIENT="$<TARGET_FILE:fake_client>")
# The client's own reading of its command line, run on what the service would start it with.
add_executable(client_line_print ${QOR_TEST_DIR}/client_line_print.cpp)
target_link_libraries(client_line_print PRIVATE qor_client)
target_include_directories(client_line_print PRIVATE ${CMAKE_SOURCE_DIR})
set_target_properties(client_line_print PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/tests)
add_dependencies(${QOR_TEST_TARGET} client_line_print)
target_compile_definitions(${QOR_TEST_TARGET}
                           PRIVATE QOR_CLIENT_LINE_PRINT="$<TARGET_FILE:client_line_print>")
# A program that holds a single-instance object (the client's, the updater's, a game's).
add_executable(mutex_holder ${QOR_TEST_DIR}/mutex_holder.cpp)
target_link_libraries(mutex_holder PRIVATE qor_core)
set_target_properties(mutex_holder PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/tests)
add_dependencies(${QOR_TEST_TARGET} mutex_holder)
target_compile_definitions(${QOR_TEST_TARGET} PRIVATE QOR_MUTEX_HOLDER="$<TARGET_FILE:mutex_holder>")
