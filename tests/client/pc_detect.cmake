# The PC check's tests build their windows from the skin's source folder.
target_compile_definitions(${QOR_TEST_TARGET} PRIVATE
  QOR_SOURCE_SKIN_DIR="${CMAKE_SOURCE_DIR}/skin/client")
