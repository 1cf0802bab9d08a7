# The engine's tests run real pages and need Qt for their windows; those that
# start the engine (suites named Engine*) are the slow ones.
find_package(Qt6 REQUIRED COMPONENTS Widgets)
target_link_libraries(${QOR_TEST_TARGET} PRIVATE Qt6::Widgets)

set(labels_file ${CMAKE_CURRENT_BINARY_DIR}/${QOR_TEST_TARGET}_labels.cmake)
file(WRITE ${labels_file} "
foreach(test IN LISTS ${QOR_TEST_TARGET}_TESTS)
  if(test MATCHES \"^Engine\")
    set_tests_properties(\${test} PROPERTIES LABELS integration)
  endif()
endforeach()
")
set_property(DIRECTORY APPEND PROPERTY TEST_INCLUDE_FILES ${labels_file})
