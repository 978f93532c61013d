#pragma once
// The computer's nameservers, as the system client reads them. Tests install a fake reader.

#include <functional>
#include <string>
#include <vector>

#include "core/engine/common/errors/errors.h"
#include "core/engine/dns/client.h"

namespace engine::dns {

// The nameserver addresses, without repeats, in order (IPv6 with "%zone" when scoped).
using SystemDNSReader = std::function<Result<std::vector<std::string>>()>;
void SetSystemDNSReaderForTesting(SystemDNSReader reader);
Result<std::vector<std::string>> dnsReadConfig();
// The resolv.conf reader of Linux, with its file paths given.
Result<std::vector<std::string>> ReadResolvConf(const std::string& path, const std::string& systemd_path);

// A system client whose defaults answer when no system nameserver is usable.
ClientPtr newSystemClientWithDefaults(std::vector<ClientPtr> defaults);
// Builds the built-in system resolver and installs it in the facade.
void InitSystemResolver();

}  // namespace engine::dns
