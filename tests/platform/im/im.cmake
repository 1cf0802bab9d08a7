# The messaging tests load the real libIM.so from the program folder, a library without
# its export, and run the XMPP peers of tests/peers with python3; those against a server
# are the slow ones.
add_library(im_no_export SHARED ${QOR_TEST_DIR}/no_export_library.cpp)
set_target_properties(im_no_export PROPERTIES LIBRARY_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/tests)
add_dependencies(${QOR_TEST_TARGET} IM im_no_export)
target_link_libraries(${QOR_TEST_TARGET} PRIVATE qor_im_sdk qor_core)
target_include_directories(${QOR_TEST_TARGET} PRIVATE ${CMAKE_SOURCE_DIR}/tests/peers)
target_compile_definitions(${QOR_TEST_TARGET} PRIVATE
  QOR_IM_LIBRARY="$<TARGET_FILE:IM>"
  QOR_IM_NO_EXPORT_LIBRARY="$<TARGET_FILE:im_no_export>"
  QOR_PROSODY_PEER_SCRIPT="${CMAKE_SOURCE_DIR}/tests/peers/prosody_peer.py"
  QOR_XMPP_FAKE_PEER_SCRIPT="${CMAKE_SOURCE_DIR}/tests/peers/xmpp_fake_peer.py")

qor_integration_tests("ImSdk(Server|Sender|RefusedServer)Test|ImSdkTest.Shutdown")
