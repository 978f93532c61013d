/*
 * Keeps DNS answers in an LRU or ARC cache, rewrites their TTLs, and turns messages into addresses
 * and log texts. An answer enters through putMsgToCache, which strips OPT records and works out an
 * expiry from the TTLs, and leaves through getMsgFromCache as a copy with that expiry. Neither the
 * cache nor the read compares the expiry with the time, so the caller has to. Both use the
 * question's text as the key. CacheNow gives the time for new expiries, and a clock shared by the
 * whole process can replace it in tests.
 */
#include "core/engine/dns/util.h"

#include <atomic>
#include <mutex>

#include "core/engine/common/arc/arc.h"
#include "core/engine/common/lru/lru.h"
#include "core/engine/component/ech/echparser/echparser.h"
#include "core/engine/component/resolver/log.h"

namespace engine::dns {
namespace {

using component::resolver::Debugln;
using MsgRef = std::shared_ptr<const Msg>;

std::mutex clock_mu;
std::function<CacheTime()> cache_clock;
// Lets CacheNow skip the mutex while no test clock is set.
std::atomic<bool> has_clock{false};

// Puts the two cache templates behind one interface. Locking is left to the wrapped cache, as
// nothing is guarded here.
template <class C>
class CacheOf : public dnsCache {
 public:
  explicit CacheOf(int64_t size) : c_(std::make_unique<C>(Opt(size))) {}
  std::tuple<MsgRef, CacheTime, bool> GetWithExpire(const std::string& key) override { return c_->GetWithExpire(key); }
  void SetWithExpire(const std::string& key, MsgRef m, CacheTime expire) override {
    c_->SetWithExpire(key, std::move(m), expire);
  }
  void Clear() override { c_->Clear(); }

