# The tests make their sample pictures with Qt itself.
find_package(Qt6 REQUIRED COMPONENTS Gui)
target_link_libraries(${QOR_TEST_TARGET} PRIVATE Qt6::Gui)
