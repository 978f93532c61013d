#pragma once
// The state of the realm rendezvous server: which realm name is held by which registered
// server, the sessions by their tokens, the per-client-IP counts behind the admission limits,
// each session's event queue and its connect attempts waiting for the server's answer, and
// the reaper that ends sessions whose heartbeats stopped.
//
// One lock guards everything; it is never held across a wait: every queue operation made
// under it is a try-put. Readers of the queues (the event stream, a waiting connect) read
// outside the lock and stop when the session's `done` context ends.

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "core/engine/common/runtime/context.h"
#include "core/engine/common/runtime/sync.h"

namespace re2 {
class RE2;
}

namespace engine::listener::hysteria2_realm {

using namespace std::chrono_literals;

inline constexpr auto kSessionTTL = 60s;
inline constexpr int kTTLSeconds = 60;
inline constexpr size_t kEventQueueSize = 16;
inline constexpr size_t kMaxPending = 16;
inline constexpr auto kReaperPeriod = 1s;
inline constexpr std::string_view kDefaultRealmNamePattern = "^[A-Za-z0-9][A-Za-z0-9_-]{0,63}$";

struct SessionEvent {
  std::string kind;  // "heartbeat_ack" or "punch"
  std::string data;  // the event's data as JSON text
};

// The addresses a server answered one connect attempt with.
struct PunchResponse {
  std::vector<std::string> addresses;
};
using PendingQueue = Channel<PunchResponse>;

struct Session {
  std::string id;  // the session token: 32 lower-case hex digits
  std::string realmID;
  std::vector<std::string> addresses;
  SteadyTime expires{};
  std::shared_ptr<Channel<SessionEvent>> events;
  // Ends once, under the registry's lock, when the session ends.
  Context done;
  CancelFunc endDone;
  bool closed = false;
  std::string clientIP;
  std::map<std::string, std::shared_ptr<PendingQueue>> pending;  // nonce -> one-slot queue
};
using SessionPtr = std::shared_ptr<Session>;

enum class Admission { kAdmitted, kTaken, kGlobalLimit, kIPLimit };

using NowFunc = std::function<SteadyTime()>;

class Registry {
 public:
  // pattern none: the default realm-name pattern. now none: the steady clock.
  Registry(std::string realmToken, int maxRealms, int maxRealmsPerIP, std::string proxyHeader,
           std::shared_ptr<const re2::RE2> pattern, NowFunc now = {});

  // Registration admission, in the order: the name taken (an expired session keeps it until
  // the reaper), the global limit, the per-IP limit; the new session on admission.
  std::pair<Admission, SessionPtr> Register(const std::string& realmID, const std::string& clientIP,
                                            std::vector<std::string> addresses);
  // A heartbeat: false when the session has ended; a list given replaces the addresses.
  bool Refresh(const SessionPtr& s, const std::optional<std::vector<std::string>>& addresses);
  // The live session of a realm name with a copy of its addresses.
  std::optional<std::pair<SessionPtr, std::vector<std::string>>> Lookup(const std::string& realmID);

  SessionPtr GetSessionByToken(const std::string& token);
  void RemoveSession(const SessionPtr& s);
  // Ends s only when it is still open and expired at t (a heartbeat may have refreshed it
  // since the reaper looked).
  bool RemoveExpiredSession(const SessionPtr& s, SteadyTime t);
  // None when the session has ended, kMaxPending attempts wait already, or the nonce waits.
  std::shared_ptr<PendingQueue> RegisterPending(const SessionPtr& s, const std::string& nonce);
  bool DeliverPending(const SessionPtr& s, const std::string& nonce, std::vector<std::string> addresses);
  void CancelPending(const SessionPtr& s, const std::string& nonce);
  // False when the session has ended or its queue holds kEventQueueSize events.
  bool SendEvent(const SessionPtr& s, std::string kind, std::string data);

  // One pass of the reaper: every session expired now is ended (and logged); the ended ones.
  std::vector<SessionPtr> ReapOnce();
  // A pass every kReaperPeriod until ctx ends.
  awaitable<void> Reaper(Context ctx);

  // 16 bytes of the system's secure random source as 32 lower-case hex digits.
  static std::string RandToken();

  const std::string& RealmToken() const { return realmToken_; }
  const std::string& ProxyHeader() const { return proxyHeader_; }
  const re2::RE2& Pattern() const { return *pattern_; }
  SteadyTime Now() const { return now_(); }
  // For tests.
  size_t RealmCount() const;
  size_t SessionCount() const;
  int IPCount(const std::string& ip) const;

 private:
  void removeLocked(const SessionPtr& s);
  bool liveLocked(const SessionPtr& s, SteadyTime now) const;

  mutable std::mutex mu_;
  std::map<std::string, SessionPtr> realms_;
  std::map<std::string, SessionPtr> sessions_;
  std::map<std::string, int> ipCounts_;
  std::string realmToken_;
  int maxRealms_, maxRealmsPerIP_;
  std::string proxyHeader_;
  std::shared_ptr<const re2::RE2> pattern_;
  NowFunc now_;
};
using RegistryPtr = std::shared_ptr<Registry>;

// What a log line may show of a session token: 8 hex digits of its SHA-256, so a reader of
// the log can tell sessions apart but cannot take one over.
std::string TokenTag(std::string_view token);

}  // namespace engine::listener::hysteria2_realm
