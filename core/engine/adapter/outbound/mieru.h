#pragma once
// The "mieru" outbound: TCP connections and UDP datagrams through a mieru client library
// (see mieru/library.h). The adapter checks its options and builds the client profile at
// construction; the client starts at the first dial, under a lock, with the engine's dialer,
// packet dialer and resolver plugged in, and starts again after Close.

#include <memory>
#include <string>
#include <utility>

#include "core/engine/adapter/outbound/base.h"
#include "core/engine/adapter/outbound/mieru/library.h"
#include "core/engine/common/runtime/sync.h"
#include "core/engine/common/structure/structure.h"

namespace engine::adapter::outbound {

struct MieruOption {
  BasicOption basic;
  std::string Name;
  std::string Server;
  int Port = 0;
  std::string PortRange;
  std::string Transport;
  bool UDP = false;
  std::string UserName;
  std::string Password;
  std::string Multiplexing;
  std::string HandshakeMode;
  std::string TrafficPattern;
};

const common::structure::Table<MieruOption>& StructureFields(const MieruOption*);

// The checks of the options, in order, each with its own text.
Result<void> validateMieruOption(const MieruOption& option);
// A formatted scan of "begin-end": blanks before each number are skipped, a sign is allowed,
// text after the second number is ignored.
Result<std::pair<int64_t, int64_t>> beginAndEndPortFromPortRange(std::string_view text);
// The client profile of the options (validated first), nothing plugged in yet.
Result<mieru::ClientConfig> buildMieruClientConfig(const MieruOption& option);
// The destination of a request: its host name, else its IP; its port; its network's name.
mieru::NetAddrSpec metadataToMieruNetAddrSpec(const Metadata& metadata);

class Mieru final : public BaseAdapter {
 public:
  Mieru(Base base, MieruOption option, mieru::ClientLibraryPtr client)
      : BaseAdapter(std::move(base)), option_(std::move(option)), client_(std::move(client)) {}

  awaitable<Result<constant::ConnPtr>> DialContext(Context ctx, MetadataPtr metadata) override;
  awaitable<Result<constant::PacketConnPtr>> ListenPacketContext(Context ctx, MetadataPtr metadata) override;
  // Stops a running client. While a start is under way the stop follows it.
  Result<void> Close() override;
  bool SupportUOT() const override { return true; }
  constant::ProxyInfo ProxyInfo() const override;

  const mieru::ClientLibraryPtr& Client() const { return client_; }

 private:
  awaitable<Result<void>> ensureClientIsRunning();

  MieruOption option_;
  mieru::ClientLibraryPtr client_;
  AsyncMutex mu_;
};

// The packet side of the library's dialer: the adapter's dialer, with the server's address
// as text.
class mieruPacketDialer final : public mieru::PacketDialer {
 public:
  explicit mieruPacketDialer(constant::DialerPtr dialer) : dialer_(std::move(dialer)) {}
  awaitable<Result<ConnPtr>> DialContext(Context ctx, std::string network, std::string address) override;
  awaitable<Result<PacketConnPtr>> ListenPacket(Context ctx, std::string network, std::string laddr,
                                                std::string raddr) override;

 private:
  constant::DialerPtr dialer_;
};

// Server names through the proxy-server resolver under the adapter's address-family policy.
class mieruDNSResolver final : public mieru::DNSResolver {
 public:
  explicit mieruDNSResolver(DNSPrefer prefer) : prefer_(prefer) {}
  awaitable<Result<std::vector<IP>>> LookupIP(Context ctx, std::string network, std::string host) override;

 private:
  DNSPrefer prefer_;
};

Result<std::shared_ptr<Mieru>> NewMieru(MieruOption option);

}  // namespace engine::adapter::outbound
