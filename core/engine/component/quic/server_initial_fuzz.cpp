// What a QUIC server reads from a stranger before any key is at hand. The first input byte
// chooses: 0, the rest is a datagram for the listener's entry (its verdict, and for a new
// connection the Initial opened with the keys of its destination ID and the ClientHello in
// its CRYPTO frames read as the server would); 1, the rest is a ClientHello message; 2, the
// rest is the client's transport parameters; 3, the rest is an address-validation token for
// the listener's opener (and a Retry token sealed from the same bytes must open again).

#include <cstdint>
#include <vector>

#include "core/engine/component/quic/frames.h"
#include "core/engine/component/quic/protection.h"
#include "core/engine/component/quic/server.h"
#include "core/engine/component/quic/server_tokens.h"
#include "core/engine/component/quic/transport_params.h"
#include "core/engine/component/quic/wire.h"
#include "core/engine/component/tls/utls/utls.h"

namespace quic = engine::component::quic;
namespace utls = engine::component::tls::utls;

namespace {

void Hello(std::span<const uint8_t> msg) {
  auto h = utls::ParseClientHello(msg);
  if (h && h->quic_transport_parameters) (void)quic::ParseClientParameters(*h->quic_transport_parameters);
}

quic::ServerTokens& Tokens() {
  static auto* t = new quic::ServerTokens(64);
  return *t;
}

const engine::AddrPort kClient(engine::IP::V4(192, 0, 2, 1), 443);

void Token(std::span<const uint8_t> in) {
  const int64_t now = 1'800'000'000'000;
  (void)Tokens().Open(in, kClient, in.first(std::min<size_t>(in.size(), 8)), now);
  // The input's first bytes as the two IDs of a Retry token, which opens to them.
  if (in.size() < 2) return;
  const size_t a = std::min<size_t>(in[0] % 21, in.size() - 2), b = std::min<size_t>(in[1] % 21, in.size() - 2 - a);
  const quic::ConnectionID odcid(in.subspan(2, a)), rscid(in.subspan(2 + a, b));
  const auto sealed = Tokens().SealRetry(kClient, odcid, rscid, now);
  const auto back = Tokens().Open(sealed, kClient, rscid.Span(), now + 1);
  if (back.kind != quic::OpenedToken::kRetry || !(back.original_dcid == odcid) || !(back.retry_scid == rscid)) {
    __builtin_trap();
  }
}

void Entry(std::vector<uint8_t> d) {
  static const uint32_t versions[] = {quic::kVersion1, quic::kVersion2};
  const auto e = quic::ReadDatagramEntry(d, 8, versions);
  if (e.kind == quic::DatagramEntry::kDrop) return;
  if (e.dcid.size() > d.size() || e.scid.size() > d.size()) __builtin_trap();
  if (e.unrouted != quic::DatagramEntry::kNewConnection) return;
  auto h = quic::ParseHeader(d, 8);
  if (!h || h->type != quic::PacketType::kInitial) __builtin_trap();
  Token(h->token);
  auto s0 = quic::DeriveInitialSecrets(h->dcid.Span(), h->version);
  quic::DirectionKeys rx;
  if (!rx.Set(utls::TLS_AES_128_GCM_SHA256, s0.client, false, h->version)) return;
  std::span<uint8_t> pkt(d.data(), h->length);
  const size_t pn_len = quic::RemoveHeaderProtection(rx.hp, pkt, h->pn_offset);
  if (pn_len == 0) return;
  uint64_t pn = 0;
  for (size_t i = 0; i < pn_len; i++) pn = pn << 8 | pkt[h->pn_offset + i];
  const size_t hdr = h->pn_offset + pn_len;
  const ptrdiff_t n = rx.aead.Open(pn, std::span<const uint8_t>(pkt.data(), hdr), pkt.data() + hdr, pkt.size() - hdr);
  if (n < 0) return;
  quic::WireReader r(std::span<const uint8_t>(pkt.data() + hdr, size_t(n)));
  while (!r.Empty()) {
    auto f = quic::ParseFrame(r);
    if (!f || !quic::FrameAllowed(f->type, quic::PacketType::kInitial)) return;
    if (f->type == quic::frame::kCrypto && f->offset == 0) Hello(f->data);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  std::span<const uint8_t> rest(data + 1, size - 1);
  switch (data[0] % 4) {
    case 0: Entry(std::vector<uint8_t>(rest.begin(), rest.end())); break;
    case 1: Hello(rest); break;
    case 2: (void)quic::ParseClientParameters(rest); break;
    case 3: Token(rest); break;
  }
  return 0;
}
