# Fuzz targets: a package declares each parser it fuzzes with
#
#   zup_fuzz(dns_msg SOURCES dns_msg_fuzz.cpp DEPS engine_dns_msg)
#
# The source defines LLVMFuzzerTestOneInput; its corpus is testdata/fuzz/<name>/ beside it
# (seeds and every input that once failed), with an optional dictionary testdata/fuzz/<name>.dict.
# In the ordinary tree it builds <name>_fuzz_replay, which feeds every corpus file once, as a
# CTest test with label "fuzz". In the fuzz tree (ZUP_FUZZ=ON, clang with libFuzzer; see
# scripts/fuzz) it builds the libFuzzer program <name>_fuzz and notes its corpus and dictionary
# in <build>/fuzz/<name>.txt for the runner.

option(ZUP_FUZZ "Build the libFuzzer programs instead of the corpus replayers (clang)" OFF)

function(zup_fuzz name)
  cmake_parse_arguments(P "" "" "SOURCES;DEPS" ${ARGN})
  set(corpus ${CMAKE_CURRENT_SOURCE_DIR}/testdata/fuzz/${name})
  set(dict ${CMAKE_CURRENT_SOURCE_DIR}/testdata/fuzz/${name}.dict)
  if(ZUP_FUZZ)
    add_executable(${name}_fuzz ${P_SOURCES})
    target_include_directories(${name}_fuzz PRIVATE ${ZUP_ROOT})
    target_link_libraries(${name}_fuzz PRIVATE ${P_DEPS})
    target_link_options(${name}_fuzz PRIVATE -fsanitize=fuzzer)
    set(info "binary=$<TARGET_FILE:${name}_fuzz>\ncorpus=${corpus}\n")
    if(EXISTS ${dict})
      string(APPEND info "dict=${dict}\n")
    endif()
    file(GENERATE OUTPUT ${CMAKE_BINARY_DIR}/fuzz/${name}.txt CONTENT "${info}")
    return()
  endif()
  if(NOT BUILD_TESTING)
    return()
  endif()
  add_executable(${name}_fuzz_replay ${P_SOURCES} ${ZUP_ROOT}/tests/fuzz/replay_main.cpp)
  target_include_directories(${name}_fuzz_replay PRIVATE ${ZUP_ROOT})
  target_link_libraries(${name}_fuzz_replay PRIVATE ${P_DEPS})
  add_test(NAME fuzz_${name} COMMAND ${name}_fuzz_replay ${corpus})
  # The leak suppressions are the client tests' narrow list (the GL and font libraries), as
  # in scripts/fuzz.
  set_tests_properties(fuzz_${name} PROPERTIES LABELS fuzz TIMEOUT 300
    ENVIRONMENT "ZUP_SOURCE_DIR=${ZUP_ROOT};ZUP_BINARY_DIR=${CMAKE_BINARY_DIR};LSAN_OPTIONS=suppressions=${ZUP_ROOT}/client/qml/testing/lsan.supp")
endfunction()
