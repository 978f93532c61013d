/*
 * Lends shared transports to many users and retires them when their limits are reached.
 * GetTransport drops spent entries, picks or makes one, counts the loan and wraps it in a
 * ReuseTransport, whose Close hands the loan back through release. A closed entry stays in the
 * manager's list until the next GetTransport sweeps it out. Loans share ownership of their entry,
 * so it outlives its removal from the list.
 */
#include "core/engine/transport/xhttp/reuse.h"

#include <limits>

#include "core/engine/transport/xhttp/server.h"

namespace engine::transport::xhttp {

namespace {
constexpr int32_t kUnlimitedRequests = (1 << 30) - 1;

// Caps the upper end only: 3000000000 becomes 2147483647.
int32_t Clamp32(int64_t v) {
  return static_cast<int32_t>(std::min<int64_t>(v, std::numeric_limits<int32_t>::max()));
}
}  // namespace

void reuseEntry::close() {
  if (closed) return;
  closed = true;
  common::httputils::CloseTransport(transport.get());
}

void reuseEntry::release(SteadyTime now) {
  if (--openUsage < 0) openUsage = 0;
  if (openUsage > 0) return;
  // Limits take effect only here, with no loan left, so a tunnel still running is not cut off by
  // them.
  if (leftRequests <= 0 || (maxReuseTimes > 0 && reuseCount >= maxReuseTimes) || (unreusableAt && now > *unreusableAt)) {
    close();
  }
}

awaitable<Result<Response>> ReuseTransport::RoundTrip(Context ctx, std::shared_ptr<OutgoingRequest> req,
                                                      std::shared_ptr<ReadCloser> upload) {
  // The local copy keeps the entry and its transport alive while the request is suspended.
  auto e = entry;
  Result<Response> r = co_await e->transport->RoundTrip(std::move(ctx), std::move(req), std::move(upload));
  co_return r;
}

void ReuseTransport::Close() {
  // A second Close would otherwise take away another borrower's loan from the shared count.
  if (removed) return;
  removed = true;
  entry->release(now_ ? now_() : SteadyClock::now());
}

Result<std::unique_ptr<ReuseManager>> NewReuseManager(const ReuseConfig* settings, TransportMaker maker,
                                                      std::function<SteadyTime()> now) {
  if (!settings) return std::unique_ptr<ReuseManager>();
  auto m = ResolveManagerConfig(settings);
  if (!m) return m.error();
  auto e = ResolveEntryConfig(settings);
  if (!e) return e.error();
  auto out = std::unique_ptr<ReuseManager>(new ReuseManager());
  // These two are drawn once and hold for the manager's life; the ranges below are drawn anew for
  // each entry.
  out->maxConcurrency = m->MaxConcurrency.Rand();
  out->maxConnections = m->MaxConnections.Rand();
  out->cMaxReuseTimes = e->CMaxReuseTimes;
  out->hMaxRequestTimes = e->HMaxRequestTimes;
  out->hMaxReusableSecs = e->HMaxReusableSecs;
  out->maker = std::move(maker);
  out->now_ = now ? std::move(now) : std::function<SteadyTime()>([] { return SteadyClock::now(); });
  return out;
}

void ReuseManager::cleanupLocked(SteadyTime now) {
  for (auto it = entries.begin(); it != entries.end();) {
    auto& e = *it;
    bool drop = e->closed;
    // An expired entry still on loan is left alone; release closes it when its last loan ends.
    if (!drop && e->openUsage == 0 && (e->leftRequests <= 0 || (e->unreusableAt && now > *e->unreusableAt))) {
      e->close();
      drop = true;
    }
    it = drop ? entries.erase(it) : std::next(it);
  }
}

std::shared_ptr<reuseEntry> ReuseManager::pickLocked() {
  std::shared_ptr<reuseEntry> best;
  for (const auto& e : entries) {
    if (e->closed || e->leftRequests <= 0) continue;
    if (e->maxReuseTimes >= 1 && e->reuseCount >= e->maxReuseTimes) continue;
    if (maxConcurrency >= 1 && e->openUsage >= maxConcurrency) continue;
    // Takes the entry with the fewest loans; the strict comparison gives a tie to the oldest.
    if (!best || e->openUsage < best->openUsage) best = e;
  }
  return best;
}

std::shared_ptr<reuseEntry> ReuseManager::newEntryLocked(RoundTripperPtr rt, SteadyTime now) {
  auto e = std::make_shared<reuseEntry>();
  e->transport = std::move(rt);
  e->leftRequests = hMaxRequestTimes.Max > 0 ? Clamp32(hMaxRequestTimes.Rand()) : kUnlimitedRequests;
  e->maxReuseTimes = cMaxReuseTimes.Max > 0 ? Clamp32(cMaxReuseTimes.Rand()) : 0;
  if (hMaxReusableSecs.Max > 0) e->unreusableAt = now + std::chrono::seconds(hMaxReusableSecs.Rand());
  entries.push_back(e);
  return e;
}

RoundTripperPtr ReuseManager::GetTransport() {
  const SteadyTime now = now_();
  cleanupLocked(now);
  std::shared_ptr<reuseEntry> e;
  // With maxConnections at 3, the first three loans each open an entry, even if an earlier one is
  // idle, and sharing starts with the fourth. At 0 or below, sharing starts with the second.
  if (!entries.empty() && (maxConnections <= 0 || static_cast<int64_t>(entries.size()) >= maxConnections)) {
    e = pickLocked();
  }
  // If every entry is at a limit, a new one is added even beyond maxConnections.
  if (!e) {
    e = newEntryLocked(maker(), now);
  } else {
    // The first loan is not a reuse, so a maxReuseTimes of 2 allows three loans.
    e->reuseCount++;
  }
  e->openUsage++;
  // Counted per loan, not per RoundTrip call.
  if (e->leftRequests > 0) e->leftRequests--;
  return std::make_shared<ReuseTransport>(e, now_);
}

void ReuseManager::Close() {
  // Closes entries still on loan too; their later release finds the closed flag set and does not
  // close the transport again.
  for (auto& e : entries) e->close();
  entries.clear();
}

}  // namespace engine::transport::xhttp
