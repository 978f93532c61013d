/*
 * Admits realm servers, tracks their sessions and passes connect attempts to them and answers
 * back. Register enters a session in realms_ by name and in sessions_ by token and counts it in
 * ipCounts_; the three must change together under mu_. Refresh extends a session's life, and the
 * lookups hide one that has run out. RemoveSession and the reaper's RemoveExpiredSession both end
 * in removeLocked, which undoes what Register did. A connect attempt waits in the session's
 * pending map from RegisterPending until it is answered, cancelled or the session ends.
 */
#include "core/engine/listener/hysteria2/realm/registry.h"

#include <openssl/rand.h>
#include <openssl/sha.h>
#include <re2/re2.h>

#include <random>

#include "core/engine/log/log.h"

namespace engine::listener::hysteria2_realm {

namespace {

// Writes the high half of each byte first, so 0xAF gives "af" and n bytes give 2n digits.
std::string Hex(const uint8_t* b, size_t n) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  out.reserve(n * 2);
  for (size_t i = 0; i < n; i++) {
    out += kDigits[b[i] >> 4];
    out += kDigits[b[i] & 15];
  }
  return out;
}

}  // namespace

std::string TokenTag(std::string_view token) {
  uint8_t d[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const uint8_t*>(token.data()), token.size(), d);
  // Only the first 4 of the digest's 32 bytes are shown.
  return Hex(d, 4);
}

std::string Registry::RandToken() {
  uint8_t b[16];
  if (RAND_bytes(b, sizeof b) != 1) {
    // The kernel's source, when OpenSSL's generator cannot serve.
    std::random_device rd;
    for (auto& x : b) x = uint8_t(rd());
  }
  return Hex(b, sizeof b);
}

Registry::Registry(std::string realmToken, int maxRealms, int maxRealmsPerIP, std::string proxyHeader,
                   std::shared_ptr<const re2::RE2> pattern, NowFunc now)
    : realmToken_(std::move(realmToken)),
      maxRealms_(maxRealms),
      maxRealmsPerIP_(maxRealmsPerIP),
      proxyHeader_(std::move(proxyHeader)),
      pattern_(std::move(pattern)),
      now_(std::move(now)) {
  if (!pattern_) pattern_ = std::make_shared<const re2::RE2>(std::string(kDefaultRealmNamePattern));
  if (!now_) now_ = [] { return SteadyClock::now(); };
}

// The moment of expiry still counts as live, matching the strict comparisons in ReapOnce and
// RemoveExpiredSession. Needs mu_ held, as closed and expires change under it.
bool Registry::liveLocked(const SessionPtr& s, SteadyTime now) const { return !s->closed && now <= s->expires; }

std::pair<Admission, SessionPtr> Registry::Register(const std::string& realmID, const std::string& clientIP,
                                                    std::vector<std::string> addresses) {
  std::lock_guard lock(mu_);
  if (realms_.contains(realmID)) return {Admission::kTaken, nullptr};
  if (maxRealms_ > 0 && realms_.size() >= size_t(maxRealms_)) return {Admission::kGlobalLimit, nullptr};
  // With a limit of 4, a client holding 3 sessions is admitted and one holding 4 is refused. All
  // refusals come before the first change, so a refused call leaves no trace.
  if (maxRealmsPerIP_ > 0) {
    auto it = ipCounts_.find(clientIP);
    if (it != ipCounts_.end() && it->second >= maxRealmsPerIP_) return {Admission::kIPLimit, nullptr};
  }
  auto s = std::make_shared<Session>();
  s->id = RandToken();
  s->realmID = realmID;
  s->addresses = std::move(addresses);
  s->expires = now_() + kSessionTTL;
  s->events = std::make_shared<Channel<SessionEvent>>(kEventQueueSize);
  std::tie(s->done, s->endDone) = WithCancel(Context());
  s->clientIP = clientIP;
  realms_[realmID] = s;
  sessions_[s->id] = s;
  ipCounts_[clientIP]++;
  return {Admission::kAdmitted, s};
}

// Tests closed, not the time: a session past its expiry but not yet reaped is extended by a caller
// that still holds it. An empty list given clears the addresses, while no list keeps them.
bool Registry::Refresh(const SessionPtr& s, const std::optional<std::vector<std::string>>& addresses) {
  std::lock_guard lock(mu_);
  if (s->closed) return false;
  s->expires = now_() + kSessionTTL;
  if (addresses) s->addresses = *addresses;
  return true;
}

std::optional<std::pair<SessionPtr, std::vector<std::string>>> Registry::Lookup(const std::string& realmID) {
  std::lock_guard lock(mu_);
  auto it = realms_.find(realmID);
  if (it == realms_.end() || !liveLocked(it->second, now_())) return std::nullopt;
  // The addresses are copied under the lock because a later Refresh may replace the list in the
  // session.
  return std::make_pair(it->second, it->second->addresses);
}

