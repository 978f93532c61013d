/*
 * Wraps a server connection in a disguise chosen by name. PickObfs finds the name in Registry and
 * builds a plug-in, and its StreamConn then wraps each connection; the HTTP and TLS wrappers keep
 * a shared pointer to the plug-in for its settings or client id. The HTTP wrapper changes the
 * first write and the first answer, the random one the first exchange, and the TLS one adds a
 * handshake and then frames the data as records. With random_head and the TLS plug-ins, data
 * written before the server has answered is held, and it is a Read that takes in the answer and
 * releases it.
 */
#include "core/engine/transport/ssr/obfs/obfs.h"

#include <cstring>
#include <functional>
#include <map>

#include "core/engine/common/buf/wrapper.h"
#include "core/engine/common/pool/pool.h"
#include "core/engine/common/runtime/sync.h"
#include "core/engine/transport/ssr/obfs/user_agents.h"
#include "core/engine/transport/ssr/tools/tools.h"

namespace engine::transport::ssr::obfs {

const Error ErrTLSTooShort = NewError("tls1.2_ticket_auth too short data");
const Error ErrTLSHmac = NewError("tls1.2_ticket_auth hmac verifying failed");
const Error ErrTLSMagic = NewError("tls1.2_ticket_auth incorrect magic number");
const Error ErrResponseHeadLong = NewError("http response head too long");
const Error ErrServerHelloLong = NewError("tls1.2_ticket_auth server answer too long");

namespace {

using Buf = std::vector<uint8_t>;
using tools::PutBE16;

void Append(Buf& b, std::string_view s) { b.insert(b.end(), s.begin(), s.end()); }
void Append(Buf& b, std::span<const uint8_t> s) { b.insert(b.end(), s.begin(), s.end()); }
void AppendBE16(Buf& b, size_t v) {
  b.push_back(uint8_t(v >> 8));
  b.push_back(uint8_t(v));
}
// Cuts the list at its commas and draws one item with Intn. An empty list gives one empty item, so
// Intn is not asked for a number below 0. The result is a view into the caller's text, which must
// outlive it.
std::string_view Pick(std::string_view list) {
  std::vector<std::string_view> items;
  for (;;) {
    size_t c = list.find(',');
    items.push_back(list.substr(0, c));
    if (c == std::string_view::npos) break;
    list.remove_prefix(c + 1);
  }
  return items[size_t(tools::Intn(items.size()))];
}
// Stepping past the inserted text keeps a replacement that contains the searched text from being
// replaced again: turning "\n" into "\r\n" would otherwise loop forever. The searched text must
// not be empty.
void ReplaceAll(std::string& s, std::string_view from, std::string_view to) {
  for (size_t at = 0; (at = s.find(from, at)) != std::string::npos; at += to.size()) s.replace(at, from.size(), to);
}

class plain final : public Obfs {
 public:
  // Hands back the same pointer, so this plug-in costs nothing per read or write.
  ConnPtr StreamConn(ConnPtr c) override { return c; }
};

// ---- http_simple, http_post ----

class httpObfs final : public Obfs, public std::enable_shared_from_this<httpObfs> {
 public:
  httpObfs(Base b, bool post) : base(std::move(b)), post(post) {}
  ConnPtr StreamConn(ConnPtr c) override;
  // The settings are const because every connection of the plug-in reads them through one shared
  // object.
  const Base base;
  const bool post;
};

// Each direction has its own flag, so the request can go out and the answer's head can be stripped
// independently of each other.
class httpConn final : public common::buf::WrapperConn<engine::Conn> {
 public:
  httpConn(ConnPtr c, std::shared_ptr<const httpObfs> o) : WrapperConn(std::move(c)), o_(std::move(o)) {}
  // Returns the size of the caller's data, not of the longer request that carried it. The flag is
  // set after the write succeeds, so a failed first write leaves the next one to build a request
  // again.
  awaitable<Result<size_t>> Write(std::span<const uint8_t> b) override {
    if (hasSentHeader_) co_return co_await c_->Write(b);
    const auto& base = o_->base;
    size_t headSize = b.size();
    // With an IVSize of 16 the base is 46 bytes: a write of up to 110 goes whole into the path,
    // while one of 200 puts 46 to 110 bytes there and the rest after the head. The limit of 64
    // matches the largest draw, so headSize stays below b.size(). The signed cast keeps a short
    // write from wrapping to a huge difference.
    if (int64_t(b.size()) - base.IVSize - 30 > 64) headSize = size_t(base.IVSize + 30 + int(tools::Intn(65)));
    std::string_view hosts = base.Host;
    std::string custom;
    bool hasCustom = false;
    // The parameter reads as hosts, then optionally '#' and a custom head: "a.test,b.test#X-One:
    // 1" gives two hosts and one header line. Without '#' the whole text is the host list. Either
    // way it takes the place of base.Host.
    if (!base.Param.empty()) {
      std::string_view p = base.Param;
      size_t hash = p.find('#');
      if (hash != std::string_view::npos) {
        hosts = p.substr(0, hash);
        custom = std::string(p.substr(hash + 1));
        // Real line feeds must be converted before the two-character form. In the other order, the
        // line feeds just inserted would match again and come out as "\r\r\n".
        ReplaceAll(custom, "\n", "\r\n");
        ReplaceAll(custom, "\\n", "\r\n");
        hasCustom = true;
      } else {
        hosts = p;
      }
    }
    auto out = common::pool::GetBuffer();
    out->WriteString(o_->post ? "POST /" : "GET /");
    static constexpr char kHex[] = "0123456789abcdef";
    for (size_t i = 0; i < headSize; ++i) {
      // Each byte takes three characters, high half first: 0xa5 becomes "%a5".
      const char e[3] = {'%', kHex[b[i] >> 4], kHex[b[i] & 15]};
      out->WriteString(std::string_view(e, 3));
    }
    out->WriteString(" HTTP/1.1\r\nHost: ");
    out->WriteString(Pick(hosts));
    // 80 is the default port of HTTP, so the Host line leaves it out.
    if (base.Port != 80) {
      out->WriteString(":");
      out->WriteString(std::to_string(base.Port));
    }
    out->WriteString("\r\n");
    // A custom head replaces the User-Agent and all the lines after it, the Content-Type of a POST
    // included. The four characters added here end its last line and the head, so the custom text
    // should not end in a line break itself.
    if (hasCustom) {
      out->WriteString(custom);
      out->WriteString("\r\n\r\n");
    } else {
      out->WriteString("User-Agent: ");
      out->WriteString(kUserAgents[size_t(tools::Intn(kUserAgents.size()))]);
      out->WriteString(
          "\r\nAccept: text/html,application/xhtml+xml,application/xml;q=0.9,*/*;q=0.8\r\nAccept-Language: "
          "en-US,en;q=0.8\r\nAccept-Encoding: gzip, deflate\r\n");
      if (o_->post) {
        static constexpr char kAlnum[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
        out->WriteString("Content-Type: multipart/form-data; boundary=");
        for (int i = 0; i < 32; ++i) out->WriteByte(uint8_t(kAlnum[tools::Intn(62)]));
        out->WriteString("\r\n");
      }
      out->WriteString("DNT: 1\r\nConnection: keep-alive\r\n\r\n");
    }
    // Bytes that did not fit the path follow as the body, in the same write as the head. This is
    // empty when the path took everything.
    out->Write(b.subspan(headSize));
    auto w = co_await c_->Write(out->Bytes());
    common::pool::PutBuffer(std::move(out));
    if (!w) co_return w.error();
    hasSentHeader_ = true;
    co_return b.size();
  }

  awaitable<Result<size_t>> Read(std::span<uint8_t> b) override {
    // Bytes that came in together with the head are older than whatever the socket still holds, so
    // they are served first.
    if (!buf_.empty()) co_return Serve(b);
    if (hasRecvHeader_) co_return co_await c_->Read(b);
    // A failure while the head was gathered lost its bytes: later reads report it again.
    if (err_) co_return err_;
    // The answer's head may come over several reads: gather it to its empty line.
    Buf head;
    for (;;) {
      const size_t at = head.size();
      head.resize(std::max(at + 4096, head.size()));
      auto n = co_await c_->Read(std::span(head).subspan(at));
      if (!n) {
        err_ = n.error();
        co_return err_;
      }
      head.resize(at + *n);
      static constexpr std::string_view kEnd = "\r\n\r\n";
      // The empty line may straddle two reads with up to three of its four bytes in the earlier
      // one. The search therefore backs up three bytes: with 10 bytes already gathered it starts
      // at 7.
      auto from = head.begin() + std::ptrdiff_t(at >= 3 ? at - 3 : 0);
      auto it = std::search(from, head.end(), kEnd.begin(), kEnd.end());
      if (it != head.end()) {
        hasRecvHeader_ = true;
        buf_.assign(it + 4, head.end());
        break;
      }
      // Tested after the search, so a head that is completed by the read that reaches the bound is
      // still accepted.
      if (head.size() >= kMaxResponseHead) {
        err_ = ErrResponseHeadLong;
        co_return err_;
      }
    }
    // When the head ended exactly at the end of a read there is nothing to serve, so the call goes
    // on to the socket instead of returning zero bytes.
    if (!buf_.empty()) co_return Serve(b);
    co_return co_await c_->Read(b);
  }
  bool ReaderReplaceable() const override { return false; }
  bool WriterReplaceable() const override { return false; }

 private:
  // Hands out the leftover in as many calls as the caller's buffer needs, with off_ marking the
  // progress. The swap at the end frees the storage, which clear() would keep for the life of the
  // connection.
  size_t Serve(std::span<uint8_t> b) {
    size_t n = std::min(b.size(), buf_.size() - off_);
    std::memcpy(b.data(), buf_.data() + off_, n);
    off_ += n;
    if (off_ == buf_.size()) {
      Buf().swap(buf_);
      off_ = 0;
    }
    return n;
  }
  std::shared_ptr<const httpObfs> o_;
  bool hasSentHeader_ = false, hasRecvHeader_ = false;
  Buf buf_;
  size_t off_ = 0;
  Error err_;
};

// shared_from_this needs the plug-in to be owned by a shared_ptr already, which Registry ensures
// with make_shared.
ConnPtr httpObfs::StreamConn(ConnPtr c) { return std::make_shared<httpConn>(std::move(c), shared_from_this()); }

// ---- random_head ----

class randomHead final : public Obfs {
 public:
  ConnPtr StreamConn(ConnPtr c) override;
};

// Moves through three flags: the head has been sent, the server has answered, and the held data
// has left. Until the last is set, writes pass through the lock and may end up in buf_.
class randomHeadConn final : public common::buf::WrapperConn<engine::Conn> {
 public:
  using WrapperConn::WrapperConn;
  awaitable<Result<size_t>> Write(std::span<const uint8_t> b) override {
    // This test runs without the lock. A writer that still sees false waits for the lock, and
    // writeLocked tests the flag again once it has it.
    if (rawTransSent_) co_return co_await c_->Write(b);
    auto lock = co_await mu_.Lock();
    co_return co_await writeLocked(b);
  }
  awaitable<Result<size_t>> Read(std::span<uint8_t> b) override {
    if (rawTransRecv_) co_return co_await c_->Read(b);
    {
      auto scratch = common::pool::GetForOverwrite(32768);
      auto n = co_await c_->Read(std::span<uint8_t>(scratch.data(), 32768));
      (void)common::pool::Put(std::move(scratch));
      // The answer is dropped unseen, but a stream that failed stays failed.
      if (!n) co_return n.error();
    }
    // The lock is taken after the server has answered, not before the read. Otherwise a writer
    // could not send the random head while this call waits.
    auto lock = co_await mu_.Lock();
    rawTransRecv_ = true;
    // An empty write releases the held data. If nothing was written before, it sends the random
    // head instead.
    auto w = co_await writeLocked({});
    // Released before the next read, which may wait long, so that writers queued on the lock can
    // go on.
    lock.Unlock();
    if (!w) co_return w.error();
    co_return co_await c_->Read(b);
  }
  bool ReaderReplaceable() const override { return false; }
  bool WriterReplaceable() const override { return false; }

