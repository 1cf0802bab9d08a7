# The popup runs as a real offscreen window over the service's packed skin; the end-to-end
# tests load the real libIM.so and run prosody (tests/peers), and those carry the label
# integration.
add_dependencies(${QOR_TEST_TARGET} IM service_skin)
target_include_directories(${QOR_TEST_TARGET} PRIVATE ${CMAKE_SOURCE_DIR}/tests/peers)
target_compile_definitions(${QOR_TEST_TARGET} PRIVATE
  QOR_IM_LIBRARY="$<TARGET_FILE:IM>"
  QOR_SERVICE_SKIN_DIR="${CMAKE_BINARY_DIR}/bin/skin"
  QOR_TEST_OUTPUT_DIR="${CMAKE_BINARY_DIR}/tests"
  QOR_PROSODY_PEER_SCRIPT="${CMAKE_SOURCE_DIR}/tests/peers/prosody_peer.py")

qor_integration_tests("MessageCentreServerTest")
