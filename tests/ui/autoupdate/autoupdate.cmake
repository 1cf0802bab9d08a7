# The updater tests run the setup download and the real programs against the local portal;
# the window tests read the packed skins from the program folder.
find_package(Qt6 REQUIRED COMPONENTS Test)
target_link_libraries(${QOR_TEST_TARGET} PRIVATE Qt6::Test)
target_compile_definitions(${QOR_TEST_TARGET} PRIVATE
  QOR_PORTAL_SCRIPT="${CMAKE_SOURCE_DIR}/portal/portal.py"
  QOR_BIN_DIR="${CMAKE_BINARY_DIR}/bin"
  QOR_TEST_OUTPUT_DIR="${CMAKE_BINARY_DIR}/tests")
target_include_directories(${QOR_TEST_TARGET} PRIVATE ${CMAKE_SOURCE_DIR}/tests/peers)
add_dependencies(${QOR_TEST_TARGET} qorupdate launcher update_skin launcher_skin)