 private:
  // The caller must hold mu_. A returned size means the bytes were accepted: before the server
  // answers they are only added to buf_, and the first call sends the random head alone.
  awaitable<Result<size_t>> writeLocked(std::span<const uint8_t> b) {
    if (rawTransSent_) co_return co_await c_->Write(b);
    buf_.insert(buf_.end(), b.begin(), b.end());
    if (!hasSentHeader_) {
      hasSentHeader_ = true;
      // The head is n + 4 random bytes and a 4-byte check over them, 8 to 103 in all. A draw of 5
      // gives nine random bytes and 13 in total.
      const size_t n = size_t(tools::Intn(96));
      auto head = common::pool::Get(int64_t(n + 8));
      tools::SecureRandom({head.data(), n + 4});
      tools::PutLE32(head.data() + n + 4, ~tools::CRC32(std::span<const uint8_t>(head.data(), n + 4)));
      auto w = co_await c_->Write(std::span<const uint8_t>(head.data(), n + 8));
      (void)common::pool::Put(std::move(head));
      if (!w) co_return w.error();
      co_return b.size();
    }
    if (!rawTransRecv_) co_return b.size();
    Buf held;
    held.swap(buf_);
    // Writes go straight through only once the held data has left: until then they wait
    // for the lock, so nothing overtakes it or lands in the middle of it.
    Result<size_t> w = size_t(0);
    if (!held.empty()) w = co_await c_->Write(held);
    // Set even when the write failed, so later writes go to the connection and meet its own error
    // instead of being held.
    rawTransSent_ = true;
    if (!w) co_return w.error();
    co_return b.size();
  }
  AsyncMutex mu_;
  bool hasSentHeader_ = false, rawTransSent_ = false, rawTransRecv_ = false;
  Buf buf_;
};

ConnPtr randomHead::StreamConn(ConnPtr c) { return std::make_shared<randomHeadConn>(std::move(c)); }

// ---- tls1.2_ticket_auth ----

class tls12Ticket final : public Obfs, public std::enable_shared_from_this<tls12Ticket> {
 public:
  // The client id is drawn once per plug-in, so its connections share it as session id and as part
  // of the MAC key.
  explicit tls12Ticket(Base b) : base(std::move(b)) { tools::SecureRandom(clientID); }
  ConnPtr StreamConn(ConnPtr c) override;
  std::array<uint8_t, 10> mac(std::span<const uint8_t> m) const { return TicketMAC(base.Key, clientID, m); }
  const Base base;
  std::array<uint8_t, 32> clientID{};
};

// Its 28 bytes are included in the fixed 182 and 186 of clientHello, so a change of length here
// must be carried over there.
constexpr uint8_t kSuites[] = {0xc0, 0x2b, 0xc0, 0x2f, 0xcc, 0xa9, 0xcc, 0xa8, 0xcc, 0x14, 0xcc, 0x13, 0xc0, 0x0a,
                               0xc0, 0x14, 0xc0, 0x09, 0xc0, 0x13, 0x00, 0x9c, 0x00, 0x35, 0x00, 0x2f, 0x00, 0x0a};
// These 26 bytes and the 33 of kTail are included in all three fixed lengths of clientHello: 81,
// 182 and 186.
constexpr uint8_t kSigAlgs[] = {0x00, 0x0d, 0x00, 0x16, 0x00, 0x14, 0x06, 0x01, 0x06, 0x03, 0x05,
                                0x01, 0x05, 0x03, 0x04, 0x01, 0x04, 0x03, 0x03, 0x01, 0x03, 0x03,
                                0x02, 0x01, 0x02, 0x03};
constexpr uint8_t kTail[] = {0x00, 0x05, 0x00, 0x05, 0x01, 0x00, 0x00, 0x00, 0x00,  // status request
                             0x00, 0x12, 0x00, 0x00,                                // SCT
                             0x75, 0x50, 0x00, 0x00,                                // 0x7550
                             0x00, 0x0b, 0x00, 0x02, 0x01, 0x00,                    // point formats
                             0x00, 0x0a, 0x00, 0x06, 0x00, 0x04, 0x00, 0x17, 0x00, 0x18};

// handshakeStatus_ is 0 before the hello, 1 while the server's answer is awaited, and 8 once data
// may flow. Writes made before 8 wait in sendBuf_ as finished records.
class tls12TicketConn final : public common::buf::WrapperConn<engine::Conn> {
 public:
  tls12TicketConn(ConnPtr c, std::shared_ptr<const tls12Ticket> o) : WrapperConn(std::move(c)), o_(std::move(o)) {}

