# The service's windows on a real X server with a window manager (Xvfb and openbox, started by
# the program itself), where showing and focusing windows is the window manager's business;
# against the local portal. A stand-in client records how it was started.
find_package(Qt6 REQUIRED COMPONENTS Widgets)
find_package(OpenSSL 3 REQUIRED)
find_package(SQLite3 REQUIRED)
find_package(PkgConfig REQUIRED)
pkg_check_modules(XCB REQUIRED IMPORTED_TARGET xcb)
target_link_libraries(${QOR_TEST_TARGET} PRIVATE Qt6::Widgets OpenSSL::Crypto SQLite::SQLite3
                                                 PkgConfig::XCB)
add_dependencies(${QOR_TEST_TARGET} service_skin fake_client mutex_holder)
target_include_directories(${QOR_TEST_TARGET} PRIVATE ${CMAKE_SOURCE_DIR}/tests/service
                                                      ${CMAKE_SOURCE_DIR}/tests/service/windows)
target_compile_definitions(${QOR_TEST_TARGET} PRIVATE
  QOR_PORTAL_SCRIPT="${CMAKE_SOURCE_DIR}/portal/portal.py"
  QOR_FAKE_CLIENT="$<TARGET_FILE:fake_client>"
  QOR_MUTEX_HOLDER="$<TARGET_FILE:mutex_holder>"
  QOR_SERVICE_SKIN_DIR="${CMAKE_BINARY_DIR}/bin/skin"
  QOR_TEST_OUTPUT_DIR="${CMAKE_BINARY_DIR}/tests")

qor_integration_tests(".")
