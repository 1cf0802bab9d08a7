# libFuzzer target for the JSON library, built only with clang:
#   CC=clang CXX=clang++ cmake -S . -B build-fuzz -G Ninja -DQOR_FUZZ=ON
#   cmake --build build-fuzz --target json_fuzzer
#   build-fuzz/tests/json_fuzzer -max_total_time=300 build-fuzz/tests/json_fuzz_corpus tests/json/data
option(QOR_FUZZ "Build the libFuzzer target json_fuzzer (clang only)" OFF)
if(QOR_FUZZ)
  if(NOT CMAKE_CXX_COMPILER_ID STREQUAL "Clang")
    message(WARNING "QOR_FUZZ needs clang (CXX=clang++); json_fuzzer is not built")
  else()
    # The library's sources are compiled into the target so that they carry the coverage
    # instrumentation libFuzzer steers by.
    file(GLOB json_fuzz_sources CONFIGURE_DEPENDS ${CMAKE_SOURCE_DIR}/json/*.cpp)
    add_executable(json_fuzzer ${QOR_TEST_DIR}/fuzz/json_fuzzer.cpp ${json_fuzz_sources})
    target_include_directories(json_fuzzer PRIVATE ${CMAKE_SOURCE_DIR} ${QOR_TEST_DIR})
    target_compile_options(json_fuzzer PRIVATE -fsanitize=fuzzer,address,undefined
                                               -fno-sanitize-recover=undefined)
    target_link_options(json_fuzzer PRIVATE -fsanitize=fuzzer,address,undefined)
    set_target_properties(json_fuzzer PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/tests)

    # A short bounded run in the suite; new inputs go to a folder of the build, the checked-in
    # documents are read only.
    set(json_fuzz_corpus ${CMAKE_BINARY_DIR}/tests/json_fuzz_corpus)
    file(MAKE_DIRECTORY ${json_fuzz_corpus})
    add_test(NAME json_fuzzer_run
             COMMAND json_fuzzer -max_total_time=60 -timeout=10 -rss_limit_mb=2048
                     ${json_fuzz_corpus} ${QOR_TEST_DIR}/data)
    set_tests_properties(json_fuzzer_run PROPERTIES LABELS integration TIMEOUT 300)
  endif()
endif()