  awaitable<Result<size_t>> Write(std::span<const uint8_t> b) override {
    auto lock = co_await mu_.Lock();
    co_return co_await writeLocked(b);
  }

  awaitable<Result<size_t>> Read(std::span<uint8_t> b) override {
    // An empty buffer returns at once instead of waiting for the handshake or for data.
    if (b.empty()) co_return size_t(0);
    // The server answers a hello, and a Write is what sends it, so a connection needs a Write for
    // this step to get anywhere.
    if (handshakeStatus_ != 8) {
      // A failed or cut-off answer is not read again from its middle: the error stays.
      if (err_) co_return err_;
      if (auto r = co_await readServerAnswer(); !r) {
        err_ = r.error();
        co_return err_;
      }
    }
    for (;;) {
      if (decodedOff_ < decoded_.size()) {
        size_t n = std::min(b.size(), decoded_.size() - decodedOff_);
        std::memcpy(b.data(), decoded_.data() + decodedOff_, n);
        decodedOff_ += n;
        if (decodedOff_ == decoded_.size()) {
          decoded_.clear();
          decodedOff_ = 0;
        }
        co_return n;
      }
      // Tested after decoded_ has been drained, so the records that came before a bad one still
      // reach the caller.
      if (err_) co_return err_;
      auto scratch = common::pool::GetForOverwrite(32768);
      auto n = co_await c_->Read(std::span<uint8_t>(scratch.data(), 32768));
      if (n) underDecoded_.insert(underDecoded_.end(), scratch.data(), scratch.data() + *n);
      (void)common::pool::Put(std::move(scratch));
      if (!n) co_return n.error();
      cutRecords();
    }
  }
  bool ReaderReplaceable() const override { return false; }
  bool WriterReplaceable() const override { return false; }

