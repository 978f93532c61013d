# restls-opts and the restls plug-in build the Restls package's configuration.
list(APPEND outbound_deps engine_transport_restls)
