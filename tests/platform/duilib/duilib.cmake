# The window tests drive real Qt windows (offscreen) and read the example skin
# from the source tree; the screenshot lands in the build folder.
find_package(Qt6 REQUIRED COMPONENTS Test)
target_link_libraries(${QOR_TEST_TARGET} PRIVATE Qt6::Test)
target_compile_definitions(${QOR_TEST_TARGET} PRIVATE
  QOR_EXAMPLE_SKIN_DIR="${CMAKE_SOURCE_DIR}/skin/example"
  QOR_TEST_OUTPUT_DIR="${CMAKE_BINARY_DIR}/tests")
