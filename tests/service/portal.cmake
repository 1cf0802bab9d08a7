# The service's tests run against the local portal and read keys with OpenSSL.
find_package(OpenSSL 3 REQUIRED)
find_package(SQLite3 REQUIRED)
target_link_libraries(${QOR_TEST_TARGET} PRIVATE OpenSSL::Crypto SQLite::SQLite3)
target_compile_definitions(${QOR_TEST_TARGET}
                           PRIVATE QOR_PORTAL_SCRIPT="${CMAKE_SOURCE_DIR}/portal/portal.py")
