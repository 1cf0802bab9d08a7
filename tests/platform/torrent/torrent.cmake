# The torrent tests download from tests/peers/torrent_seeder.py, which needs the
# Debian python3 (its libtorrent bindings come from python3-libtorrent).
find_package(nlohmann_json 3 REQUIRED)
target_link_libraries(${QOR_TEST_TARGET} PRIVATE nlohmann_json::nlohmann_json)
target_compile_definitions(
  ${QOR_TEST_TARGET}
  PRIVATE QOR_SEEDER_PYTHON="/usr/bin/python3"
          QOR_TORRENT_SEEDER_SCRIPT="${CMAKE_SOURCE_DIR}/tests/peers/torrent_seeder.py")

# Each test starts a seeder process and most download tens of megabytes.
qor_integration_tests(".")