 private:
  // Moves the payload of each complete record to decoded_ and keeps an incomplete tail for the
  // next read. From 17 03 03 00 02 'a' 'b' 17 03 it takes "ab" and leaves the last two bytes.
  void cutRecords() {
    size_t pos = 0;
    while (underDecoded_.size() - pos > 5) {
      const uint8_t* h = underDecoded_.data() + pos;
      if (h[0] != 0x17 || h[1] != 0x03 || h[2] != 0x03) {
        underDecoded_.clear();
        err_ = ErrTLSMagic;
        return;
      }
      const size_t L = tools::BE16(h + 3);
      if (underDecoded_.size() - pos < L + 5) break;
      decoded_.insert(decoded_.end(), h + 5, h + 5 + L);
      pos += L + 5;
    }
    underDecoded_.erase(underDecoded_.begin(), underDecoded_.begin() + std::ptrdiff_t(pos));
  }

  // Gathers whole records until the one after ChangeCipherSpec is complete, then checks
  // both MACs; bytes past the answer are application data.
  awaitable<Result<void>> readServerAnswer() {
    Buf ans;
    size_t end = 0;
    for (;;) {
      // Each round scans again from the first record, because the previous one may have stopped
      // inside a record whose end was not there yet.
      size_t pos = 0;
      bool sawCCS = false;
      while (pos + 5 <= ans.size()) {
        const size_t L = tools::BE16(ans.data() + pos + 3);
        if (pos + 5 + L > ans.size()) break;
        const uint8_t type = ans[pos];
        pos += 5 + L;
        // Tested before this record's own type is looked at, so the answer ends with the record
        // after ChangeCipherSpec and not with ChangeCipherSpec itself.
        if (sawCCS) {
          end = pos;
          break;
        }
        if (type == 0x14) sawCCS = true;
      }
      if (end) break;
      if (ans.size() >= kMaxServerHello) co_return ErrServerHelloLong;
      const size_t at = ans.size();
      ans.resize(at + 4096);
      auto n = co_await c_->Read(std::span(ans).subspan(at));
      if (!n) co_return n.error();
      ans.resize(at + *n);
    }
    // At least 76 bytes are needed from here on, which keeps the fixed ranges below, up to byte
    // 43, and the closing 10 bytes inside the answer.
    if (end <= 75) co_return ErrTLSTooShort;
    auto answer = std::span<const uint8_t>(ans).first(end);
    // The first MAC covers the 22 bytes at offset 11 and stands right after them at 33. The second
    // covers the whole answer but its last 10 bytes, where it stands.
    auto m1 = o_->mac(answer.subspan(11, 22));
    auto m2 = o_->mac(answer.first(end - 10));
    const bool ok1 = tools::Equal(m1, answer.subspan(33, 10));
    const bool ok2 = tools::Equal(m2, answer.last(10));
    if (!ok1 || !ok2) co_return ErrTLSHmac;
    underDecoded_.assign(ans.begin() + std::ptrdiff_t(end), ans.end());
    // Taken after the answer is in, so that writers can send the hello and queue data while it is
    // awaited. The empty write then sends the finishing flight and the queue.
    auto lock = co_await mu_.Lock();
    auto w = co_await writeLocked({});
    if (!w) co_return w.error();
    cutRecords();
    co_return Ok();
  }

