# The whole system on one road: the real service starts the real client, whose store pages
# drive a game from download to play, against the local portal and a real prosody.
add_dependencies(${QOR_TEST_TARGET} qorclient client_skin fake_game)
target_compile_definitions(${QOR_TEST_TARGET} PRIVATE
  QOR_CLIENT_PROGRAM="$<TARGET_FILE:qorclient>"
  QOR_CLIENT_SKIN_ARCHIVE="${CMAKE_BINARY_DIR}/bin/skin/client.ui"
  QOR_SYSTEM_ROAD_ARTEFACTS="${CMAKE_BINARY_DIR}/tests/system-road")
set(system_road_labels_file ${CMAKE_CURRENT_BINARY_DIR}/${QOR_TEST_TARGET}_system_road_labels.cmake)
file(WRITE ${system_road_labels_file} "
foreach(test IN LISTS ${QOR_TEST_TARGET}_TESTS)
  if(test MATCHES \"^SystemRoadTest\\\\.\")
    set_tests_properties(\${test} PROPERTIES LABELS integration TIMEOUT 90)
  endif()
endforeach()
")
set_property(DIRECTORY APPEND PROPERTY TEST_INCLUDE_FILES ${system_road_labels_file})
