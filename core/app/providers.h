#pragma once
// The external-provider actions: a snapshot of the tunnel's proxy and rule providers (the
// compatible ones left out), their summaries, an update and a side-load by name.

#include <map>
#include <memory>
#include <string>

#include "core/app/link.h"
#include "core/engine/adapter/provider/provider.h"

namespace engine::app {

using ProviderPtr = std::shared_ptr<adapter::provider::Provider>;

// Name to provider; proxy providers first, a rule provider replacing one of the same name.
std::map<std::string, ProviderPtr> getExternalProvidersRaw();
// The summary's JSON text, or "not external provider".
Result<std::string> toExternalProvider(const ProviderPtr& provider);
// RFC 3339 with the fraction as needed and "Z"; the zero time for none.
std::string FormatUpdateAt(std::optional<SystemTime> t);

awaitable<void> handleGetExternalProviders(ActionResult r);
awaitable<void> handleGetExternalProvider(std::string name, ActionResult r);
awaitable<void> handleUpdateExternalProvider(std::string name, ActionResult r);
// Decodes in the caller's task, then updates in a worker under stateLock.
void handleSideLoadExternalProvider(std::string data, ActionResult r);

}  // namespace engine::app