  static void appendRecord(Buf& out, std::span<const uint8_t> payload) {
    out.insert(out.end(), {0x17, 0x03, 0x03});
    AppendBE16(out, payload.size());
    Append(out, payload);
  }

  // The caller must hold mu_. Before status 8 a write is framed into sendBuf_ and reported as
  // taken; an empty write at status 1 finishes the handshake; at 8 the data goes out as records in
  // a single write.
  awaitable<Result<size_t>> writeLocked(std::span<const uint8_t> b) {
    if (handshakeStatus_ == 8) {
      auto out = common::pool::GetBuffer();
      auto rest = b;
      // While more than 2048 bytes remain, a piece of 100 to 4195 is cut off, capped at what is
      // left. With a draw of 1000, 5000 bytes become three records of 1100 and one of 1700.
      while (rest.size() > 2048) {
        size_t piece = std::min(rest.size(), size_t(100 + tools::Intn(4096)));
        uint8_t h[5] = {0x17, 0x03, 0x03, 0, 0};
        PutBE16(h + 3, uint16_t(piece));
        out->Write(h);
        out->Write(rest.first(piece));
        rest = rest.subspan(piece);
      }
      if (!rest.empty()) {
        uint8_t h[5] = {0x17, 0x03, 0x03, 0, 0};
        PutBE16(h + 3, uint16_t(rest.size()));
        out->Write(h);
        out->Write(rest);
      }
      auto w = co_await c_->Write(out->Bytes());
      common::pool::PutBuffer(std::move(out));
      if (!w) co_return w.error();
      co_return b.size();
    }
    if (!b.empty()) appendRecord(sendBuf_, b);
    if (handshakeStatus_ == 0) {
      handshakeStatus_ = 1;
      Buf hello = clientHello();
      auto w = co_await c_->Write(hello);
      if (!w) co_return w.error();
    }
    if (handshakeStatus_ == 1 && b.empty()) {
      // One ChangeCipherSpec record and the header of a 32-byte record (0x20): 22 random bytes and
      // a 10-byte MAC over the 33 bytes before it. The held records follow in the same write, so
      // they cannot arrive ahead of it.
      Buf flight = {0x14, 0x03, 0x03, 0x00, 0x01, 0x01, 0x16, 0x03, 0x03, 0x00, 0x20};
      flight.resize(11 + 22);
      tools::SecureRandom(std::span(flight).subspan(11, 22));
      auto m = o_->mac(flight);
      Append(flight, m);
      Append(flight, sendBuf_);
      Buf().swap(sendBuf_);
      handshakeStatus_ = 8;
      auto w = co_await c_->Write(flight);
      if (!w) co_return w.error();
      co_return size_t(0);
    }
    co_return b.size();
  }

