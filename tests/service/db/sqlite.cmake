# The database tests open the files they check with SQLite directly.
find_package(SQLite3 REQUIRED)
target_link_libraries(${QOR_TEST_TARGET} PRIVATE SQLite::SQLite3)
