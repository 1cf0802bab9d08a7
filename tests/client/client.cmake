# The client's tests run the real qorclient (from the program folder, with its packed skin)
# against the fake service below and the local portal.
add_executable(fake_service ${QOR_TEST_DIR}/fake_service.cpp)
target_link_libraries(fake_service PRIVATE qor_core qor_os)
set_target_properties(fake_service PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/tests)

find_package(Qt6 REQUIRED COMPONENTS Widgets)
# The child-window test looks at a real X display's windows.
find_package(PkgConfig REQUIRED)
pkg_check_modules(XCB REQUIRED IMPORTED_TARGET xcb)
target_link_libraries(${QOR_TEST_TARGET} PRIVATE Qt6::Widgets PkgConfig::XCB)
target_compile_definitions(${QOR_TEST_TARGET} PRIVATE
  QOR_PORTAL_SCRIPT="${CMAKE_SOURCE_DIR}/portal/portal.py"
  QOR_BIN_DIR="${CMAKE_BINARY_DIR}/bin"
  QOR_FAKE_SERVICE="${CMAKE_BINARY_DIR}/tests/fake_service"
  QOR_TEST_OUTPUT_DIR="${CMAKE_BINARY_DIR}/tests")
target_include_directories(${QOR_TEST_TARGET} PRIVATE ${CMAKE_SOURCE_DIR}/tests/peers)
add_dependencies(${QOR_TEST_TARGET} qorclient client_skin fake_service)

# Suites that run the real program are the slow ones.
qor_integration_tests("^Program")

# The library's tests read the client skin's images from the source tree.
target_compile_definitions(${QOR_TEST_TARGET} PRIVATE QOR_SKIN_DIR="${CMAKE_SOURCE_DIR}/skin/client")
