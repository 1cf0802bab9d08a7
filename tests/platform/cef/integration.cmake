# The engine's tests run real pages and need Qt for their windows; those that
# start the engine (suites named Engine*) are the slow ones.
find_package(Qt6 REQUIRED COMPONENTS Widgets)
target_link_libraries(${QOR_TEST_TARGET} PRIVATE Qt6::Widgets)

qor_integration_tests("^Engine")
