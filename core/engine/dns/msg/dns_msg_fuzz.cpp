// DNS messages from the network: unpack, then everything the engine does with a message it
// read (the record accessors, EDNS options, client subnet, SVCB), and packing it again.

#include <cstdlib>

#include "core/engine/dns/msg/msg.h"

using namespace engine::dns::msg;

// A function of C++ linkage: GCC 12 gives lambdas inside an extern "C" function clashing
// assembler names.
static int FuzzOne(const uint8_t* data, size_t size) {
  auto m = Unpack(std::span<const uint8_t>(data, size));
  if (!m) return 0;
  for (const auto* section : {&m->answer, &m->ns, &m->extra}) {
    for (const auto& rr : *section) {
      (void)RRAddress(rr);
      (void)RRTarget(rr);
      if (rr.type == TypeSVCB || rr.type == TypeHTTPS) {
        if (auto s = DecodeSVCB(rr.rdata)) {
          for (const auto& p : s->params) {
            if (p.key == SVCBKeyAlpn) (void)SvcAlpn(p.value);
            if (p.key == SVCBKeyIPv4Hint) (void)SvcIPHints(p.value, false);
            if (p.key == SVCBKeyIPv6Hint) (void)SvcIPHints(p.value, true);
          }
          (void)EncodeSVCB(*s);
        }
      }
    }
  }
  if (const RR* opt = m->IsEdns0()) {
    for (const auto& o : OptOptions(*opt)) {
      if (o.code != EDNS0Subnet) continue;
      if (auto cs = DecodeClientSubnet(o.data)) (void)EncodeClientSubnet(*cs);
    }
  }
  // What was read packs again, and the packed form reads back.
  auto packed = Pack(*m);
  if (packed && !Unpack(*packed)) std::abort();
  Msg cut = *m;
  Truncate(cut, 512);
  uint8_t small[512];
  (void)PackInto(cut, small);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) { return FuzzOne(data, size); }
