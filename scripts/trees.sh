# CMake arguments of the test trees (sourced by ./dev and scripts/build-cost). -Og keeps
# the code debuggable and costs about half of -O1 with full debug info to compile under the
# sanitizers; -g1 gives the line tables that sanitizer reports need.
zup_sanitize_tree=(-DCMAKE_BUILD_TYPE=Debug -DCMAKE_C_FLAGS_DEBUG="-Og -g1" -DCMAKE_CXX_FLAGS_DEBUG="-Og -g1"
  -DZUP_SANITIZE=ON -DZUP_SHARED_LIBRARIES=ON)
zup_tsan_tree=(-DCMAKE_BUILD_TYPE=Debug -DCMAKE_C_FLAGS_DEBUG="-Og -g1" -DCMAKE_CXX_FLAGS_DEBUG="-Og -g1"
  -DZUP_TSAN=ON -DZUP_CLIENT=OFF -DZUP_SHARED_LIBRARIES=ON)
