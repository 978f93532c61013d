#pragma once
// The HTTP round trippers of the mekya client. The caller's dial function already runs TLS;
// the ALPN-aware round tripper tries HTTP/2 first, learns per server address from the
// protocol TLS negotiated, remembers HTTP/1.1 servers, and parks a connection dialled for the
// wrong protocol (60 s) for the other transport instead of wasting it. Loop-only.

#include <functional>
#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "core/engine/common/runtime/context.h"
#include "core/engine/common/runtime/sync.h"
#include "core/engine/common/socket/conn.h"

namespace engine::transport::mekya {

using DialFunc = std::function<awaitable<Result<ConnPtr>>(Context)>;

struct Request {
  std::string url;  // https://host[:port]/path
  std::vector<std::pair<std::string, std::string>> headers;
  std::vector<uint8_t> body;
  // Told the addresses of the connection the request goes out on.
  std::function<void(const NetAddr& local, const NetAddr& remote)> gotConn;
};

class ResponseBody {
 public:
  virtual ~ResponseBody() = default;
  // At least one byte; ErrEOF at the end.
  virtual awaitable<Result<size_t>> Read(std::span<uint8_t> b) = 0;
  virtual void Close() = 0;
};

struct Response {
  int status = 0;
  std::string proto;  // "HTTP/1.1" or "HTTP/2.0"
  std::shared_ptr<ResponseBody> body;
};

class RoundTripper {
 public:
  virtual ~RoundTripper() = default;
  virtual awaitable<Result<Response>> RoundTrip(Context ctx, const Request& req) = 0;
  virtual void Close() = 0;
};
using RoundTripperPtr = std::shared_ptr<RoundTripper>;

// A transport's connection source: a connection to the address.
using DialHook = std::function<awaitable<Result<ConnPtr>>(Context, const std::string& addr)>;

// HTTP/1.1 with one request per connection (Connection: close).
RoundTripperPtr NewH1Transport(DialHook dial);
// HTTP/2 by prior knowledge on the connections the hook returns, kept per address.
RoundTripperPtr NewH2Transport(DialHook dial);
// Requests handed to the transports in turn.
RoundTripperPtr NewRoundTripperPool(std::vector<RoundTripperPtr> rts);

extern const Error ErrIncorrectALPNRetry;  // "mekya: incorrect ALPN negotiated, try again"
extern const Error ErrIncorrectALPN;       // "mekya: incorrect ALPN negotiated"

// host:port of a URL's host part, port 443 when absent, an IPv6 host in brackets; the scheme
// and the path beside.
struct URLParts {
  std::string scheme, authority, addr, path;
};
Result<URLParts> SplitURL(std::string_view url);

class ALPNAwareRoundTripper final : public RoundTripper, public std::enable_shared_from_this<ALPNAwareRoundTripper> {
 public:
  // With poolSize below 2 one HTTP/2 transport, else a pool of that many.
  static std::shared_ptr<ALPNAwareRoundTripper> New(DialFunc dial, int64_t poolSize);
  awaitable<Result<Response>> RoundTrip(Context ctx, const Request& req) override;
  void Close() override;

  // Introspection for tests.
  bool KnownH1(const std::string& addr) const;
  size_t Parked() const { return pending_ ? pending_->size() : 0; }
  size_t Dials() const { return dials_; }
  size_t Attempts() const { return attempts_; }
  void SetParkTimeForTest(Duration d) { park_ = d; }
  // A transport's dial hook, called directly.
  awaitable<Result<ConnPtr>> DialForTest(Context ctx, const std::string& addr, bool wantH2) {
    return DialOrGet(std::move(ctx), addr, wantH2);
  }
  // The transports of the pool in use (the HTTP/2 side).
  const RoundTripperPtr& H2() const { return h2_; }

 private:
  struct Pending {
    ConnPtr conn;
    CancelFunc stopTimer;
    bool claimed = false;
    ConnPtr Claim();
    void CloseIt();
  };
  using PendingKey = std::pair<std::string, bool>;

  ALPNAwareRoundTripper(DialFunc dial) : dial_(std::move(dial)) {}
  awaitable<Result<ConnPtr>> DialOrGet(Context ctx, const std::string& addr, bool wantH2);
  void Park(const PendingKey& key, ConnPtr c);

  AsyncMutex mu_;
  std::map<std::string, bool> connectWithH1_;
  std::unique_ptr<std::map<PendingKey, std::shared_ptr<Pending>>> pending_ =
      std::make_unique<std::map<PendingKey, std::shared_ptr<Pending>>>();
  DialFunc dial_;
  RoundTripperPtr h1_, h2_;
  Duration park_ = std::chrono::seconds(60);
  size_t dials_ = 0, attempts_ = 0;
};

// Which transport of a pool took each request, for tests.
size_t PoolNextForTest(const RoundTripper& pool);

}  // namespace engine::transport::mekya
