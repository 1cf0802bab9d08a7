# The qor program tests run the real service from an installation folder of their own, with
# stand-ins for the programs it starts, the local portal and a real prosody.
add_executable(stand_in_program ${QOR_TEST_DIR}/stand_in_program.cpp)
target_link_libraries(stand_in_program PRIVATE qor_core)
set_target_properties(stand_in_program PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/tests)
add_dependencies(${QOR_TEST_TARGET} stand_in_program qor IM service_skin)
target_compile_definitions(${QOR_TEST_TARGET} PRIVATE
  QOR_STAND_IN_PROGRAM="$<TARGET_FILE:stand_in_program>"
  QOR_IM_LIBRARY_FILE="$<TARGET_FILE:IM>"
  QOR_SERVICE_SKIN_ARCHIVE="${CMAKE_BINARY_DIR}/bin/skin/service.ui"
  QOR_PROGRAM_TEST_DIR="${CMAKE_BINARY_DIR}/tests"
  QOR_PROSODY_PEER_SCRIPT="${CMAKE_SOURCE_DIR}/tests/peers/prosody_peer.py")

# They start the whole program and its browser engine: the integration label.
qor_integration_tests("^QorProgramTest\\.")
