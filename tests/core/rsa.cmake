# The RSA tests inspect generated keys with OpenSSL directly.
find_package(OpenSSL 3 REQUIRED)
target_link_libraries(${QOR_TEST_TARGET} PRIVATE OpenSSL::Crypto)
