#pragma once
// The sniffer set of one configuration. It decides per connection whether to sniff, runs the
// configured sniffers over the first data, and writes an accepted name into the metadata.
// TCP streams are sniffed in place on the tunnel's buffered connection (only peeked, so every
// byte stays buffered for the relay); UDP sessions by wrapping their packet sender.

#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "core/engine/common/lru/lru.h"
#include "core/engine/common/net/conn.h"
#include "core/engine/component/sniffer/sniffer.h"

namespace engine::component::sniffer {

using DomainMatcherPtr = std::shared_ptr<const constant::DomainMatcher>;
using IpMatcherPtr = std::shared_ptr<const constant::IpMatcher>;

struct SnifferConfig {
  bool OverrideDest = false;  // the sniffed name replaces the destination host (else only recorded)
  PortRanges Ports;
};

// The parsed "sniffer" block.
struct Config {
  bool Enable = false;
  std::map<Type, SnifferConfig> Sniffers;
  std::vector<DomainMatcherPtr> ForceDomain;
  std::vector<IpMatcherPtr> SkipSrcAddress;
  std::vector<IpMatcherPtr> SkipDstAddress;
  std::vector<DomainMatcherPtr> SkipDomain;
  bool ForceDnsMapping = false;
  bool ParsePureIp = false;
};

struct AddrPortHash {
  size_t operator()(const AddrPort& a) const { return a.Hash(); }
};

// Read-only after construction except for its skip list; one dispatcher serves every
// connection task at once.
class Dispatcher : public std::enable_shared_from_this<Dispatcher> {
 public:
  // Disabled and without sniffers; `clock` drives the skip list's ages (tests pass a fake).
  explicit Dispatcher(common::lru::Clock clock = {});

  bool Enable() const { return enable_; }

  // True when a sniffed name was accepted and written into the metadata. Waits at most 1 s
  // for the first byte and 1 s more for the rest; the peeked bytes stay in the connection.
  awaitable<bool> TCPSniff(common::net::BufferedConnPtr conn, constant::MetadataPtr metadata);

  // The sender for the session whose first packet this is: the given one, or a wrapper that
  // sniffs the session's datagrams (whose DoSniff then writes the name into the metadata).
  constant::PacketSenderPtr UDPSniff(const constant::PacketAdapterPtr& packet, constant::PacketSenderPtr sender);

  // The failure count kept for a destination (for tests and diagnostics).
  std::pair<uint8_t, bool> SkipCount(const AddrPort& key) { return skipList_.Get(key); }

  struct configuredSniffer {
    constant::sniffer::SnifferPtr sniffer;
    SnifferConfig config;
  };

 private:
  friend std::pair<std::shared_ptr<Dispatcher>, Error> NewDispatcher(const Config& config, common::lru::Clock clock);
  struct sniffed {
    std::string host;
    const configuredSniffer* by = nullptr;
  };

  bool shouldOverride(const constant::Metadata& metadata) const;
  bool forceSniff(const constant::Metadata& metadata) const;
  bool domainCanReplace(const std::string& host) const;
  awaitable<Result<sniffed>> sniffDomain(common::net::BufferedConnPtr conn, constant::MetadataPtr metadata);

  bool enable_ = false;
  std::vector<configuredSniffer> sniffers_;
  std::vector<DomainMatcherPtr> forceDomain_;
  std::vector<IpMatcherPtr> skipSrcAddress_;
  std::vector<IpMatcherPtr> skipDstAddress_;
  std::vector<DomainMatcherPtr> skipDomain_;
  common::lru::LruCache<AddrPort, uint8_t, AddrPortHash> skipList_;
  bool forceDnsMapping_ = false;
  bool parsePureIp_ = false;
};
using DispatcherPtr = std::shared_ptr<Dispatcher>;

// On failure the dispatcher is an empty, disabled one, together with the error.
std::pair<DispatcherPtr, Error> NewDispatcher(const Config& config, common::lru::Clock clock = {});

// False for a missing dispatcher.
inline bool Enabled(const DispatcherPtr& d) { return d && d->Enable(); }

// Sets SniffHost, and with the override flag the host itself (clearing the destination IP);
// the DNS mode becomes normal either way.
void replaceDomain(constant::Metadata& metadata, const std::string& host, bool override_dest);

// A name a sniffer may hand over: not "." and a valid domain name.
bool isValidSniffHost(std::string_view host);
bool IsDomainName(std::string_view s);

}  // namespace engine::component::sniffer