SessionPtr Registry::GetSessionByToken(const std::string& token) {
  std::lock_guard lock(mu_);
  auto it = sessions_.find(token);
  if (it == sessions_.end() || !liveLocked(it->second, now_())) return nullptr;
  return it->second;
}

// Needs mu_ held and a session not yet closed; both callers check that.
void Registry::removeLocked(const SessionPtr& s) {
  s->closed = true;
  if (s->endDone) s->endDone();
  if (auto it = realms_.find(s->realmID); it != realms_.end() && it->second == s) realms_.erase(it);
  // A count going from 2 to 1 stays, and one reaching 0 is erased, so the map does not grow with
  // clients that have left.
  if (auto it = sessions_.find(s->id); it != sessions_.end()) {
    // The count is given back once, by whichever ending removes the session first.
    if (auto c = ipCounts_.find(s->clientIP); c != ipCounts_.end() && --c->second <= 0) ipCounts_.erase(c);
    if (it->second == s) sessions_.erase(it);
  }
  // Answered attempts have already left the map, so only queues still without an answer are
  // closed.
  for (auto& [nonce, q] : s->pending) q->Close();
  s->pending.clear();
}

void Registry::RemoveSession(const SessionPtr& s) {
  std::lock_guard lock(mu_);
  // Makes a second call harmless: the per-IP count is not given back twice.
  if (s->closed) return;
  removeLocked(s);
}

bool Registry::RemoveExpiredSession(const SessionPtr& s, SteadyTime t) {
  std::lock_guard lock(mu_);
  // If the reaper looked at 100 s and a heartbeat then moved the expiry to 160 s, 100 <= 160 keeps
  // the session.
  if (s->closed || t <= s->expires) return false;
  removeLocked(s);
  return true;
}

std::shared_ptr<PendingQueue> Registry::RegisterPending(const SessionPtr& s, const std::string& nonce) {
  std::lock_guard lock(mu_);
  if (s->closed || s->pending.size() >= kMaxPending || s->pending.contains(nonce)) return nullptr;
  // The caller shares the queue with the map, so it can still read the answer after DeliverPending
  // drops the entry.
  auto q = std::make_shared<PendingQueue>(1);
  s->pending[nonce] = q;
  return q;
}

bool Registry::DeliverPending(const SessionPtr& s, const std::string& nonce, std::vector<std::string> addresses) {
  std::lock_guard lock(mu_);
  if (s->closed) return false;
  auto it = s->pending.find(nonce);
  if (it == s->pending.end()) return false;
  auto q = std::move(it->second);
  // The entry goes before the send, so a second answer for the nonce finds nothing and returns
  // false.
  s->pending.erase(it);
  (void)q->TrySend(PunchResponse{std::move(addresses)});  // the one slot is free: one answer per nonce
  return true;
}

void Registry::CancelPending(const SessionPtr& s, const std::string& nonce) {
  std::lock_guard lock(mu_);
  // Does nothing when the nonce was already answered or the session's end cleared the map.
  s->pending.erase(nonce);
}

bool Registry::SendEvent(const SessionPtr& s, std::string kind, std::string data) {
  std::lock_guard lock(mu_);
  if (s->closed) return false;
  // Does not wait for a slow reader: with 16 events unread, the next is refused.
  return s->events->TrySend(SessionEvent{std::move(kind), std::move(data)});
}

std::vector<SessionPtr> Registry::ReapOnce() {
  std::vector<SessionPtr> expired;
  SteadyTime now;
  {
    // Expired sessions are only collected here. RemoveExpiredSession takes the same non-recursive
    // lock and erases from sessions_, so calling it inside this loop would deadlock.
    std::lock_guard lock(mu_);
    now = now_();
    for (const auto& [id, s] : sessions_) {
      if (s->expires < now) expired.push_back(s);
    }
  }
  std::vector<SessionPtr> removed;
  for (const auto& s : expired) {
    // A session refreshed or ended since the scan is neither logged nor returned.
    if (!RemoveExpiredSession(s, now)) continue;
    log::Debugln("[RealmServer] session expired realm=%s session=%s", s->realmID, TokenTag(s->id));
    removed.push_back(s);
  }
  return removed;
}

awaitable<void> Registry::Reaper(Context ctx) {
  for (;;) {
    // The sleep comes first, so the first pass runs one period after the start; a failed sleep
    // ends the loop without another pass.
    if (auto r = co_await Sleep(ctx, kReaperPeriod); !r) co_return;
    (void)ReapOnce();
  }
}

size_t Registry::RealmCount() const {
  std::lock_guard lock(mu_);
  return realms_.size();
}

size_t Registry::SessionCount() const {
  std::lock_guard lock(mu_);
  return sessions_.size();
}

int Registry::IPCount(const std::string& ip) const {
  std::lock_guard lock(mu_);
  // Uses find because operator[] would insert a zero entry, which a const method cannot do.
  auto it = ipCounts_.find(ip);
  return it == ipCounts_.end() ? 0 : it->second;
}

}  // namespace engine::listener::hysteria2_realm
