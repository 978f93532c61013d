/*
 * Takes the host name a client sends in its first bytes and writes it into the connection's
 * metadata. NewDispatcher builds the sniffer list, and TCPSniff and UDPSniff both walk it once
 * shouldOverride has let the connection through. The TCP path peeks under a deadline in
 * sniffDomain and counts failures per destination in a skip list; the UDP path uses neither. Both
 * paths end in domainCanReplace and then replaceDomain, where the metadata changes.
 */
#include "core/engine/component/sniffer/dispatcher.h"

#include <algorithm>
#include <chrono>

#include "core/engine/log/log.h"

namespace engine::component::sniffer {

namespace {

constexpr int64_t kSkipListSize = 128;
constexpr int64_t kSkipListAge = 600;  // seconds after the last failure
constexpr uint8_t kSkipAfter = 5;      // failures tolerated before a destination is skipped
// One past kSkipAfter is enough to trigger the skip, and stopping there keeps the uint8_t count
// from wrapping back to 0.
constexpr uint8_t kMaxFailures = 6;
constexpr size_t kMaxSniffBytes = 65536;
constexpr auto kWait = std::chrono::seconds(1);

bool Supports(const constant::sniffer::Sniffer& s, constant::NetWork network, uint16_t port) {
  const auto n = s.SupportNetwork();
  return (n == network || n == constant::NetWork::ALLNet) && s.SupportPort(port);
}

AddrPort SkipKey(const constant::Metadata& m) { return AddrPort(m.DstIP.Unmap(), m.DstPort); }

// 1200 gives 2048 and 2048 stays 2048; 0 and 1 both give 1.
size_t PowerOfTwoAtLeast(size_t n) {
  size_t p = 1;
  while (p < n) p <<= 1;
  return p;
}

}  // namespace

Dispatcher::Dispatcher(common::lru::Clock clock)
    : skipList_(common::lru::WithSize(kSkipListSize), common::lru::WithAge(kSkipListAge),
                common::lru::WithClock(std::move(clock))) {}

std::pair<DispatcherPtr, Error> NewDispatcher(const Config& config, common::lru::Clock clock) {
  auto d = std::make_shared<Dispatcher>(clock);
  d->enable_ = config.Enable;
  d->forceDomain_ = config.ForceDomain;
  d->skipSrcAddress_ = config.SkipSrcAddress;
  d->skipDstAddress_ = config.SkipDstAddress;
  d->skipDomain_ = config.SkipDomain;
  d->forceDnsMapping_ = config.ForceDnsMapping;
  d->parsePureIp_ = config.ParsePureIp;
  // Walking List rather than the map fixes the order in which sniffers are asked, whatever the
  // configuration's order.
  for (Type kind : constant::sniffer::List) {
    auto it = config.Sniffers.find(kind);
    if (it == config.Sniffers.end()) continue;
    auto s = NewSniffer(kind, it->second.OverrideDest, it->second.Ports);
    if (!s) {
      log::Errorln("Sniffer name[%s] is error", constant::sniffer::ToString(kind));
      return {std::make_shared<Dispatcher>(clock), s.error()};
    }
    d->sniffers_.push_back({*s, it->second});
  }
  // Each configured kind found in List added one sniffer, so a surplus in the map means that some
  // key is not in List. With TLS and one unknown kind, 2 > 1 ends in the error.
  if (config.Sniffers.size() > d->sniffers_.size()) {
    for (const auto& [kind, _] : config.Sniffers) {
      if (std::find(constant::sniffer::List.begin(), constant::sniffer::List.end(), kind) ==
          constant::sniffer::List.end()) {
        log::Errorln("Sniffer name[%s] is error", constant::sniffer::ToString(kind));
        break;
      }
    }
    return {std::make_shared<Dispatcher>(clock), ErrorUnsupportedSniffer};
  }
  return {d, Error()};
}

bool Dispatcher::forceSniff(const constant::Metadata& metadata) const {
  return std::any_of(forceDomain_.begin(), forceDomain_.end(),
                     [&](const DomainMatcherPtr& m) { return m->MatchDomain(metadata.Host); });
}

// The order sets the priority: a skipped address wins over everything below it, even a forced
// domain. A connection that already has a host is sniffed only through the mapping flag or a
// forced domain.
bool Dispatcher::shouldOverride(const constant::Metadata& metadata) const {
  for (const auto& m : skipDstAddress_) {
    if (m->MatchIp(metadata.DstIP)) return false;
  }
  for (const auto& m : skipSrcAddress_) {
    if (m->MatchIp(metadata.SrcIP)) return false;
  }
  if (metadata.Host.empty() && parsePureIp_) return true;
  if (metadata.DNSMode == constant::DNSMode::Mapping && forceDnsMapping_) return true;
  return forceSniff(metadata);
}

bool Dispatcher::domainCanReplace(const std::string& host) const {
  // TCP names were already checked in sniffDomain; names from the UDP path get their validity
  // check here.
  if (!isValidSniffHost(host)) return false;
  return std::none_of(skipDomain_.begin(), skipDomain_.end(),
                      [&](const DomainMatcherPtr& m) { return m->MatchDomain(host); });
}

void replaceDomain(constant::Metadata& metadata, const std::string& host, bool override_dest) {
  metadata.SniffHost = host;
  if (override_dest) {
    // Logged before the assignments below, since it prints the old host and remote address.
    log::Debugln("[Sniffer] Sniff %s [%s]-->[%s] success, replace domain [%s]-->[%s]",
                 constant::ToString(metadata.NetWork), metadata.SourceDetail(), metadata.RemoteAddress(),
                 metadata.Host, host);
    metadata.Host = host;
    metadata.DstIP = IP();
  }
  metadata.DNSMode = constant::DNSMode::Normal;
}

awaitable<bool> Dispatcher::TCPSniff(common::net::BufferedConnPtr conn, constant::MetadataPtr metadata) {
  // Keeps the dispatcher alive across the co_await, even if its other owners let go of it
  // meanwhile.
  auto self = shared_from_this();
  if (!shouldOverride(*metadata)) co_return false;
  const bool any = std::any_of(sniffers_.begin(), sniffers_.end(), [&](const configuredSniffer& s) {
    return Supports(*s.sniffer, constant::NetWork::TCP, metadata->DstPort);
  });
  // Leaves before any waiting, so a port without a sniffer costs no delay and adds no failure.
  if (!any) co_return false;

  const bool forced = forceSniff(*metadata);
  const AddrPort key = SkipKey(*metadata);
  if (!forced) {
    auto [count, found] = skipList_.Get(key);
    // Counts 1 to 5 still sniff; the sixth failure stores 6, and from then on the destination is
    // passed over.
    if (found && count > kSkipAfter) {
      log::Debugln("[Sniffer] Skip sniffing[%s] due to multiple failures", key.String());
      co_return false;
    }
  }

  auto got = co_await sniffDomain(conn, metadata);
  if (!got) {
    if (!forced) {
      // The first failure stores 1, later ones add 1 up to 6. A forced host skips this, as it
      // skipped the lookup above.
      skipList_.Compute(key, [](uint8_t old, bool loaded) {
        return std::pair<uint8_t, bool>(loaded ? std::min<uint8_t>(old + 1, kMaxFailures) : 1, false);
      });
    }
    log::Debugln("[Sniffer] All sniffing sniff failed with from [%s:%d] to [%s:%d]", metadata->SrcIP.String(),
                 metadata->SrcPort, metadata->String(), metadata->DstPort);
    co_return false;
  }
  // A name refused here leaves the failure count as it was: the sniffing itself worked.
  if (domainCanReplace(got->host)) {
    skipList_.Delete(key);
    replaceDomain(*metadata, got->host, got->by->config.OverrideDest);
    co_return true;
  }
  log::Debugln("[Sniffer] Skip sni[%s]", got->host);
  co_return false;
}

// Each round peeks the least number of bytes that lets some candidate go on, offers the data to
// those it suffices for, and drops the ones that reject it. The first valid name wins.
awaitable<Result<Dispatcher::sniffed>> Dispatcher::sniffDomain(common::net::BufferedConnPtr conn,
                                                                 constant::MetadataPtr metadata) {
  struct candidate {
    const configuredSniffer* s;
    // Total bytes counted from the start of the stream, not an increment. It starts at 1, so every
    // candidate sees the first data.
    size_t want;
  };
  std::vector<candidate> candidates;
  for (const auto& s : sniffers_) {
    if (Supports(*s.sniffer, constant::NetWork::TCP, metadata->DstPort)) candidates.push_back({&s, 1});
  }
  if (candidates.empty()) co_return ErrorSniffFailed;

  auto peek_failed = [&](const Error& err) -> Error {
    log::Debugln("[Sniffer] [%s] the data length not enough, error: %v", metadata->DstIP.String(), err);
    return err;
  };

  conn->SetReadDeadline(SteadyClock::now() + kWait);
  auto first = co_await conn->Peek(1);
  // Cleared before the result is checked, so a failed sniff leaves no deadline behind for later
  // reads.
  conn->SetReadDeadline(kNoDeadline);
  if (!first) co_return peek_failed(first.error());

  // One budget for everything after the first byte.
  const SteadyTime deadline = SteadyClock::now() + kWait;
  size_t wanted = conn->Buffered();
  std::vector<candidate> kept;
  for (;;) {
    if (candidates.empty()) co_return ErrorSniffFailed;
    // Gives up without waiting when a sniffer asks for too much: a want of 70000 with 3000 bytes
    // buffered ends here.
    if (wanted > kMaxSniffBytes && conn->Buffered() < wanted) co_return common::net::ErrBufferFull;
    if (conn->Reader() == nullptr || conn->Reader()->Size() < wanted) conn->Grow(PowerOfTwoAtLeast(wanted));
    conn->SetReadDeadline(deadline);
    auto peeked = co_await conn->Peek(wanted);
    conn->SetReadDeadline(kNoDeadline);
    if (!peeked) co_return peek_failed(peeked.error());

    // May hold more than was asked for. The view is taken anew after each Peek, because growing or
    // reading can move the buffer.
    const std::span<const uint8_t> data = conn->Reader()->BufferedBytes();
    kept.clear();
    for (const candidate& c : candidates) {
      if (c.want > data.size()) {
        kept.push_back(c);
        continue;
      }
      auto host = c.s->sniffer->SniffData(data);
      if (host) {
        // An invalid name only drops this candidate; the others may still find a good one.
        if (isValidSniffHost(*host)) co_return sniffed{std::move(*host), c.s};
        continue;
      }
      // A sniffer that asks for no more than it was just given is dropped. So each kept want
      // exceeds data.size(), and every further round needs new bytes.
      if (auto need = NeedLength(host.error()); need && *need > data.size()) kept.push_back({c.s, *need});
    }
    candidates.swap(kept);
    // Stays SIZE_MAX if no candidate is left; the check at the top of the loop returns before that
    // value is used.
    wanted = SIZE_MAX;
    for (const candidate& c : candidates) wanted = std::min(wanted, c.want);
  }
}

constant::PacketSenderPtr Dispatcher::UDPSniff(const constant::PacketAdapterPtr& packet,
                                               constant::PacketSenderPtr sender) {
  constant::MetadataPtr metadata = packet->Metadata();
  if (!shouldOverride(*metadata)) return sender;
  for (const auto& s : sniffers_) {
    if (!Supports(*s.sniffer, constant::NetWork::UDP, metadata->DstPort)) continue;
    // The callback may run long after this call returns, so it holds the dispatcher and a copy of
    // the flag.
    constant::sniffer::ReplaceDomain replace = [self = shared_from_this(), override_dest = s.config.OverrideDest](
                                                   constant::Metadata& m, const std::string& host) {
      if (self->domainCanReplace(host)) {
        replaceDomain(m, host, override_dest);
      } else {
        log::Debugln("[Sniffer] Skip sni[%s]", host);
      }
    };
    // A multi-packet sniffer takes over the session at once, and sniffers after it in the list are
    // not asked.
    if (const auto* multi = dynamic_cast<const constant::sniffer::MultiPacketSniffer*>(s.sniffer.get())) {
      return multi->WrapperSender(std::move(sender), std::move(replace));
    }
    auto host = s.sniffer->SniffData(packet->Data());
    if (host) {
      replace(*metadata, *host);
      // Stops at the first name found, even if the callback refused it.
      break;
    }
  }
  return sender;
}

bool IsDomainName(std::string_view s) {
  const size_t l = s.size();
  // 254 characters pass only with a trailing dot, which leaves 253 for the name itself.
  if (l == 0 || l > 254 || (l == 254 && s.back() != '.')) return false;
  // Starting as if after a dot makes a leading '-' or '.' fail the same checks as one inside the
  // name.
  char last = '.';
  bool nonNumeric = false;  // a name of digits and dots only is an address, not a name
  size_t partlen = 0;
  for (char c : s) {
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_') {
      nonNumeric = true;
      partlen++;
    } else if (c >= '0' && c <= '9') {
      partlen++;
    } else if (c == '-') {
      if (last == '.') return false;
      partlen++;
      nonNumeric = true;
    } else if (c == '.') {
      if (last == '.' || last == '-') return false;
      if (partlen > 63 || partlen == 0) return false;
      partlen = 0;
    } else {
      return false;
    }
    last = c;
  }
  // The last label has no dot after it to trigger the checks in the loop, so its ending and length
  // are tested here.
  if (last == '-' || partlen > 63) return false;
  return nonNumeric;
}

bool isValidSniffHost(std::string_view host) { return host != "." && IsDomainName(host); }

}  // namespace engine::component::sniffer
