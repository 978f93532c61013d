// Packets from the server, as they reach the client: control packets unprotected and under each
// control cryptor, data packets under an AEAD and a CBC channel, and the comp-lzo unframing.
// First byte: which; the rest: the packet.

#include <cstdlib>
#include <cstring>

#include "core/engine/transport/openvpn/crypt.h"
#include "core/engine/transport/openvpn/data.h"
#include "core/engine/transport/openvpn/packet.h"

namespace engine::transport::openvpn {
namespace {

Bytes FuzzKey() {
  Bytes k(kStaticKeySize);
  for (size_t i = 0; i < k.size(); ++i) k[i] = uint8_t(i * 13 + 1);
  return k;
}

KeyMaterial FuzzMaterial(size_t cipher_len) {
  KeyMaterial m;
  m.SendCipherKey.assign(cipher_len, 0x11);
  m.RecvCipherKey.assign(cipher_len, 0x22);
  m.SendHMACKey.assign(64, 0x33);
  m.RecvHMACKey.assign(64, 0x44);
  return m;
}

void Control(const ControlCryptor* crypt, std::span<const uint8_t> m) {
  auto d = DecodeControlPacket(crypt, m);
  if (!d) return;
  if (!IsControlOpcode(d->packet.opcode) || d->packet.ack_ids.size() > kMaxAckIDs) std::abort();
  // An accepted unprotected packet is exactly what its fields encode to.
  if (!crypt) {
    auto again = Encode(d->packet, nullptr, 0, 0);
    if (!again || again->size() != m.size() || std::memcmp(again->data(), m.data(), m.size()) != 0) std::abort();
  }
}

void Data(DataChannel& ch, std::span<const uint8_t> m) {
  Bytes copy(m.begin(), m.end());
  auto r = ch.Decrypt(copy);
  if (r && (r->data() < copy.data() || r->data() + r->size() > copy.data() + copy.size())) std::abort();
}

}  // namespace

void FuzzPackets(const uint8_t* data, size_t size) {
  if (size < 1) return;
  static const Bytes key = FuzzKey();
  static const auto auth_sha1 = *NewTLSAuth(key, "", "SHA1");
  static const auto auth_sha512 = *NewTLSAuth(key, "1", "SHA512");
  static const auto crypt = *NewTLSCrypt(key, true);
  static const KeyMaterial gcm_km = FuzzMaterial(16), cbc_km = FuzzMaterial(32);
  std::span<const uint8_t> m(data + 1, size - 1);
  switch (data[0] % 7) {
    case 0: Control(nullptr, m); break;
    case 1: Control(auth_sha1.get(), m); break;
    case 2: Control(auth_sha512.get(), m); break;
    case 3: Control(crypt.get(), m); break;
    case 4: {
      // a fresh window per input, so that an input is replayed the same way every time
      auto ch = DataChannel::New(&gcm_km, "AES-128-GCM", "", 7, 0);
      if (ch) Data(**ch, m);
      break;
    }
    case 5: {
      auto ch = DataChannel::New(&cbc_km, "AES-256-CBC", "SHA256", kNoPeerID, 0);
      if (ch) Data(**ch, m);
      break;
    }
    default: {
      std::vector<uint8_t> out;
      auto r = lzo1xDecompressSafe(m, &out);
      if (r && r->size() > kMaxLZOOutput) std::abort();
    }
  }
}

}  // namespace engine::transport::openvpn

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  engine::transport::openvpn::FuzzPackets(data, size);
  return 0;
}
