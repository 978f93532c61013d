#pragma once
// Message helpers and the answer cache every resolver keeps.

#include <chrono>
#include <map>
#include <memory>
#include <string>
#include <tuple>
#include <vector>

#include "core/engine/common/netip/netip.h"
#include "core/engine/dns/msg/msg.h"

namespace engine::dns {

using msg::Msg;
using msg::RR;
using CacheTime = std::chrono::system_clock::time_point;

// Answers keyed by question text; entries stay past their expiry until evicted.
class dnsCache {
 public:
  virtual ~dnsCache() = default;
  virtual std::tuple<std::shared_ptr<const Msg>, CacheTime, bool> GetWithExpire(const std::string& key) = 0;
  virtual void SetWithExpire(const std::string& key, std::shared_ptr<const Msg> m, CacheTime expire) = 0;
  virtual void Clear() = 0;
};
using CachePtr = std::shared_ptr<dnsCache>;

// "arc" gives an ARC cache, anything else an LRU one; size 0 means 4096.
CachePtr newCache(const std::string& algorithm, int64_t size);
// A private copy of the stored answer.
std::tuple<std::optional<Msg>, CacheTime, bool> getMsgFromCache(dnsCache& c, const msg::Question& q);
void putMsgToCache(dnsCache& c, const msg::Question& q, const Msg& m);
// The clock the cache rules use; tests move it.
void SetCacheClockForTesting(std::function<CacheTime()> clock);
CacheTime CacheNow();

uint32_t minimalTTL(const std::vector<RR>& rrs);
void updateTTL(std::vector<RR>& rrs, uint32_t ttl);
void setMsgTTL(Msg& m, uint32_t ttl);
void updateMsgTTL(Msg& m, uint32_t ttl);
bool isIPRequest(const msg::Question& q);
Msg handleMsgWithEmptyAnswer(const Msg& req);
std::vector<IP> msgToIP(const Msg& m);
std::string msgToHTTPSRRInfo(const Msg& m);
std::string msgToLogString(const Msg& m);
// The first question's name without trailing dots; empty without a question.
std::string msgToDomain(const Msg& m);

// The public name of the first configuration of an ECHConfigList; a list that does not parse
// gives its parse error.
Result<std::string> ECHPublicName(std::span<const uint8_t> list);

// A server address's parameter, empty when absent.
std::string ParamValue(const std::map<std::string, std::string>& params, const char* key);

}  // namespace engine::dns
