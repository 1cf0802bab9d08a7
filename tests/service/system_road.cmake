# The whole system on one road: the real service starts the real client, whose store pages
# drive a game from download to play, against the local portal and a real prosody.
add_dependencies(${QOR_TEST_TARGET} qorclient client_skin fake_game)
target_compile_definitions(${QOR_TEST_TARGET} PRIVATE
  QOR_CLIENT_PROGRAM="$<TARGET_FILE:qorclient>"
  QOR_CLIENT_SKIN_ARCHIVE="${CMAKE_BINARY_DIR}/bin/skin/client.ui"
  QOR_SYSTEM_ROAD_ARTEFACTS="${CMAKE_BINARY_DIR}/tests/system-road")
qor_integration_tests("^SystemRoadTest\\.")
