/*
 * Wraps a proxied stream in padded frames until the TLS session inside it reaches application
 * data, then stops framing and, for a suitable TLS 1.3 session, moves writes from the outer
 * encryption to the connection under it. NewConn finds that outer layer and its connection. Writes
 * and reads then run as two separate state machines, but both feed FilterTLS, so a ServerHello
 * seen while reading decides how later writes are framed. The reader does not act on that
 * detection: it follows the command in the peer's frames, and drains the outer layer before it
 * reads the connection below.
 */
#include "core/engine/transport/vless/vision/vision.h"

#include <algorithm>
#include <cstring>
#include <typeinfo>

#include "core/engine/common/utils/fastrand.h"
#include "core/engine/common/utils/uuid.h"
#include "core/engine/component/tls/stdtls/conn.h"
#include "core/engine/component/tls/utls/server.h"
#include "core/engine/component/tls/utls/utls.h"
#include "core/engine/log/log.h"
#include "core/engine/transport/vless/encryption/encryption.h"

namespace engine::transport::vless::vision {

using common::buf::Buffer;
using common::buf::ExtendedConnPtr;
namespace stdtls = component::tls::stdtls;
namespace utls = component::tls::utls;

namespace {

constexpr uint8_t kTLSHandshakeStart[] = {0x16, 0x03, 0x03};
// Two bytes only, because the record of a ClientHello may carry 03 01 as its version.
constexpr uint8_t kTLSClientHandshakeStart[] = {0x16, 0x03};
constexpr uint8_t kTLSApplicationDataStart[] = {0x17, 0x03, 0x03};
// The supported_versions extension as a ServerHello carries it: type 43, length 2, selected
// version 0x0304, which is TLS 1.3.
constexpr uint8_t kTLS13SupportedVersions[] = {0x00, 0x2B, 0x00, 0x02, 0x03, 0x04};
constexpr uint16_t kCCM8 = 0x1305;
// 16 bytes of UUID, one of command, two of content length and two of padding length. Only the
// first frame in each direction has the UUID; later ones have the 5-byte form.
constexpr size_t kHeaderWithUUID = 21;
constexpr size_t kHeader = 5;
// The largest long padding, reached with empty content: 499 + 900 - 0.
constexpr size_t kMaxPadding = 1399;

// Position of the first (or last) occurrence of pat in b; npos when none.
size_t VisionFind(std::span<const uint8_t> b, std::span<const uint8_t> pat) {
  auto it = std::search(b.begin(), b.end(), pat.begin(), pat.end());
  return it == b.end() ? std::string_view::npos : size_t(it - b.begin());
}
size_t VisionFindLast(std::span<const uint8_t> b, std::span<const uint8_t> pat) {
  auto it = std::find_end(b.begin(), b.end(), pat.begin(), pat.end());
  return it == b.end() ? std::string_view::npos : size_t(it - b.begin());
}
bool VisionStartsWith(std::span<const uint8_t> b, std::span<const uint8_t> pat) {
  return b.size() >= pat.size() && std::equal(pat.begin(), pat.end(), b.begin());
}
uint16_t VisionBE16(const uint8_t* p) { return uint16_t(p[0] << 8 | p[1]); }

}  // namespace

// The two pending stores of the outer layer and its socket.
struct Conn::Outer {
  std::shared_ptr<stdtls::TLSConn> std;
  std::shared_ptr<utls::UConn> u;
  std::shared_ptr<utls::ServerConn> srv;  // the own TLS server (REALITY's)
  std::shared_ptr<encryption::CommonConn> enc;
  // NewConn sets one of the four pointers and WithoutOuter none, in which case the counts are 0.
  // The Take methods test the pointers in the same order as the Pending ones, so a count and its
  // take refer to the same layer.
  size_t PendingPlaintext() const {
    return std   ? std->PendingPlaintext()
           : u   ? u->PendingPlaintext()
           : srv ? srv->PendingPlaintext()
           : enc ? enc->PendingPlaintext()
                 : 0;
  }
  size_t TakePendingPlaintext(std::span<uint8_t> b) {
    return std   ? std->TakePendingPlaintext(b)
           : u   ? u->TakePendingPlaintext(b)
           : srv ? srv->TakePendingPlaintext(b)
           : enc ? enc->TakePendingPlaintext(b)
                 : 0;
  }
  size_t PendingRecords() const {
    return std   ? std->PendingRecords()
           : u   ? u->PendingRecords()
           : srv ? srv->PendingRecords()
           : enc ? enc->PendingRecords()
                 : 0;
  }
  size_t TakePendingRecords(std::span<uint8_t> b) {
    return std   ? std->TakePendingRecords(b)
           : u   ? u->TakePendingRecords(b)
           : srv ? srv->TakePendingRecords(b)
           : enc ? enc->TakePendingRecords(b)
                 : 0;
  }
  // While the peer may still go direct, a read of the outer layer must not decrypt past the
  // record it is in: the bytes behind the last framed record are the peer's raw ones.
  void BoundReads(bool on) {
    if (std) std->SetRecordBoundedReads(on);
    if (enc) enc->SetRecordBoundedReads(on);
  }
};

// Empty for a suite it does not know, which FilterTLS takes as a reason not to go direct.
std::string_view CipherSuiteName(uint16_t suite) {
  switch (suite) {
    case 0x1301:
      return "TLS_AES_128_GCM_SHA256";
    case 0x1302:
      return "TLS_AES_256_GCM_SHA384";
    case 0x1303:
      return "TLS_CHACHA20_POLY1305_SHA256";
    case 0x1304:
      return "TLS_AES_128_CCM_SHA256";
    case 0x1305:
      return "TLS_AES_128_CCM_8_SHA256";
    default:
      return "";
  }
}

// Cuts so that a piece begins on an application data record where possible, since WriteFramed
// looks for that record only at the start of a piece. If the last record start is at 3000, the
// first piece is 3000 bytes; if it is below 21 or beyond kMaxPiece, the cut is at 4096 and the
// rest is searched again. The lengths add up to b.size(), and empty input gives one length of 0.
std::vector<size_t> SplitLengths(std::span<const uint8_t> b) {
  std::vector<size_t> out;
  while (b.size() >= kMaxPiece) {
    const size_t p = VisionFindLast(b, kTLSApplicationDataStart);
    const size_t cut = (p != std::string_view::npos && p >= 21 && p <= kMaxPiece) ? p : 4096;
    out.push_back(cut);
    b = b.subspan(cut);
  }
  out.push_back(b.size());
  return out;
}

// vlessConn_ must copy `conn` before conn_ moves it away. Members are initialised in the order the
// class declares them, so that order matters here.
Conn::Conn(ConnPtr conn, ConnPtr netConn, std::shared_ptr<Outer> outer, UUIDBytes userUUID)
    : vlessConn_(conn),
      conn_(common::buf::ToExtended(std::move(conn))),
      reader_(conn_),
      writer_(conn_),
      netConn_(std::move(netConn)),
      outer_(std::move(outer)),
      userUUID_(userUUID),
      writeOnceUserUUID_(userUUID.begin(), userUUID.end()) {}

Conn::~Conn() = default;

std::shared_ptr<Conn> Conn::WithoutOuter(ConnPtr conn, ConnPtr netConn, UUIDBytes userUUID) {
  return std::make_shared<Conn>(std::move(conn), std::move(netConn), std::make_shared<Outer>(), userUUID);
}

// Gives netConn_ as soon as either direction has gone direct; for reads the command alone is
// enough, even while the outer layer is still being drained.
ConnPtr Conn::Upstream() const {
  if (writeDirect_ || readLastCommand_ == kCommandPaddingDirect) return netConn_;
  return vlessConn_;
}

Result<void> Conn::Close() {
  // A read side that is still draining does not count as direct here, unlike in Upstream. Closing
  // netConn_ bypasses the outer layer, which thus adds nothing behind the raw bytes.
  if ((!readProcess_ && readLastCommand_ == kCommandPaddingDirect) || writeDirect_) return netConn_->Close();
  return conn_->Close();
}

Result<void> Conn::CloseWrite() {
  if (writeDirect_) return netConn_->CloseWrite();
  return conn_->CloseWrite();
}

size_t Conn::FrontHeadroom() const {
  size_t n = (readFilterUUID_ || !writeOnceUserUUID_.empty()) ? kHeaderWithUUID : kHeader;
  // While framing lasts, writes may still move to netConn_, so its surplus over conn_ is reserved
  // as well: 10 against 4 adds 6.
  if (writeFilterApplicationData_) {
    auto* raw = dynamic_cast<const common::buf::Headroom*>(netConn_.get());
    auto* vl = dynamic_cast<const common::buf::Headroom*>(conn_.get());
    const size_t r = raw ? raw->FrontHeadroom() : 0, v = vl ? vl->FrontHeadroom() : 0;
    if (r > v) n += r - v;
  }
  return n;
}

size_t Conn::RearHeadroom() const {
  size_t n = kMaxPadding + 1;
  if (writeFilterApplicationData_) {
    auto* raw = dynamic_cast<const common::buf::Headroom*>(netConn_.get());
    auto* vl = dynamic_cast<const common::buf::Headroom*>(conn_.get());
    const size_t r = raw ? raw->RearHeadroom() : 0, v = vl ? vl->RearHeadroom() : 0;
    if (r > v) n += r - v;
  }
  return n;
}

// Looks for the inner TLS handshake in plaintext of both directions. Each call uses up one unit of
// packetsToFilter_, which the directions share, and a final verdict sets it to 0 so that later
// calls return at once.
void Conn::FilterTLS(std::span<const uint8_t> b) {
  if (packetsToFilter_ <= 0) return;
  packetsToFilter_--;
  size_t s = 0;
  const size_t i = VisionFind(b, kTLSHandshakeStart);
  if (i != std::string_view::npos) {
    s = i;
    if (b.size() > i + 5 && VisionStartsWith(b, kTLSHandshakeStart)) {
      isTLS_ = true;
      if (b[5] == 2) {
        // Record length plus its 5-byte header: a length field of 00 7A gives 127 bytes to
        // inspect.
        remainingServerHello_ = int(VisionBE16(&b[i + 3])) + 5;
        isTLS12orAbove_ = true;
        if (b.size() - i >= 79 && remainingServerHello_ >= 79) {
          // The session id length follows 5 bytes of record header, 4 of handshake header, 2 of
          // version and 32 of random, hence offset 43. With a 32-byte id the suite is at 76 and
          // 77, so the buffer needs 78 bytes.
          const size_t sid = b[i + 43];
          if (b.size() >= i + sid + 46) cipher_ = VisionBE16(&b[i + 44 + sid]);
        }
      }
    }
  } else {
    const size_t j = VisionFind(b, kTLSClientHandshakeStart);
    if (j != std::string_view::npos) {
      s = j;
      if (b.size() > j + 5 && b[j + 5] == 1) isTLS_ = true;
    }
  }
  // The ServerHello may span buffers. If 100 of its 127 bytes are here, 27 remain, and the next
  // call inspects that many bytes from the start of its buffer when no handshake prefix is found
  // there.
  if (remainingServerHello_ > 0) {
    size_t e = s + size_t(remainingServerHello_);
    if (e > b.size()) {
      remainingServerHello_ -= int(b.size() - std::min(s, b.size()));
      e = b.size();
    } else {
      remainingServerHello_ = 0;
    }
    const auto part = b.subspan(std::min(s, e), e - std::min(s, e));
    if (VisionFind(part, kTLS13SupportedVersions) != std::string_view::npos) {
      const auto name = CipherSuiteName(cipher_);
      // Without enableXTLS_ the session still counts as TLS, but WriteFramed ends framing with End
      // and stays on the outer layer.
      if (!name.empty() && cipher_ != kCCM8) enableXTLS_ = true;
      log::Debugln("XTLS Vision found TLS 1.3, packetLength=%d\xEF\xBC\x8C CipherSuite=%s", b.size(), std::string(name));
      packetsToFilter_ = 0;
      return;
    }
    // The whole ServerHello has passed without the TLS 1.3 extension.
    if (remainingServerHello_ <= 0) {
      log::Debugln("XTLS Vision found TLS 1.2, packetLength=%d", b.size());
      packetsToFilter_ = 0;
      return;
    }
    log::Debugln("XTLS Vision found inconclusive server hello, packetLength=%d, remainingServerHelloBytes=%d", b.size(),
                 remainingServerHello_);
  }
  if (packetsToFilter_ <= 0) log::Debugln("XTLS Vision stop filtering");
}

// Builds one frame: the UUID if still unsent, command, two big-endian lengths, content, padding.
// Long padding brings content plus padding to between 900 and 1399 bytes, so 200 bytes of content
// get 700 to 1199; short padding is 0 to 255. Content of 900 bytes or more gets none. The length
// field has 16 bits, so callers must pass pieces from SplitLengths, not whole buffers.
Buffer Conn::ApplyPadding(std::span<const uint8_t> content, uint8_t command, bool longPadding) {
  const size_t c = content.size();
  size_t p = 0;
  if (c < 900) {
    p = longPadding ? size_t(common::utils::FastRandN(500)) + 900 - c : size_t(common::utils::FastRandN(256));
  }
  Buffer out = Buffer::FromPool(kHeaderWithUUID + c + p);
  if (!writeOnceUserUUID_.empty()) {
    out.Write(writeOnceUserUUID_);
    writeOnceUserUUID_.clear();
  }
  const uint8_t head[5] = {command, uint8_t(c >> 8), uint8_t(c), uint8_t(p >> 8), uint8_t(p)};
  out.Write(head);
  out.Write(content);
  // The padding's bytes mean nothing to the receiver; the pool's bytes are zeroed or stale
  // plaintext of this same stream, so they are overwritten with random ones.
  auto tail = out.FreeBytes().subspan(0, p);
  // Fills eight bytes at a time and cuts the last step to fit: 20 bytes take 8, 8 and 4.
  for (size_t k = 0; k < p; k += 8) {
    const uint64_t r = common::utils::FastRandUint64();
    std::memcpy(tail.data() + k, &r, std::min<size_t>(8, p - k));
  }
  out.Extend(p);
  log::Debugln("XTLS Vision write padding: command=%d, payloadLen=%d, paddingLen=%d", int(command), c, p);
  return out;
}

// Call it only after the frame with the Direct command has gone out through the old writer; the
// peer needs that frame from the outer layer to know that raw bytes follow.
void Conn::GoDirectWrite() {
  writer_ = common::buf::ToExtended(netConn_);
  writeDirect_ = true;
  log::Debugln("XTLS Vision direct write start");
}

awaitable<Result<void>> Conn::WriteFramed(std::span<const uint8_t> b) {
  // An empty write still sends a frame, made of padding alone. It leaves the filter's budget
  // untouched.
  if (b.empty()) {
    Buffer f = ApplyPadding({}, kCommandPaddingContinue, true);
    co_return co_await writer_->WriteBuffer(std::move(f));
  }
  // Runs before the split, so what this buffer reveals already decides the commands of its own
  // pieces.
  FilterTLS(b);
  const auto lengths = SplitLengths(b);
  size_t off = 0;
  for (size_t len : lengths) {
    auto piece = b.subspan(off, len);
    off += len;
    if (!writeFilterApplicationData_) {
      // Framing stopped at an earlier piece of this buffer.
      if (auto w = co_await writer_->Write(piece); !w) co_return w.error();
      continue;
    }
    uint8_t command = kCommandPaddingContinue;
    // Application data means the inner handshake is over. This frame is the last one: Direct moves
    // the writer to netConn_, End leaves it on conn_.
    if (isTLS_ && piece.size() > 6 && VisionStartsWith(piece, kTLSApplicationDataStart)) {
      command = enableXTLS_ ? kCommandPaddingDirect : kCommandPaddingEnd;
      writeFilterApplicationData_ = false;
    } else if (isTLS12orAbove_) {
      command = kCommandPaddingContinue;
    } else if (packetsToFilter_ <= 1) {
      command = kCommandPaddingEnd;
      writeFilterApplicationData_ = false;
    }
    Buffer f = ApplyPadding(piece, command, isTLS_);
    if (auto w = co_await writer_->WriteBuffer(std::move(f)); !w) co_return w.error();
    if (command == kCommandPaddingDirect) GoDirectWrite();
  }
  co_return Ok();
}

awaitable<Result<size_t>> Conn::Write(std::span<const uint8_t> b) {
  if (!writeFilterApplicationData_) co_return co_await writer_->Write(b);
  if (auto w = co_await WriteFramed(b); !w) co_return w.error();
  // Reports the caller's bytes, without headers and padding.
  co_return b.size();
}

awaitable<Result<void>> Conn::WriteBuffer(Buffer b) {
  if (!writeFilterApplicationData_) co_return co_await writer_->WriteBuffer(std::move(b));
  auto w = co_await WriteFramed(b.Bytes());
  co_return w;
}

// Hands over what fits and keeps the rest for the next read.
void Conn::DeliverRemaining(Buffer* b) {
  const size_t n = std::min(b->FreeLen(), readRemainingBuffer_.Len());
  std::memcpy(b->FreeBytes().data(), readRemainingBuffer_.Bytes().data(), n);
  b->Extend(n);
  readRemainingBuffer_.Advance(n);
  if (readRemainingBuffer_.IsEmpty()) readRemainingBuffer_.Release();
}

// Padding can be longer than the scratch buffer: 5000 bytes are dropped as 2048, 2048 and 904.
awaitable<Result<void>> Conn::SkipPadding() {
  uint8_t scratch[2048];
  while (readRemainingPadding_ > 0) {
    const size_t k = std::min(readRemainingPadding_, sizeof(scratch));
    if (auto r = co_await ReadFull(*reader_, std::span<uint8_t>(scratch, k)); !r) co_return r.error();
    readRemainingPadding_ -= k;
  }
  co_return Ok();
}

// Must be called exactly at a frame boundary, with the previous content and padding consumed, or
// it would take payload for lengths. A wrong UUID in the first frame fails the read.
awaitable<Result<void>> Conn::ReadFrameHeader() {
  uint8_t head[kHeaderWithUUID];
  const size_t n = readFilterUUID_ ? kHeaderWithUUID : kHeader;
  if (auto r = co_await ReadFull(*reader_, std::span<uint8_t>(head, n)); !r) co_return r.error();
  const uint8_t* h = head;
  if (readFilterUUID_) {
    readFilterUUID_ = false;
    if (!std::equal(userUUID_.begin(), userUUID_.end(), head)) {
      common::utils::UUID got;
      std::copy_n(head, 16, got.bytes.begin());
      const std::string text = Sprintf("XTLS Vision server responded unknown UUID: %s", got.String());
      log::Errorln("%s", text);
      co_return NewError(text);
    }
    h += 16;
  }
  readLastCommand_ = h[0];
  readRemainingContent_ = VisionBE16(h + 1);
  readRemainingPadding_ = VisionBE16(h + 3);
  log::Debugln("XTLS Vision read padding: command=%d, payloadLen=%d, paddingLen=%d", int(readLastCommand_),
               readRemainingContent_, readRemainingPadding_);
  co_return Ok();
}

awaitable<Result<size_t>> Conn::Read(std::span<uint8_t> b) {
  if (b.empty()) co_return size_t{0};
  if (!readProcess_) co_return co_await reader_->Read(b);
  Buffer view = Buffer::With(b);
  if (auto r = co_await ReadBuffer(&view); !r) co_return r.error();
  co_return view.Len();
}

// Serves leftovers first, then the current frame's content, then skips its padding, and only then
// obeys its command. A command therefore takes effect behind all the bytes of its frame.
awaitable<Result<void>> Conn::ReadBuffer(Buffer* b) {
  for (;;) {
    if (!readProcess_) co_return co_await reader_->ReadBuffer(b);
    if (readRemainingBuffer_ && !readRemainingBuffer_.IsEmpty()) {
      DeliverRemaining(b);
      co_return Ok();
    }
    if (readRemainingContent_ > 0) {
      // Never more than the frame's content, or padding would reach the caller. With 3000 bytes
      // left and room for 1000, `want` is 3000: the read goes to readRemainingBuffer_ and the
      // caller gets up to 1000 now.
      const size_t want = std::min(readRemainingContent_, std::max(b->FreeLen(), size_t(8192)));
      if (b->FreeLen() >= want) {
        Buffer into = Buffer::With(b->FreeBytes().subspan(0, want));
        auto r = co_await reader_->ReadBuffer(&into);
        const size_t n = into.Len();
        // Bytes that arrived are delivered even if the read also reported an error.
        if (n > 0) {
          FilterTLS(into.Bytes());
          readRemainingContent_ -= n;
          b->Extend(n);
          co_return Ok();
        }
        co_return r ? Result<void>(NewError("vision: empty read")) : r;
      }
      readRemainingBuffer_ = Buffer::FromPool(want);
      Buffer into = Buffer::With(readRemainingBuffer_.FreeBytes().subspan(0, want));
      auto r = co_await reader_->ReadBuffer(&into);
      const size_t n = into.Len();
      if (n == 0) {
        readRemainingBuffer_.Release();
        co_return r ? Result<void>(NewError("vision: empty read")) : r;
      }
      readRemainingBuffer_.Extend(n);
      FilterTLS(readRemainingBuffer_.Bytes());
      readRemainingContent_ -= n;
      DeliverRemaining(b);
      co_return Ok();
    }
    if (auto s = co_await SkipPadding(); !s) co_return s.error();
    switch (readLastCommand_) {
      case kCommandPaddingContinue:
        if (auto h = co_await ReadFrameHeader(); !h) co_return h.error();
        continue;
      case kCommandPaddingEnd:
        readProcess_ = false;
        // After End the peer stays on the outer layer, so no raw bytes will follow and the limit
        // can go.
        outer_->BoundReads(false);
        continue;
      case kCommandPaddingDirect: {
        // The peer writes to the socket from here on: what the outer layer already holds
        // (decrypted, then still encrypted-looking raw bytes) comes first, in order.
        size_t moved = 0;
        if (outer_->PendingPlaintext() > 0) {
          const size_t n = outer_->TakePendingPlaintext(b->FreeBytes());
          b->Extend(n);
          moved += n;
          // The caller's buffer is full. Records must not overtake the remaining plaintext, and as
          // the command stays Direct, the next call resumes here.
          if (outer_->PendingPlaintext() > 0) co_return Ok();
        }
        if (outer_->PendingRecords() > 0 && b->FreeLen() > 0) {
          const size_t n = outer_->TakePendingRecords(b->FreeBytes());
          b->Extend(n);
          moved += n;
        }
        // The switch waits until both stores are empty; bytes still held there would otherwise be
        // lost or arrive out of order.
        if (outer_->PendingPlaintext() == 0 && outer_->PendingRecords() == 0) {
          readProcess_ = false;
          reader_ = common::buf::ToExtended(netConn_);
          log::Debugln("XTLS Vision direct read start");
        }
        if (moved > 0) co_return Ok();
        continue;
      }
      default: {
        const std::string text = Sprintf("XTLS Vision read unknown command: %d", int(readLastCommand_));
        log::Debugln("%s", text);
        co_return NewError(text);
      }
    }
  }
}

// Gives up the leftover content, which FilterTLS has already seen and readRemainingContent_ no
// longer counts.
std::optional<Buffer> Conn::ReadCached() {
  if (readRemainingBuffer_ && !readRemainingBuffer_.IsEmpty()) return std::move(readRemainingBuffer_);
  return std::nullopt;
}

Result<ConnPtr> NewConn(ConnPtr conn, ConnPtr tlsConn, UUIDBytes userUUID) {
  auto outer = std::make_shared<Conn::Outer>();
  ConnPtr netConn;
  std::string kind;
  // The walk goes on after a match as long as the layer is replaceable for reading, so the
  // innermost supported layer wins.
  for (ConnPtr cur = tlsConn; cur;) {
    if (auto t = std::dynamic_pointer_cast<stdtls::TLSConn>(cur)) {
      *outer = {t, nullptr, nullptr, nullptr};
      netConn = t->NetConn();
      kind = "*stdtls.TLSConn";
    } else if (auto u = std::dynamic_pointer_cast<utls::UConn>(cur)) {
      *outer = {nullptr, u, nullptr, nullptr};
      netConn = u->NetConn();
      kind = "*utls.UConn";
    } else if (auto sc = std::dynamic_pointer_cast<utls::ServerConn>(cur)) {
      *outer = {nullptr, nullptr, sc, nullptr};
      netConn = sc->NetConn();
      kind = "*utls.ServerConn";
    } else if (auto ec = std::dynamic_pointer_cast<encryption::CommonConn>(cur)) {
      // The connection under the records: the carrier, or in mode "random" the layer that
      // hides every header, which the direct bytes must pass too.
      *outer = {nullptr, nullptr, nullptr, ec};
      netConn = ec->NetConn();
      kind = "*encryption.CommonConn";
    }
    if (!cur->ReaderReplaceable()) break;
    cur = cur->Upstream();
  }
  if (!netConn) {
    log::Warnln("vision: not a valid supported TLS connection: %s", tlsConn ? std::string(typeid(*tlsConn).name()) : "<nil>");
    return NewError("failed to use vision, maybe \"tls\" is not enable and \"encryption\" is empty");
  }
  // The encryption layer has no TLS version to check, so it returns before the tests below.
  if (outer->enc) {
    outer->BoundReads(true);
    return ConnPtr(std::make_shared<Conn>(std::move(conn), std::move(netConn), std::move(outer), userUUID));
  }
  bool complete = false;
  uint16_t version = 0;
  if (outer->std) {
    const auto st = outer->std->State();
    complete = st.handshake_complete;
    version = st.version;
  } else if (outer->u) {
    const auto st = outer->u->State();
    complete = st.handshake_complete;
    version = st.version;
  } else {
    const auto& st = outer->srv->State();
    complete = st.handshake_complete;
    version = st.version;
  }
  // An unfinished handshake is only logged; what refuses the connection is the version test that
  // follows.
  if (!complete) log::Warnln("vision: TLS connection not handshake complete: %s", kind);
  if (version != stdtls::VersionTLS13) return NewError("XTLS Vision based on TLS 1.3 outer connection");
  // Set before the Conn exists, so the limit holds from its first read until the peer sends End.
  outer->BoundReads(true);
  return ConnPtr(std::make_shared<Conn>(std::move(conn), std::move(netConn), std::move(outer),
                                        userUUID));
}

}  // namespace engine::transport::vless::vision
