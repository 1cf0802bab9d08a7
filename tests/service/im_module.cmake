# The messaging module loads the real libIM.so from the program folder.
add_dependencies(${QOR_TEST_TARGET} IM)
target_compile_definitions(${QOR_TEST_TARGET} PRIVATE QOR_IM_LIBRARY="$<TARGET_FILE:IM>")
