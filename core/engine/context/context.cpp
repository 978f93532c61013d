/*
 * Builds an inbound stream's context under a freshly drawn ID, so two contexts over one stream
 * still differ.
 */
#include "core/engine/context/context.h"

namespace engine::context {

std::shared_ptr<ConnContext> NewConnContext(std::shared_ptr<engine::Conn> conn, constant::MetadataPtr metadata) {
  return std::make_shared<ConnContext>(common::utils::NewUUIDV4(), std::move(metadata),
                                       common::net::NewBufferedConn(std::move(conn)));
}

}  // namespace engine::context
