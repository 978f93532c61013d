#pragma once
// Connection reuse for XHTTP clients: a manager lends a few shared HTTP round trippers to many
// tunnels under limits on concurrent loans, entry count, reuse count, loan count and age.
//
//   auto m = NewReuseManager(cfg.ReuseConfig.get(), maker);   // none without settings
//   RoundTripperPtr rt = (*m)->GetTransport();                // a loan
//   ... rt->RoundTrip(...) ...;  common::httputils::CloseTransport(rt.get());  // ends the loan
//
// Everything runs on the engine loop, so the counters need no atomics; each entry is closed
// once and each loan released once by their flags.

#include <chrono>
#include <functional>
#include <list>
#include <memory>

#include "core/engine/common/httputils/httputils.h"
#include "core/engine/common/runtime/loop.h"
#include "core/engine/transport/xhttp/config.h"

namespace engine::transport::xhttp {

class ReadCloser;

// A response as a round tripper gives it: the status, the head and the body as it arrives.
struct Response {
  int status = 0;
  Header header;
  std::shared_ptr<ReadCloser> body;
};

// An HTTP round tripper of the XHTTP client: sends one request (its streamed upload, when it
// has one, read from upload) and gives the response once its head has arrived.
class RoundTripper : public common::httputils::RoundTripper {
 public:
  virtual awaitable<Result<Response>> RoundTrip(Context ctx, std::shared_ptr<OutgoingRequest> req,
                                                std::shared_ptr<ReadCloser> upload) = 0;
};
using RoundTripperPtr = std::shared_ptr<RoundTripper>;
using TransportMaker = std::function<RoundTripperPtr()>;

struct reuseEntry {
  RoundTripperPtr transport;
  int32_t openUsage = 0;
  int32_t leftRequests = 0;
  int32_t reuseCount = 0;
  int32_t maxReuseTimes = 0;
  std::optional<SteadyTime> unreusableAt;
  bool closed = false;

  // Ends one loan; an entry whose limits are reached is closed once idle.
  void release(SteadyTime now);
  void close();
};

class ReuseManager;

// One loan of an entry: forwards its requests; its own Close ends the loan only.
class ReuseTransport final : public RoundTripper, public common::httputils::TransportCloser {
 public:
  ReuseTransport(std::shared_ptr<reuseEntry> e, std::function<SteadyTime()> now) : entry(std::move(e)), now_(std::move(now)) {}
  awaitable<Result<Response>> RoundTrip(Context ctx, std::shared_ptr<OutgoingRequest> req,
                                        std::shared_ptr<ReadCloser> upload) override;
  void Close() override;
  const std::shared_ptr<reuseEntry>& Entry() const { return entry; }

 private:
  std::shared_ptr<reuseEntry> entry;
  bool removed = false;
  std::function<SteadyTime()> now_;
};

class ReuseManager {
 public:
  RoundTripperPtr GetTransport();
  void Close();
  // The live entries, oldest first (for tests and diagnostics).
  const std::list<std::shared_ptr<reuseEntry>>& Entries() const { return entries; }
  int64_t MaxConcurrency() const { return maxConcurrency; }
  int64_t MaxConnections() const { return maxConnections; }

 private:
  friend Result<std::unique_ptr<ReuseManager>> NewReuseManager(const ReuseConfig*, TransportMaker,
                                                                std::function<SteadyTime()>);
  void cleanupLocked(SteadyTime now);
  std::shared_ptr<reuseEntry> pickLocked();
  std::shared_ptr<reuseEntry> newEntryLocked(RoundTripperPtr rt, SteadyTime now);

  int64_t maxConcurrency = 0;
  int64_t maxConnections = 0;
  Range cMaxReuseTimes, hMaxRequestTimes, hMaxReusableSecs;
  TransportMaker maker;
  std::function<SteadyTime()> now_;
  std::list<std::shared_ptr<reuseEntry>> entries;
};

// None (and no error) without settings; the settings' parse errors unchanged. now is the
// clock of the age limits (the steady clock when empty).
Result<std::unique_ptr<ReuseManager>> NewReuseManager(const ReuseConfig* settings, TransportMaker maker,
                                                      std::function<SteadyTime()> now = {});

}  // namespace engine::transport::xhttp
