// A server's HTTP/3 stream as the client reads it. The first input byte chooses the stream
// (even: the control stream, odd: a response stream) and, in its upper bits, the size of the
// pieces the rest comes in; HEADERS sections go through the QPACK decoder.

#include <cstdint>
#include <cstring>

#include "core/engine/transport/http3/frames.h"

namespace http3 = engine::transport::http3;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  const bool control = (data[0] & 1) == 0;
  const size_t piece = size_t(data[0] >> 1) + 1;
  http3::FrameReader reader(control ? http3::FrameReader::kControl : http3::FrameReader::kResponse);
  http3::QpackDecoder decoder;
  std::span<const uint8_t> all(data + 1, size - 1);
  size_t data_bytes = 0;
  while (!all.empty()) {
    std::span<const uint8_t> in = all.first(std::min(piece, all.size()));
    all = all.subspan(in.size());
    while (!in.empty()) {
      const size_t before = in.size();
      auto ev = reader.Next(in);
      if (!ev) {
        if (!engine::As<http3::H3Error>(ev.error())) __builtin_trap();
        return 0;
      }
      if (in.size() > before) __builtin_trap();
      switch (ev->type) {
        case http3::FrameReader::Event::kData:
          if (control) __builtin_trap();
          data_bytes += ev->payload.size();
          break;
        case http3::FrameReader::Event::kHeaders: {
          if (control || ev->payload.size() > http3::kMaxHeaderSection) __builtin_trap();
          auto f = decoder.Decode(4, ev->payload);
          if (f && !f->empty() && f->front().name == ":status" && f->front().value.size() == 3 &&
              f->front().value[0] == '1')
            reader.InterimHeaders();
          break;
        }
        case http3::FrameReader::Event::kSettings:
          if (!control || !http3::ParseSettings(ev->payload)) __builtin_trap();
          break;
        default:
          break;
      }
    }
  }
  (void)reader.Finish();
  (void)data_bytes;
  return 0;
}
