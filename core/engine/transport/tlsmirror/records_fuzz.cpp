// What the mirror reads from either leg and what the enrolment service reads from any proxy
// user: the first byte picks the reader (the first-record peek with the hello parsers, the
// record reader over a stream read in pieces of the second byte's size, the request and the
// response decoders).

#include "core/engine/transport/tlsmirror/internal.h"
#include "tests/fuzz/fuzz_conn.h"

namespace tlm = engine::transport::tlsmirror;
using engine::awaitable;

static int FuzzOne(const uint8_t* data, size_t size) {
  if (size < 2) return 0;
  const std::span<const uint8_t> in(data + 2, size - 2);
  switch (data[0] & 3) {
    case 0: {
      auto p = tlm::peekFirstHandshakeRecord(in);
      if (p.need == 0 && !p.err) {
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
        for (int i = 0; i < 256; i++) {
          auto r = co_await tlm::readRecord(src);
          if (!r.rec) break;
        }
      });
      return 0;
    }
    case 2: (void)tlm::unmarshalEnrollmentConfirmationReq(in); return 0;
    default: (void)tlm::unmarshalEnrollmentConfirmationResp(in); return 0;
  }
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) { return FuzzOne(data, size); }
