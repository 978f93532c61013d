# The Sudoku outbound runs Sudoku's handshake, session messages and UDP frames.
list(APPEND outbound_deps engine_transport_sudoku)
# The adapter's tests run in the package's program, and once more alone under the sudoku label.
if(BUILD_TESTING)
  cmake_language(DEFER CALL add_test NAME engine_adapter_outbound_sudoku
                 COMMAND engine_adapter_outbound_test --gtest_filter=SudokuAdapter.*)
  cmake_language(DEFER CALL set_tests_properties engine_adapter_outbound_sudoku PROPERTIES LABELS sudoku TIMEOUT 60)
endif()
