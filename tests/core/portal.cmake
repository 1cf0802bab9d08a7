# The local portal's own test starts portal/portal.py with python3.
target_compile_definitions(${QOR_TEST_TARGET}
                           PRIVATE QOR_PORTAL_SCRIPT="${CMAKE_SOURCE_DIR}/portal/portal.py")
