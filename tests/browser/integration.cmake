# Same set-up as the engine's own tests: Qt for the windows, label for the slow ones.
include(${CMAKE_CURRENT_SOURCE_DIR}/platform/cef/integration.cmake)
target_include_directories(${QOR_TEST_TARGET} PRIVATE ${CMAKE_CURRENT_SOURCE_DIR}/platform/cef)
# The browser's own library stays free of the window framework; its tests
# place a browser in a framework window.
target_link_libraries(${QOR_TEST_TARGET} PRIVATE qor_duilib)
