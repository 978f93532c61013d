# Option records are decoded from yaml-cpp nodes.
list(APPEND outbound_deps yaml-cpp)