  Buf clientHello() const {
    const auto& base = o_->base;
    std::string_view hostText = base.Param.empty() ? std::string_view(base.Host) : std::string_view(base.Param);
    if (!hostText.empty() && hostText.back() >= '0' && hostText.back() <= '9') hostText = {};
    const std::string_view host = Pick(hostText);
    // T, the size of the random ticket, is a multiple of 16 from 128 to 384.
    const size_t h = host.size(), T = 16 * (8 + size_t(tools::Intn(17)));
    Buf o;
    o.reserve(191 + h + T);
    o.insert(o.end(), {0x16, 0x03, 0x01});
    // The lengths nest, each counting what follows it. For an 11-letter host and T = 208 the
    // record holds 405 bytes and the handshake message 401, the difference being its own 4-byte
    // header.
    AppendBE16(o, 186 + h + T);
    o.insert(o.end(), {0x01, 0x00});
    AppendBE16(o, 182 + h + T);
    o.insert(o.end(), {0x03, 0x03});
    const uint32_t now = uint32_t(tools::Random().UnixNow());
    o.insert(o.end(), {uint8_t(now >> 24), uint8_t(now >> 16), uint8_t(now >> 8), uint8_t(now)});
    o.resize(33);
    // The 4 time bytes at 11 and these 18 make the 22 bytes that the MAC at 33 signs.
    tools::SecureRandom(std::span(o).subspan(15, 18));
    auto m = o_->mac(std::span<const uint8_t>(o).subspan(11, 22));
    Append(o, m);
    o.push_back(32);
    Append(o, o_->clientID);
    AppendBE16(o, sizeof kSuites);
    Append(o, kSuites);
    o.insert(o.end(), {0x01, 0x00});
    AppendBE16(o, 81 + h + T);
    o.insert(o.end(), {0xff, 0x01, 0x00, 0x01, 0x00, 0x00, 0x00});
    // Three lengths wrap the name: for 11 letters they are 16, 14 and 11. An empty name keeps the
    // extension, with 5, 3 and 0.
    AppendBE16(o, h + 5);
    AppendBE16(o, h + 3);
    o.push_back(0);
    AppendBE16(o, h);
    Append(o, host);
    o.insert(o.end(), {0x00, 0x17, 0x00, 0x00, 0x00, 0x23});
    AppendBE16(o, T);
    const size_t at = o.size();
    o.resize(at + T);
    tools::SecureRandom(std::span(o).subspan(at, T));
    Append(o, kSigAlgs);
    Append(o, kTail);
    return o;
  }

