# A stand-in client program that records how it was started.
add_executable(fake_client ${QOR_TEST_DIR}/fake_client.cpp)
set_target_properties(fake_client PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/tests)
add_dependencies(${QOR_TEST_TARGET} fake_client)
target_compile_definitions(${QOR_TEST_TARGET} PRIVATE QOR_FAKE_CLIENT="$<TARGET_FILE:fake_client>")