 private:
  // The option types of the two caches may differ, so the choice is made at compile time; the
  // discarded branch then plays no part in deducing the return type.
  static auto Opt(int64_t size) {
    if constexpr (std::is_same_v<C, common::lru::LruCache<std::string, MsgRef>>)
      return common::lru::WithSize(size);
    else
      return common::arc::WithSize(size);
  }
  std::unique_ptr<C> c_;
};

}  // namespace

Result<std::string> ECHPublicName(std::span<const uint8_t> list) {
  auto configs = component::ech::echparser::ParseECHConfigList(list);
  if (!configs) return configs.error();
  // An empty list parses without error, so it is caught here before front() is used.
  if (configs->empty()) return NewError("ech: no configuration");
  const auto& name = configs->front().PublicName;
  return std::string(name.begin(), name.end());
}

void SetCacheClockForTesting(std::function<CacheTime()> clock) {
  std::lock_guard lk(clock_mu);
  has_clock = bool(clock);
  cache_clock = std::move(clock);
}

CacheTime CacheNow() {
  if (has_clock.load(std::memory_order_acquire)) {
    // The clock may have been cleared between the flag check and the lock, so it is tested again.
    // It runs with the mutex held and must not call CacheNow or SetCacheClockForTesting, which
    // would lock the same mutex again.
    std::lock_guard lk(clock_mu);
    if (cache_clock) return cache_clock();
  }
  return std::chrono::system_clock::now();
}

CachePtr newCache(const std::string& algorithm, int64_t size) {
  if (size == 0) size = 4096;
  if (algorithm == "arc") return std::make_shared<CacheOf<common::arc::ARC<std::string, MsgRef>>>(size);
  return std::make_shared<CacheOf<common::lru::LruCache<std::string, MsgRef>>>(size);
}

// The flag means that an entry was found, not that it is still fresh: an expired answer also comes
// back with true. A stored null pointer counts as a miss.
std::tuple<std::optional<Msg>, CacheTime, bool> getMsgFromCache(dnsCache& c, const msg::Question& q) {
  auto [m, expire, ok] = c.GetWithExpire(q.String());
  if (!ok || !m) return {std::nullopt, expire, false};
  return {*m, expire, true};
}

void putMsgToCache(dnsCache& c, const msg::Question& q, const Msg& m) {
  // A cached challenge could hide a newly published token. The prefix is matched with its letter
  // case, and other types under the same name are cached as usual.
  if (q.qtype == msg::TypeTXT && q.name.starts_with("_acme-challenge.")) {
    Debugln("[DNS] dns cache ignored because of acme challenge for: %s", q.name);
    return;
  }
  auto copy = std::make_shared<Msg>(m);
  // The TTL field of an OPT record holds flags and an extended code, not a lifetime, so it has to
  // go before the minimum is taken. Working on the copy leaves the caller's message whole.
  std::erase_if(copy->extra, [](const RR& rr) { return rr.type == msg::TypeOPT; });
  uint32_t ttl;
  if (copy->rcode == msg::RcodeServerFailure) {
    ttl = 5;
  } else {
    // The flag any separates "nothing seen yet" from a real TTL of 0. TTLs of 600 and 120 give
    // 120; a message without records ends at 0, as does one with a zero TTL, and neither is
    // stored.
    uint32_t min = 0;
    bool any = false;
    for (const auto* sec : {&copy->answer, &copy->ns, &copy->extra})
      for (const auto& rr : *sec) {
        if (!any || rr.ttl < min) min = rr.ttl;
        any = true;
      }
    ttl = min;
  }
  if (ttl == 0) return;
  c.SetWithExpire(q.String(), std::move(copy), CacheNow() + std::chrono::seconds(ttl));
}

uint32_t minimalTTL(const std::vector<RR>& rrs) {
  if (rrs.empty()) return 0;
  uint32_t min = rrs[0].ttl;
  for (const auto& rr : rrs) min = std::min(min, rr.ttl);
  return min;
}

// Lowers the smallest TTL to the given value and takes the same amount off the others, so their
// differences remain. With TTLs 300 and 600 and a target of 42 the excess is 258, giving 42 and
// 342. A target at or above the minimum changes nothing.
void updateTTL(std::vector<RR>& rrs, uint32_t ttl) {
  if (rrs.empty()) return;
  uint32_t min = minimalTTL(rrs);
  if (ttl >= min) return;
  uint32_t excess = min - ttl;
  for (auto& rr : rrs) {
    uint32_t v = rr.ttl - excess;  // unsigned, as the wire values are
    // A target of 0 would bring the smallest record to 0; it is kept at 1.
    if (v == 0) v = 1;
    if (v > rr.ttl) v = rr.ttl;
    rr.ttl = v;
  }
}

// Each section is lowered from its own minimum, so the smallest TTL of the answers does not affect
// the authority records.
void updateMsgTTL(Msg& m, uint32_t ttl) {
  updateTTL(m.answer, ttl);
  updateTTL(m.ns, ttl);
  updateTTL(m.extra, ttl);
}

void setMsgTTL(Msg& m, uint32_t ttl) {
  // OPT is left out because its TTL field carries flags that a lifetime would overwrite.
  for (auto* sec : {&m.answer, &m.ns, &m.extra})
    for (auto& rr : *sec)
      if (rr.type != msg::TypeOPT) rr.ttl = ttl;
}

bool isIPRequest(const msg::Question& q) {
  return q.qclass == msg::ClassINET && (q.qtype == msg::TypeA || q.qtype == msg::TypeAAAA || q.qtype == msg::TypeCNAME);
}

// Success with no records tells the client that the name has no data of this type, as opposed to a
// name that does not exist.
Msg handleMsgWithEmptyAnswer(const Msg& req) {
  Msg r;
  r.SetReply(req);
  r.authoritative = true;
  r.recursion_available = true;
  r.rcode = msg::RcodeSuccess;
  return r;
}

std::vector<IP> msgToIP(const Msg& m) {
  std::vector<IP> out;
  for (const auto& rr : m.answer) {
    if (rr.type != msg::TypeA && rr.type != msg::TypeAAAA) continue;
    IP ip = msg::RRAddress(rr);
    if (!ip.IsValid()) continue;
    out.push_back(ip.Unmap());
  }
  return out;
}

// Across all HTTPS records the first non-empty ALPN list and the first readable public name win,
// while a hint counts if any record has one. The parts come out in a fixed order, whatever the
// order of the parameters.
std::string msgToHTTPSRRInfo(const Msg& m) {
  std::string alpn, pn;
  bool v4 = false, v6 = false;
  for (const auto& rr : m.answer) {
    if (rr.type != msg::TypeHTTPS) continue;
    auto s = msg::DecodeSVCB(rr.rdata);
    if (!s) continue;
    for (const auto& p : s->params) {
      if (p.key == msg::SVCBKeyAlpn && alpn.empty()) {
        auto ids = msg::SvcAlpn(p.value);
        for (size_t i = 0; i < ids.size(); i++) alpn += (i ? "," : "") + ids[i];
      } else if (p.key == msg::SVCBKeyECH && pn.empty()) {
        // A list that fails to parse leaves pn empty, so a later record can still supply the name.
        if (auto name = ECHPublicName(p.value)) pn = *name;
      } else if (p.key == msg::SVCBKeyIPv4Hint) {
        v4 = v4 || !msg::SvcIPHints(p.value, false).empty();
      } else if (p.key == msg::SVCBKeyIPv6Hint) {
        v6 = v6 || !msg::SvcIPHints(p.value, true).empty();
      }
    }
  }
  std::vector<std::string> parts;
  if (!alpn.empty()) parts.push_back("alpn:" + alpn);
  if (!pn.empty()) parts.push_back("pn:" + pn);
  if (v4) parts.push_back("ipv4hint");
  if (v6) parts.push_back("ipv6hint");
  std::string out;
  for (size_t i = 0; i < parts.size(); i++) out += (i ? ";" : "") + parts[i];
  return out;
}

std::string msgToLogString(const Msg& m) {
  std::string type = m.question.empty() ? "" : msg::TypeToString(m.question[0].qtype);
  // The question's type picks the format, so an HTTPS query without answers logs "[] HTTPS".
  if (!m.question.empty() && m.question[0].qtype == msg::TypeHTTPS) return "[" + msgToHTTPSRRInfo(m) + "] " + type;
  std::string out = "[";
  auto ips = msgToIP(m);
  for (size_t i = 0; i < ips.size(); i++) out += (i ? " " : "") + ips[i].String();
  return out + "] " + type;
}

std::string msgToDomain(const Msg& m) {
  if (m.question.empty()) return "";
  std::string d = m.question[0].name;
  while (!d.empty() && d.back() == '.') d.pop_back();
  return d;
}

std::string ParamValue(const std::map<std::string, std::string>& params, const char* key) {
  auto it = params.find(key);
  return it == params.end() ? std::string() : it->second;
}

}  // namespace engine::dns
