# The JSON tests read their documents from tests/json/data.
target_compile_definitions(${QOR_TEST_TARGET} PRIVATE QOR_JSON_TEST_DATA="${QOR_TEST_DIR}/data")
