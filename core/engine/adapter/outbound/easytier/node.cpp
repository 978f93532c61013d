/*
 * Keeps one process-wide factory and makes hosts through it; an empty slot yields a fixed error.
 */
#include "core/engine/adapter/outbound/easytier/node.h"

namespace engine::adapter::outbound::easytier {

const Error ErrNodeNotAvailable = NewError("easytier node is not available in this build");

namespace {

HostFactory& Installed() {
  static HostFactory factory;
  return factory;
}

}  // namespace

void SetHostFactory(HostFactory factory) { Installed() = std::move(factory); }

awaitable<Result<HostPtr>> NewHost(Context ctx, component::easytier::NodeServices services) {
  // The copy keeps the factory alive while this coroutine is suspended, even if another is
  // installed meanwhile.
  HostFactory factory = Installed();
  if (!factory) co_return ErrNodeNotAvailable;
  co_return co_await factory(std::move(ctx), std::move(services));
}

}  // namespace engine::adapter::outbound::easytier
