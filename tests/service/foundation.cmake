# The service program itself runs in these tests.
add_dependencies(${QOR_TEST_TARGET} qor)
target_compile_definitions(${QOR_TEST_TARGET} PRIVATE QOR_SERVICE_PROGRAM="$<TARGET_FILE:qor>")
