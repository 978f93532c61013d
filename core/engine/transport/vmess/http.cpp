/*
 * Carries a byte stream inside HTTP in two ways. StreamH2Conn starts an HTTP/2 client over the
 * given connection and hands it to an h2Conn, whose Read and Write both pass through establishConn
 * before they touch the stream it opens. httpConn changes only the start of each direction: the
 * first write is joined to a head from HTTPObfsHead, and reads go through SkipHead first. Its two
 * directions keep separate state, so either may come first.
 */
#include "core/engine/transport/vmess/http.h"

#include "core/engine/common/net/relay.h"
#include "core/engine/common/utils/fastrand.h"

namespace engine::transport::vmess {

awaitable<Result<ConnPtr>> StreamH2Conn(Context ctx, ConnPtr conn, H2Config cfg) {
  auto done = common::net::SetupContextForConn(ctx, conn);
  Error err;
  auto cc = http2::ClientConn::New(conn, {});
  if (!cc) err = cc.error();
  // done receives a pointer to err, so err is tested only after it has run. The branch below
  // therefore also handles a client that was created although err is set, and closes it.
  co_await done(&err);
  if (err) {
    if (cc) (*cc)->Close();
    co_return err;
  }
  co_return ConnPtr(std::make_shared<h2Conn>(conn, *cc, std::move(cfg)));
}

awaitable<Result<void>> h2Conn::establishConn() {
  // fn captures a bare this; self keeps the object alive while this coroutine is suspended in Do.
  auto self = shared_from_this();
  // The body runs once but each caller needs its outcome, so a failure is kept in est_err_ and
  // returned again to later reads and writes.
  auto fn = [this]() -> awaitable<void> {
    if (cfg_.Hosts.empty()) {
      est_err_ = NewError("hosts is empty");
      co_return;
    }
    host_ = cfg_.Hosts[common::utils::FastRandN(cfg_.Hosts.size())];
    http2::Request req;
    req.method = "PUT";
    req.scheme = "https";
    req.authority = host_;
    req.path = cfg_.Path;
    req.headers = {{"accept-encoding", "identity"}};
    req.body = true;
    auto st = cc_->Open(req);
    if (!st) {
      est_err_ = st.error();
      co_return;
    }
    st_ = *st;
    // The request body may flow before the answer; only a read needs the head.
  };
  auto r = co_await once_.Do(fn);
  if (!r) co_return r.error();
  if (est_err_) co_return est_err_;
  co_return Ok();
}

awaitable<Result<size_t>> h2Conn::Write(std::span<const uint8_t> b) {
  if (auto e = co_await establishConn(); !e) co_return e.error();
  auto w = co_await st_->Write(b);
  if (!w) co_return w.error();
  co_return b.size();
}

awaitable<Result<size_t>> h2Conn::Read(std::span<uint8_t> b) {
  if (auto e = co_await establishConn(); !e) co_return e.error();
  if (auto h = co_await st_->WaitHeaders(); !h) co_return h.error();
  co_return co_await st_->Read(b);
}

Result<void> h2Conn::Close() {
  if (st_) {
    if (auto r = st_->CloseWrite(); !r) return r;
  }
  cc_->Close();
  return c_->Close();
}

// ---- HTTP/1.1 obfuscation ----

std::string HTTPObfsHead(const HTTPConfig& cfg, size_t n, const std::function<uint64_t(uint64_t)>& pick) {
  OutgoingRequest req;
  req.method = cfg.Method.empty() ? "GET" : cfg.Method;
  // pick is called only for lists that hold something, so it never gets 0 as its bound.
  std::string path = cfg.Path.empty() ? "/" : cfg.Path[pick(cfg.Path.size())];
  req.host = cfg.Host;
  if (auto it = cfg.Headers.find("Host"); it != cfg.Headers.end() && !it->second.empty())
    req.host = it->second[pick(it->second.size())];
  for (const auto& [k, vs] : cfg.Headers) {
    if (vs.empty() || k == "Host") continue;
    req.header[CanonicalHeaderKey(k)] = {vs[pick(vs.size())]};
  }
  req.request_uri = EscapePath(path);
  // An empty GET carries no length, while an empty POST, PUT or PATCH states "Content-Length: 0".
  if (n > 0 || req.method == "POST" || req.method == "PUT" || req.method == "PATCH") req.content_length = int64_t(n);
  return WriteRequestHead(req);
}

httpConn::httpConn(ConnPtr c, HTTPConfig cfg) : WrapperConn(common::buf::ToExtended(std::move(c))), cfg_(std::move(cfg)) {}

ConnPtr StreamHTTPConn(ConnPtr conn, HTTPConfig cfg) { return std::make_shared<httpConn>(std::move(conn), std::move(cfg)); }

awaitable<Result<size_t>> httpConn::Write(std::span<const uint8_t> b) {
  if (whandshake_) co_return co_await c_->Write(b);
  std::string head = HTTPObfsHead(cfg_, b.size(), [](uint64_t n) { return common::utils::FastRandN(n); });
  head.append(reinterpret_cast<const char*>(b.data()), b.size());
  // Head and payload leave in a single write. The result counts only b, since the caller knows
  // nothing of the head.
  auto w = co_await c_->Write(std::span(reinterpret_cast<const uint8_t*>(head.data()), head.size()));
  if (!w) co_return w.error();
  whandshake_ = true;
  co_return b.size();
}

awaitable<Result<void>> httpConn::WriteBuffer(common::buf::Buffer b) {
  if (whandshake_) co_return co_await c_->WriteBuffer(std::move(b));
  auto w = co_await Write(b.Bytes());
  if (!w) co_return w.error();
  co_return Ok();
}

awaitable<Result<void>> httpConn::SkipHead() {
  if (reader_) co_return Ok();
  auto r = std::make_unique<common::net::BufReader>(c_);
  auto lines = co_await ReadHeadLines(*r);
  if (!lines) co_return lines.error();
  // Set only after a complete head was read, so a non-null reader_ also means "head skipped". The
  // status line is not examined.
  reader_ = std::move(r);
  co_return Ok();
}

awaitable<Result<size_t>> httpConn::Read(std::span<uint8_t> b) {
  if (auto s = co_await SkipHead(); !s) co_return s.error();
  co_return co_await reader_->Read(b);
}

awaitable<Result<void>> httpConn::ReadBuffer(common::buf::Buffer* b) {
  if (auto s = co_await SkipHead(); !s) co_return s.error();
  // Payload that arrived together with the head sits in reader_ and must be delivered first; once
  // it is drained, reads bypass the reader.
  if (reader_->Buffered() == 0) co_return co_await c_->ReadBuffer(b);
  auto n = co_await reader_->Read(b->FreeBytes());
  if (!n) co_return n.error();
  b->Extend(*n);
  co_return Ok();
}

}  // namespace engine::transport::vmess
