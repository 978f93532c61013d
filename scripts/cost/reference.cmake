# Loaded through CMAKE_PROJECT_INCLUDE by scripts/build-cost: adds three copies of the
# reference unit to the tree, compiled with the root directory's flags, under the same load
# as the rest of the build.
set(_zup_cost_dir ${CMAKE_CURRENT_LIST_DIR})
function(_zup_cost_reference)
  foreach(i 1 2 3)
    configure_file(${_zup_cost_dir}/reference.cpp ${CMAKE_BINARY_DIR}/cost/reference_${i}.cpp COPYONLY)
    list(APPEND srcs ${CMAKE_BINARY_DIR}/cost/reference_${i}.cpp)
  endforeach()
  add_library(zup_cost_reference OBJECT ${srcs})
  target_link_libraries(zup_cost_reference PRIVATE Boost::headers Threads::Threads)
  target_compile_definitions(zup_cost_reference PRIVATE
    BOOST_ASIO_NO_DEPRECATED BOOST_ASIO_DISABLE_BOOST_COROUTINE BOOST_ASIO_NO_TS_EXECUTORS)
endfunction()
cmake_language(DEFER DIRECTORY ${CMAKE_SOURCE_DIR} CALL _zup_cost_reference)
