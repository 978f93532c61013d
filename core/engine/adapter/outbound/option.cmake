# Option records are read through the structure decoder.
list(APPEND outbound_deps engine_common_structure)
