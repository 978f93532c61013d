# Package helpers: one directory is one static library with its tests beside it.
#
#   engine_package(component_dialer
#     SOURCES dialer.cpp dialer_linux.cpp
#     DEPS engine_common_errors OpenSSL::SSL
#     LABELS conn)
#
# declares the library engine_component_dialer and, when the directory holds
# *_test.cpp files, one test program engine_component_dialer_test registered
# with CTest under the given labels. TEST_DEPS adds libraries for the tests only;
# TEST_SOURCES replaces the *_test.cpp glob. A package without SOURCES is an
# interface (header-only) library.

set(ZUP_ROOT ${CMAKE_CURRENT_SOURCE_DIR})

function(zup_add_packages)
  foreach(root IN LISTS ARGN)
    if(NOT EXISTS ${ZUP_ROOT}/${root})
      continue()
    endif()
    file(GLOB_RECURSE lists CONFIGURE_DEPENDS RELATIVE ${ZUP_ROOT} ${ZUP_ROOT}/${root}/*CMakeLists.txt)
    list(SORT lists)
    foreach(f IN LISTS lists)
      get_filename_component(dir ${f} DIRECTORY)
      get_filename_component(name ${f} NAME)
      if(NOT name STREQUAL "CMakeLists.txt")
        continue()
      endif()
      # ZUP_ONLY (a list of path prefixes) limits the tree to some packages, for a build
      # of one area while other areas are half-written.
      if(ZUP_ONLY)
        set(keep OFF)
        foreach(prefix IN LISTS ZUP_ONLY)
          string(FIND "${dir}/" "${prefix}" at)
          if(at EQUAL 0)
            set(keep ON)
          endif()
        endforeach()
        if(NOT keep)
          continue()
        endif()
      endif()
      add_subdirectory(${ZUP_ROOT}/${dir} ${CMAKE_BINARY_DIR}/${dir})
    endforeach()
  endforeach()
endfunction()

function(zup_library target)
  cmake_parse_arguments(P "" "TIMEOUT" "SOURCES;DEPS;LABELS;TEST_DEPS;TEST_SOURCES;TEST_ENV" ${ARGN})
  if(P_SOURCES)
    add_library(${target} STATIC ${P_SOURCES})
    target_include_directories(${target} PUBLIC ${ZUP_ROOT})
    target_link_libraries(${target} PUBLIC ${P_DEPS})
  else()
    add_library(${target} INTERFACE)
    target_include_directories(${target} INTERFACE ${ZUP_ROOT})
    target_link_libraries(${target} INTERFACE ${P_DEPS})
  endif()

  if(NOT BUILD_TESTING)
    return()
  endif()
  if(P_TEST_SOURCES)
    set(tests ${P_TEST_SOURCES})
  else()
    file(GLOB tests CONFIGURE_DEPENDS RELATIVE ${CMAKE_CURRENT_SOURCE_DIR} ${CMAKE_CURRENT_SOURCE_DIR}/*_test.cpp)
  endif()
  if(NOT tests)
    return()
  endif()
  add_executable(${target}_test ${tests})
  target_link_libraries(${target}_test PRIVATE ${target} ${P_TEST_DEPS} GTest::gtest GTest::gmock GTest::gtest_main)
  add_test(NAME ${target} COMMAND ${target}_test)
  if(NOT P_LABELS)
    set(P_LABELS unlabelled)
  endif()
  if(NOT P_TIMEOUT)
    set(P_TIMEOUT 300)
  endif()
  set_tests_properties(${target} PROPERTIES LABELS "${P_LABELS}" TIMEOUT ${P_TIMEOUT}
    ENVIRONMENT "ZUP_SOURCE_DIR=${ZUP_ROOT};ZUP_BINARY_DIR=${CMAKE_BINARY_DIR};${P_TEST_ENV}")
endfunction()

# engine_package(name ...) declares engine_<name>, for core/engine/<name with / as _>.
function(engine_package name)
  zup_library(engine_${name} ${ARGN})
endfunction()

# zup_bench(name SOURCES ... DEPS ...) declares the benchmark program bench_<name>,
# run by `./dev bench <name>`. Only built in the benchmark tree.
function(zup_bench name)
  cmake_parse_arguments(P "" "" "SOURCES;DEPS" ${ARGN})
  if(NOT ZUP_BENCH)
    return()
  endif()
  add_executable(bench_${name} ${P_SOURCES})
  target_include_directories(bench_${name} PRIVATE ${ZUP_ROOT})
  target_link_libraries(bench_${name} PRIVATE ${P_DEPS} benchmark::benchmark)
endfunction()
