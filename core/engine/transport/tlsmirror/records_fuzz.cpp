// What the mirror reads from either leg and what the enrolment service reads from any proxy
// user: the first byte picks the reader (the first-record peek with the hello parsers, the
// record reader over a stream read in pieces of the second byte's size, the request and the
// response decoders).
//
// A peeked record ends where its length field says, inside the bytes given. The records read
// and the raw bytes of the failed read that ends them are the stream's bytes in order, all of
// them once the stream has ended, since the mirror copies that raw tail on. A request that
// decodes encodes to one that decodes the same.

#include <algorithm>
#include <cstdlib>

#include "core/engine/transport/tlsmirror/internal.h"
#include "tests/fuzz/fuzz_conn.h"

namespace tlm = engine::transport::tlsmirror;
using engine::awaitable;

static bool SameReq(const tlm::enrollmentConfirmationReq& a, const tlm::enrollmentConfirmationReq& b) {
  return a.ServerIdentifier == b.ServerIdentifier && a.CarrierClientHelloRandom == b.CarrierClientHelloRandom &&
         a.CarrierServerHelloRandom == b.CarrierServerHelloRandom && a.Field4 == b.Field4 && a.Field5 == b.Field5;
}

static int FuzzOne(const uint8_t* data, size_t size) {
  if (size < 2) return 0;
  const std::span<const uint8_t> in(data + 2, size - 2);
  switch (data[0] & 3) {
    case 0: {
      auto p = tlm::peekFirstHandshakeRecord(in);
      if (p.need > 0 && p.need <= in.size()) std::abort();
      if (p.need == 0 && !p.err) {
        if (p.end > in.size() || p.end != tlm::kRecordHeader + (size_t(in[3]) << 8 | in[4])) std::abort();
        auto f = in.subspan(tlm::kRecordHeader, p.end - tlm::kRecordHeader);
        (void)tlm::parseClientHello(f);
        (void)tlm::parseServerHello(f);
      }
      return 0;
    }
    case 1: {
      auto raw = std::make_shared<engine::fuzzing::InputConn>(in, 1 + data[1]);
      engine::RunUntilComplete([&]() -> awaitable<void> {
        tlm::recordSource src(raw, {});
        std::vector<uint8_t> seen;
        bool ended = false;
        for (int i = 0; i < 256; i++) {
          auto r = co_await tlm::readRecord(src);
          if (!r.rec) {
            seen.insert(seen.end(), r.raw.begin(), r.raw.end());
            const bool too_large = r.raw.size() == tlm::kRecordHeader &&
                                   (size_t(r.raw[3]) << 8 | r.raw[4]) > tlm::kMaxRecordFragment;
            ended = !too_large;
            break;
          }
          auto w = r.rec->Wire();
          seen.insert(seen.end(), w.begin(), w.end());
        }
        if (seen.size() > in.size() || !std::equal(seen.begin(), seen.end(), in.begin())) std::abort();
        if (ended && seen.size() != in.size()) std::abort();
      });
      return 0;
    }
    case 2: {
      auto req = tlm::unmarshalEnrollmentConfirmationReq(in);
      if (!req) return 0;
      auto again = tlm::unmarshalEnrollmentConfirmationReq(tlm::marshalEnrollmentConfirmationReq(*req));
      if (!again || !SameReq(*req, *again)) std::abort();
      return 0;
    }
    default: (void)tlm::unmarshalEnrollmentConfirmationResp(in); return 0;
  }
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) { return FuzzOne(data, size); }
