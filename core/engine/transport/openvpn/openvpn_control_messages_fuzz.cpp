// What the server sends inside the TLS stream and what the configuration reads from files:
// the key method 2 server record, the text control messages with their PUSH_REPLY parser and
// merge, and the static key armour. First byte: which; the rest: the input.

#include <cstdlib>
#include <string_view>

#include "core/engine/transport/openvpn/config.h"
#include "core/engine/transport/openvpn/crypt.h"
#include "core/engine/transport/openvpn/keymethod.h"
#include "core/engine/transport/openvpn/push.h"

namespace engine::transport::openvpn {

void FuzzControlMessages(const uint8_t* data, size_t size) {
  if (size < 1) return;
  std::span<const uint8_t> m(data + 1, size - 1);
  switch (data[0] % 4) {
    case 0: {
      auto parsed = ParseServerKeyMethod2RecordConsumed(m);
      if (parsed && parsed->consumed > m.size()) std::abort();
      const RecordLength len = RecordComplete(m);
      if (len.complete && len.length > m.size()) std::abort();
      break;
    }
    case 1: {
      (void)controlMessageError(m);
      auto taken = takePushReply(m);
      if (taken.rest.size() > m.size()) std::abort();
      if (taken.complete && !taken.reply) std::abort();
      // A reply merged with itself keeps its lists free of repeats.
      if (taken.reply) {
        auto twice = mergePushReply(taken.reply, taken.reply);
        if (!twice || twice->Prefixes.size() != taken.reply->Prefixes.size() ||
            twice->Routes.size() != taken.reply->Routes.size())
          std::abort();
        anchorAuthPendingDeadline(&*twice, SteadyTime{});
      }
      break;
    }
    case 2: {
      const std::string_view text(reinterpret_cast<const char*>(m.data()), m.size());
      (void)parsePushReplyInner(text);
      (void)parseAuthPendingTimeout(text);
      break;
    }
    default: {
      auto key = DecodeStaticKey(std::string_view(reinterpret_cast<const char*>(m.data()), m.size()));
      if (key && key->size() != kStaticKeySize) std::abort();
      (void)DecodeTLSCryptV2ClientKey(m);
    }
  }
}

}  // namespace engine::transport::openvpn

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  engine::transport::openvpn::FuzzControlMessages(data, size);
  return 0;
}