  std::shared_ptr<const tls12Ticket> o_;
  AsyncMutex mu_;
  int handshakeStatus_ = 0;
  Buf decoded_, underDecoded_, sendBuf_;
  size_t decodedOff_ = 0;
  Error err_;
};

ConnPtr tls12Ticket::StreamConn(ConnPtr c) { return std::make_shared<tls12TicketConn>(std::move(c), shared_from_this()); }

struct Entry {
  // Bytes added in front of each record; 5 is the size of the record header the TLS wrapper
  // writes.
  int overhead;
  std::function<ObfsPtr(const Base&)> make;
};

const std::map<std::string, Entry, std::less<>>& Registry() {
  auto tls = [](const Base& b) -> ObfsPtr { return std::make_shared<tls12Ticket>(b); };
  // Built once, on the first call. std::less<> lets find take a string_view without making a
  // string. Both ticket names share one factory, so they behave the same.
  static const std::map<std::string, Entry, std::less<>> r{
      {"plain", {0, [](const Base&) -> ObfsPtr { return std::make_shared<plain>(); }}},
      {"http_simple", {0, [](const Base& b) -> ObfsPtr { return std::make_shared<httpObfs>(b, false); }}},
      {"http_post", {0, [](const Base& b) -> ObfsPtr { return std::make_shared<httpObfs>(b, true); }}},
      {"random_head", {0, [](const Base&) -> ObfsPtr { return std::make_shared<randomHead>(); }}},
      {"tls1.2_ticket_auth", {5, tls}},
      {"tls1.2_ticket_fastauth", {5, tls}},
  };
  return r;
}

}  // namespace

std::array<uint8_t, 10> TicketMAC(std::span<const uint8_t> key, std::span<const uint8_t, 32> clientID,
                                  std::span<const uint8_t> msg) {
  auto s = tools::HmacSHA1(key, clientID, msg);
  std::array<uint8_t, 10> out;
  std::memcpy(out.data(), s.data(), 10);
  return out;
}

// Throws std::bad_cast for any other plug-in. The span points into the plug-in, which must outlive
// it.
std::span<const uint8_t, 32> ClientIDForTest(const Obfs& o) {
  return std::span<const uint8_t, 32>(dynamic_cast<const tls12Ticket&>(o).clientID);
}

// Each call builds a new plug-in, and with it a new client id for the TLS ones; connections that
// are to share an id must come from the same Picked.
Result<Picked> PickObfs(std::string_view name, const Base& base) {
  const auto& r = Registry();
  auto it = r.find(name);
  if (it == r.end()) return Errorf("Obfs %s not supported", name);
  return Picked{it->second.make(base), it->second.overhead};
}

}  // namespace engine::transport::ssr::obfs
