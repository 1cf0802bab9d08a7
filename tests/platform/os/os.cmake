# Child program of the process and shell tests: reports what it was started with.
add_executable(os_child ${QOR_TEST_DIR}/os_child.cpp)
set_target_properties(os_child PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/tests)
add_dependencies(${QOR_TEST_TARGET} os_child)
target_compile_definitions(${QOR_TEST_TARGET} PRIVATE QOR_OS_CHILD="$<TARGET_FILE:os_child>")
# The signature tests sign with the signing tool and make their certificates with openssl.
add_dependencies(${QOR_TEST_TARGET} qor_sign)
target_compile_definitions(${QOR_TEST_TARGET} PRIVATE QOR_SIGN_TOOL="$<TARGET_FILE:qor_sign>")
