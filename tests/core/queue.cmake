# Child program of the queue tests: another process on the other end of a queue.
add_executable(queue_peer ${QOR_TEST_DIR}/queue_peer.cpp)
target_link_libraries(queue_peer PRIVATE qor_core)
target_include_directories(queue_peer PRIVATE ${CMAKE_SOURCE_DIR} ${QOR_TEST_DIR})
set_target_properties(queue_peer PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/tests)
add_dependencies(${QOR_TEST_TARGET} queue_peer)
target_compile_definitions(${QOR_TEST_TARGET} PRIVATE QOR_QUEUE_PEER="$<TARGET_FILE:queue_peer>")
