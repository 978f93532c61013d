# The dns outbound serves queries with the engine's DNS service over pooled buffers.
list(APPEND outbound_deps engine_common_net_deadline engine_common_pool engine_dns_msg)
