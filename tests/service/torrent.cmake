# The torrent service tests download from tests/peers/torrent_seeder.py (Debian python3 for
# its libtorrent bindings); they are slow and carry the integration label.
find_package(nlohmann_json 3 REQUIRED)
target_link_libraries(${QOR_TEST_TARGET} PRIVATE nlohmann_json::nlohmann_json)
target_compile_definitions(
  ${QOR_TEST_TARGET}
  PRIVATE QOR_SEEDER_PYTHON="/usr/bin/python3"
          QOR_TORRENT_SEEDER_SCRIPT="${CMAKE_SOURCE_DIR}/tests/peers/torrent_seeder.py")
qor_integration_tests("^TorrentServiceTest\\.")
