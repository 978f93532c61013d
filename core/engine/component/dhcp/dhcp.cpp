/*
 * Asks the network for DNS servers by broadcasting one DISCOVER and reading until an OFFER with
 * the same xid arrives. ResolveDNSFromDHCP opens the socket, runs Discover and closes the socket
 * again. Discover spawns receiveOffer as the reader and waits on a channel the two share, under
 * the caller's context. NewDiscover and ParseReply only build and read bytes, so they work without
 * a socket.
 */
#include "core/engine/component/dhcp/dhcp.h"

#include <sys/socket.h>

#include <random>

#include "core/engine/common/runtime/sync.h"
#include "core/engine/common/sockopt/sockopt.h"
#include "core/engine/common/socket/tcp.h"
#include "core/engine/component/dialer/dialer.h"

namespace engine::component::dhcp {
namespace {

constexpr uint8_t kBootRequest = 1, kBootReply = 2;
constexpr size_t kFixedHeader = 236;  // op .. file
constexpr uint8_t kCookie[4] = {99, 130, 83, 99};
constexpr uint8_t kOptionPad = 0, kOptionEnd = 255, kOptionMessageType = 53, kOptionParameters = 55;
// Subnet mask, router, domain name, DNS servers.
constexpr uint8_t kRequested[] = {1, 3, 15, kOptionDNS};
// BOOTP relays and old servers drop shorter requests.
constexpr size_t kMinRequest = 300;

uint32_t RandomXid() {
  // One generator per thread, seeded on first use, needs no lock.
  static thread_local std::mt19937 gen{std::random_device{}()};
  return static_cast<uint32_t>(gen());
}

// Writes v in network byte order: 0x12345678 becomes 12 34 56 78. The buffer must already reach at
// + 3.
void Put32(std::vector<uint8_t>& b, size_t at, uint32_t v) {
  b[at] = uint8_t(v >> 24);
  b[at + 1] = uint8_t(v >> 16);
  b[at + 2] = uint8_t(v >> 8);
  b[at + 3] = uint8_t(v);
}

// Reads datagrams until the matching OFFER, then posts its servers; the queue closes when it
// ends, so the waiting side learns that nothing will come.
awaitable<void> receiveOffer(PacketConnPtr pc, uint32_t xid, std::shared_ptr<Channel<std::vector<IP>>> out) {
  // pc and out are taken by value, so the coroutine keeps both alive even after Discover has
  // returned.
  std::vector<uint8_t> buf(kMaxDatagram);
  for (;;) {
    auto d = co_await pc->ReadFrom(buf);
    if (!d) break;
    auto r = ParseReply(std::span<const uint8_t>(buf.data(), std::min(d->n, buf.size())));
    // Unreadable datagrams, other message types and other clients' replies are passed over; only a
    // failed read or the matching OFFER ends the loop.
    if (!r || r->message_type != kMessageOffer || r->xid != xid) continue;
    // An OFFER without servers posts nothing, and the closed, empty channel then becomes
    // ErrNotFound in Discover.
    if (!r->dns.empty()) out->TrySend(std::move(r->dns));
    break;
  }
  out->Close();
}

}  // namespace

const Error ErrNotFound = NewError("DNS option not found");
const Error ErrNotResponding = NewError("DHCP not responding");

// The fields add up to 236 + 4 + 3 + 6 + 1 = 250 bytes, which the last step pads with zeros to
// 300.
std::vector<uint8_t> NewDiscover(std::span<const uint8_t> hardware_addr, uint32_t xid) {
  std::vector<uint8_t> b(kFixedHeader, 0);
  // The address field holds 16 bytes. A longer address would spill into the field behind it, and
  // byte 2 has to state the length actually copied.
  const size_t hlen = std::min<size_t>(hardware_addr.size(), 16);
  b[0] = kBootRequest;
  b[1] = 1;  // Ethernet
  b[2] = uint8_t(hlen);
  Put32(b, 4, xid);
  b[10] = 0x80;  // broadcast: the client has no address to take a unicast reply at
  std::copy_n(hardware_addr.begin(), hlen, b.begin() + 28);
  b.insert(b.end(), std::begin(kCookie), std::end(kCookie));
  b.insert(b.end(), {kOptionMessageType, 1, kMessageDiscover});
  b.push_back(kOptionParameters);
  b.push_back(uint8_t(std::size(kRequested)));
  b.insert(b.end(), std::begin(kRequested), std::end(kRequested));
  b.push_back(kOptionEnd);
  if (b.size() < kMinRequest) b.resize(kMinRequest, kOptionPad);
  return b;
}

Result<Reply> ParseReply(std::span<const uint8_t> d) {
  if (d.size() < kFixedHeader + sizeof(kCookie)) return NewError("dhcp: message too short");
  if (d[0] != kBootReply) return NewError("dhcp: not a reply");
  if (!std::equal(std::begin(kCookie), std::end(kCookie), d.begin() + kFixedHeader))
    return NewError("dhcp: bad magic cookie");
  Reply r;
  r.xid = uint32_t(d[4]) << 24 | uint32_t(d[5]) << 16 | uint32_t(d[6]) << 8 | d[7];
  std::vector<uint8_t> dns;
  bool ended = false;
  for (size_t i = kFixedHeader + sizeof(kCookie); i < d.size();) {
    const uint8_t code = d[i++];
    // Pad and End are single bytes without a length, so both are handled before the length is
    // read.
    if (code == kOptionPad) continue;
    if (code == kOptionEnd) {
      ended = true;
      break;
    }
    if (i >= d.size()) return NewError("dhcp: option cut short");
    const size_t len = d[i++];
    // i is at most d.size() here, so the subtraction cannot wrap. An option may fill the rest
    // exactly, but the message is then refused below for want of an End.
    if (len > d.size() - i) return NewError("dhcp: option cut short");
    auto v = d.subspan(i, len);
    if (code == kOptionMessageType) {
      if (len != 1) return NewError("dhcp: bad message type option");
      r.message_type = v[0];
    } else if (code == kOptionDNS) {
      // Bytes are gathered first and cut into addresses after the loop, because one address may be
      // split across two options: c0 00 and 02 35 make 192.0.2.53.
      dns.insert(dns.end(), v.begin(), v.end());
    }
    i += len;
  }
  if (!ended) return NewError("dhcp: options without an end");
  if (!dns.empty() && dns.size() % 4 == 0) {
    for (size_t i = 0; i < dns.size(); i += 4) r.dns.push_back(IP::V4(dns[i], dns[i + 1], dns[i + 2], dns[i + 3]));
  }
  return r;
}

awaitable<Result<PacketConnPtr>> ListenDHCPClient(Context ctx, std::string iface_name) {
  // Resolved before the socket is opened, so an unknown interface leaves nothing to close.
  auto ifi = iface::ResolveInterface(iface_name);
  if (!ifi) co_return ifi.error();
  const int index = (*ifi)->Index;
  std::vector<dialer::Option> options = {dialer::WithInterface(iface_name), dialer::WithAddrReuse(true)};
  const std::string network = "udp4", local = "0.0.0.0:68";
  auto pc = co_await dialer::ListenPacket(ctx, network, local, AddrPort(IP::V4(255, 255, 255, 255), kServerPort),
                                          std::move(options));
  if (!pc) co_return pc.error();
  // The dialer binds wildcard listeners to no interface, and binding to the interface's own
  // address would keep the broadcast OFFER out: the socket stays on 0.0.0.0 and is tied to
  // the device, which also routes the limited broadcast out of it.
  auto* udp = dynamic_cast<UDPConn*>(pc->get());
  // Without a UDPConn there is no native handle to set options on, so the connection goes back as
  // the dialer made it.
  if (!udp) co_return *pc;
  Error err;
  int on = 1;
  if (auto b = common::sockopt::BindToInterfaceIndex(udp->NativeHandle(), index); !b) {
    err = b.error();
  } else if (::setsockopt(udp->NativeHandle(), SOL_SOCKET, SO_BROADCAST, &on, sizeof on) != 0) {
    err = SysError("setsockopt", std::error_code(errno, std::system_category()));
  }
  if (err) {
    (void)(*pc)->Close();
    co_return err;
  }
  co_return *pc;
}

namespace {

awaitable<Result<std::vector<IP>>> Discover(Context ctx, const PacketConnPtr& pc, const std::string& iface_name,
                                            const Environment& env) {
  auto ifi = env.resolve_interface(iface_name);
  if (!ifi) co_return ifi.error();
  const uint32_t xid = env.xid ? env.xid() : RandomXid();
  const std::vector<uint8_t> discover = NewDiscover((*ifi)->HardwareAddr, xid);

  // The single slot lets the reader post its result and finish even when Discover has stopped
  // waiting.
  auto results = std::make_shared<Channel<std::vector<IP>>>(1);
  Spawn(receiveOffer(pc, xid, results));
  auto w = co_await pc->WriteTo(discover, NetAddr("udp", AddrPort(IP::V4(255, 255, 255, 255), kServerPort)));
  // The reader is still running on this return; the Close in ResolveDNSFromDHCP ends it.
  if (!w) co_return w.error();
  auto got = co_await results->Receive(ctx);
  if (got) co_return std::move(*got);
  // Receive fails both when the context ends and when the reader closes the channel empty; the
  // context's state tells the two apart.
  if (ctx.Err()) co_return ErrNotResponding;
  co_return ErrNotFound;
}

}  // namespace

awaitable<Result<std::vector<IP>>> ResolveDNSFromDHCP(Context ctx, std::string iface_name, Environment env) {
  auto opened = co_await env.listen(ctx, iface_name);
  if (!opened) co_return opened.error();
  PacketConnPtr pc = *opened;
  // The result is held until after the Close, so errors from Discover release the socket as well.
  auto r = co_await Discover(ctx, pc, iface_name, env);
  // The reader ends with the socket.
  (void)pc->Close();
  co_return r;
}

}  // namespace engine::component::dhcp
