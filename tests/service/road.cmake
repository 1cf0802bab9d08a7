# Stand-ins for the programs on the other side of the service's queues: a game the service
# starts, and a running client that ends when the service tells it "need-login".
foreach(program fake_game waiting_client)
  add_executable(${program} ${QOR_TEST_DIR}/${program}.cpp)
  target_link_libraries(${program} PRIVATE qor_core)
  target_include_directories(${program} PRIVATE ${CMAKE_SOURCE_DIR})
  set_target_properties(${program} PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/tests)
  add_dependencies(${QOR_TEST_TARGET} ${program})
endforeach()
target_compile_definitions(${QOR_TEST_TARGET} PRIVATE QOR_FAKE_GAME="$<TARGET_FILE:fake_game>"
                                                      QOR_WAITING_CLIENT="$<TARGET_FILE:waiting_client>"
                                                      QOR_DEMO_GAME="$<TARGET_FILE:demo_game>")
# The demo portal's games carry the demo game program.
add_dependencies(${QOR_TEST_TARGET} demo_game)
# The whole download road (torrent, installation, a game's run) takes some seconds.
qor_integration_tests("^(DownloadRoad|DemoGameRoad)Test\\.")
