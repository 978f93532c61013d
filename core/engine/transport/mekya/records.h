#pragma once
// mekya: the datagrams of an mKCP conversation carried in HTTPS POST requests and their
// streamed responses. Both bodies are sequences of records: a 16-bit big-endian length and
// that many bytes of one datagram. This file holds the settings and the record format.

#include <cstdint>
#include <functional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/engine/common/errors/errors.h"
#include "core/engine/common/runtime/loop.h"
#include "core/engine/transport/mkcp/wire.h"

namespace engine::transport::mekya {

struct Config {
  mkcp::Config KCP;
  std::string URL;
  int64_t H2PoolSize = 0;
  int64_t MaxWriteDelay = 0;           // ms a request waits for more after its first datagram
  int64_t MaxRequestSize = 0;          // bytes; 0 or less: no limit
  int64_t PollingIntervalInitial = 0;  // ms a round without datagrams waits
  int64_t MaxWriteSize = 0;            // server: bytes after which a response ends
  int64_t MaxWriteDurationMs = 0;      // server: longest open response
  int64_t MaxSimultaneousWriteConnection = 0;
  int64_t PacketWritingBuffer = 0;  // server: datagrams queued per session

  // The settings a queue or a request could never serve: a negative packet-writing-buffer, a
  // positive max-request-size below one full datagram plus its 2-byte length (it would never
  // leave), and the mKCP settings' own check.
  Result<void> Check() const;
  // The largest datagram mKCP sends with these settings.
  size_t MaxDatagram() const;
};

// The polling pause never goes below this: a round without datagrams would otherwise follow
// the last one at once, a request loop without rest.
inline constexpr int64_t kMinPollingIntervalMs = 50;

// One record appended to out; "short buffer" (nothing appended) above 65535 bytes.
Result<void> WritePacketBundle(std::vector<uint8_t>& out, std::span<const uint8_t> datagram);

// Reads exactly n bytes into b: ErrEOF when the source ends before the first, "unexpected
// EOF" part way.
using ReadExactly = std::function<awaitable<Result<void>>(std::span<uint8_t> b)>;
// One record: the datagram, or the reader's error (ErrEOF at a clean end).
awaitable<Result<std::vector<uint8_t>>> ReadPacketBundle(const ReadExactly& read);

// Exact reads over a body that yields at least one byte per read (ErrEOF at its end),
// through a buffer of its own.
class ExactReader {
 public:
  using Source = std::function<awaitable<Result<size_t>>(std::span<uint8_t>)>;
  explicit ExactReader(Source src) : src_(std::move(src)) {}
  // ErrEOF when the body ends before the first byte, "unexpected EOF" part way.
  awaitable<Result<void>> Read(std::span<uint8_t> b);
  ReadExactly AsReadExactly() {
    return [this](std::span<uint8_t> b) { return Read(b); };
  }

 private:
  Source src_;
  std::vector<uint8_t> buf_;
  size_t off_ = 0;
};

// The records of a whole body, each handed to fn; stops at the first malformed one with
// "unexpected EOF" (cut inside) or "EOF" (the body ends right after a length field). An empty
// body and one that ends after a whole record are fine.
Result<void> ParseBundles(std::span<const uint8_t> body, const std::function<void(std::span<const uint8_t>)>& fn);

// The url setting written out again with https as the scheme it defaults to.
Result<std::string> NormalizeURL(std::string_view url);

}  // namespace engine::transport::mekya
