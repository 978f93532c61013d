# The ssh outbound runs the SSH protocol through libssh2.
find_library(ZUP_LIBSSH2 ssh2 REQUIRED)
list(APPEND outbound_deps ${ZUP_LIBSSH2} engine_common_net engine_constant_path)
