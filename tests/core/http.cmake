# The HTTP helper tests start tests/peers/http_peer.py with python3.
target_compile_definitions(${QOR_TEST_TARGET}
                           PRIVATE QOR_HTTP_PEER_SCRIPT="${CMAKE_SOURCE_DIR}/tests/peers/http_peer.py")
