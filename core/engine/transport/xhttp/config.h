#pragma once
// XHTTP settings and the request layout both ends agree on: the settings record and its
// normalised ranges, the URL path, where the session id and the sequence number travel,
// where a post's payload travels, the base request headers, the cross-origin response fields
// and the session id generators.
//
//   Config cfg;  cfg.Path = "/tunnel";  cfg.Mode = "packet-up";
//   auto gen = cfg.GetGenerateSessionID();            // once per client
//   OutgoingRequest req{"POST", URL::Make(cfg.Host, cfg.NormalizedPath())};
//   cfg.FillPacketRequest(req, (*gen)(), "0", payload);

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <span>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/engine/common/errors/errors.h"
#include "core/engine/component/httpserver/httpserver.h"

namespace engine::transport::xhttp {

namespace httpserver = component::httpserver;

// An inclusive range of counts; 0 <= Min <= Max whenever it comes from a range text.
struct Range {
  int64_t Min = 0;
  int64_t Max = 0;
  // One value from Min to Max, from the fast random source.
  int64_t Rand() const;
  friend bool operator==(const Range&, const Range&) = default;
};

// "N" or "A-B" (blanks around the text and the numbers ignored); a blank text stands for def.
Result<Range> ParseRange(std::string_view text, std::string_view def);

// A header set that keeps each field's name as it was stored (so "Sec-CH-UA" goes out in that
// case on HTTP/1.1) and looks names up ignoring case.
class Header {
 public:
  using Fields = std::vector<std::pair<std::string, std::string>>;
  Header() = default;
  explicit Header(Fields f) : fields_(std::move(f)) {}
  // The first value, empty when absent.
  std::string Get(std::string_view name) const;
  bool Has(std::string_view name) const;
  std::vector<std::string> Values(std::string_view name) const;
  // Replaces every value of the field; Set stores the canonical name, SetExact the name given.
  void Set(std::string_view name, std::string value);
  void SetExact(std::string name, std::string value);
  void Add(std::string_view name, std::string value);
  void Del(std::string_view name);
  const Fields& fields() const { return fields_; }
  Fields& fields() { return fields_; }
  bool empty() const { return fields_.empty(); }

 private:
  Fields fields_;
};

// "content-type" -> "Content-Type": first letter and every letter after "-" upper case.
std::string CanonicalHeaderKey(std::string_view name);

// The parts of a request URL the layout touches.
struct URL {
  std::string scheme = "https";
  std::string host;
  std::string path;  // decoded
  std::string raw_query;
  static URL Make(std::string host, std::string path) { return URL{"https", std::move(host), std::move(path), {}}; }
  // scheme://host + escaped path + ("?" + raw query when not empty).
  std::string String() const;
};

// A request the client is about to send.
struct OutgoingRequest {
  std::string method;
  URL url;
  std::string host;
  Header header;
  // A streamed upload (stream-one and stream-up) has a body the caller supplies.
  bool has_body = false;
  // A post's body and its length.
  std::string body;
  int64_t content_length = 0;
  // Heard with the addresses of the HTTP connection once the request has one.
  std::function<void(const ::engine::NetAddr& local, const ::engine::NetAddr& remote)> got_conn;
};

struct ReuseConfig {
  std::string MaxConcurrency;
  std::string MaxConnections;
  std::string CMaxReuseTimes;
  std::string HMaxRequestTimes;
  std::string HMaxReusableSecs;
};
using ReuseConfigPtr = std::shared_ptr<const ReuseConfig>;

struct ManagerRanges {
  Range MaxConcurrency, MaxConnections;
};
struct EntryRanges {
  Range CMaxReuseTimes, HMaxRequestTimes, HMaxReusableSecs;
};
// All zero, without error, for an absent record.
Result<ManagerRanges> ResolveManagerConfig(const ReuseConfig* c);
Result<EntryRanges> ResolveEntryConfig(const ReuseConfig* c);

using SessionIDGenerator = std::function<std::string()>;

struct Config {
  std::string Host;
  std::string Path;
  std::string Mode;
  std::map<std::string, std::string> Headers;
  bool NoGRPCHeader = false;
  std::string XPaddingBytes;
  bool XPaddingObfsMode = false;
  std::string XPaddingKey;
  std::string XPaddingHeader;
  std::string XPaddingPlacement;
  std::string XPaddingMethod;
  std::string UplinkHTTPMethod;
  std::string SessionPlacement;
  std::string SessionKey;
  std::string SessionTable;
  std::string SessionLength;
  std::string SeqPlacement;
  std::string SeqKey;
  std::string UplinkDataPlacement;
  std::string UplinkDataKey;
  std::string UplinkChunkSize;
  bool NoSSEHeader = false;
  std::string ScStreamUpServerSecs;
  std::string ScMaxBufferedPosts;
  std::string ScMaxEachPostBytes;
  std::string ScMinPostsIntervalMs;
  ReuseConfigPtr ReuseConfig;
  std::shared_ptr<const Config> DownloadConfig;

  Result<Range> GetNormalizedXPaddingBytes() const;
  Result<Range> GetNormalizedScMaxEachPostBytes() const;
  Result<Range> GetNormalizedScMinPostsIntervalMs() const;
  Result<Range> GetNormalizedScMaxBufferedPosts() const;
  Result<Range> GetNormalizedScStreamUpServerSecs() const;
  Result<Range> GetNormalizedUplinkChunkSize() const;

  // The path every request uses and the server requires as prefix.
  std::string NormalizedPath() const;
  // The mode, "auto" when empty; the placements with their defaults.
  std::string EffectiveMode() const { return Mode.empty() ? "auto" : Mode; }
  std::string EffectiveSessionPlacement() const { return SessionPlacement.empty() ? "path" : SessionPlacement; }
  std::string EffectiveSeqPlacement() const { return SeqPlacement.empty() ? "path" : SeqPlacement; }
  std::string EffectiveUplinkDataPlacement() const { return UplinkDataPlacement.empty() ? "body" : UplinkDataPlacement; }
  std::string EffectiveUplinkHTTPMethod() const { return UplinkHTTPMethod.empty() ? "POST" : UplinkHTTPMethod; }
  std::string EffectiveSessionKey() const;
  std::string EffectiveSeqKey() const;

  Header GetRequestHeader() const;
  // The payload as URL-safe Base64 without "=", cut into chunks of chunk_min..chunk_max.
  Header GetRequestHeaderWithPayload(std::span<const uint8_t> payload, int64_t chunk_min, int64_t chunk_max) const;
  std::vector<std::pair<std::string, std::string>> GetRequestCookiesWithPayload(std::span<const uint8_t> payload,
                                                                              int64_t chunk_min,
                                                                              int64_t chunk_max) const;

  void ApplyRaduToRequest(OutgoingRequest& req, std::string_view session_id, std::string_view seq) const;
  // (session id, sequence text); empty where nothing was found. The caller has checked that
  // the request's path begins with prefix.
  std::pair<std::string, std::string> ExtractRaduFromRequest(const httpserver::Request& req,
                                                             std::string_view prefix) const;

  Result<void> FillStreamRequest(OutgoingRequest& req, std::string_view session_id) const;
  Result<void> FillPacketRequest(OutgoingRequest& req, std::string_view session_id, std::string_view seq,
                                 std::span<const uint8_t> payload) const;

  void WriteResponseHeader(Header& response, std::string_view method, const httpserver::Request& req) const;

  Result<SessionIDGenerator> GetGenerateSessionID() const;

  // Padding (the placements and methods of the padding rules, padding.cpp).
  void ApplyXPaddingToHeader(Header* h, int64_t n, std::string_view placement, std::string_view key,
                             std::string_view header, std::string_view url, std::string_view method) const;
  void ApplyXPaddingToRequest(OutgoingRequest& req, int64_t n, std::string_view placement, std::string_view key,
                              std::string_view header, std::string_view url, std::string_view method) const;
  void ApplyXPaddingToResponse(Header& response, int64_t n, std::string_view placement, std::string_view key,
                               std::string_view header, std::string_view url, std::string_view method) const;
  std::string ExtractXPaddingFromRequest(const httpserver::Request& req, bool obfs_mode) const;
  bool IsPaddingValid(std::string_view padding, int64_t min, int64_t max, std::string_view method) const;
  // The request padding with the parameters of the current padding mode.
  void ApplyRequestPadding(OutgoingRequest& req, int64_t n, const std::string& url_text) const;
  void ApplyResponsePadding(Header& response, int64_t n) const;
};

// Counts T^min + ... + T^max, saturating at 2^31.
uint64_t roomSize(uint64_t table, int64_t min, int64_t max);

// The cookies of an incoming request in order ("Cookie" fields split at ";"), quotes around
// a value removed; malformed pairs are dropped.
std::vector<std::pair<std::string, std::string>> ReadCookies(const httpserver::HeaderList& h);
// The query in the standard form encoding: parameters sorted by name, then by order, escaped.
std::string EncodeQuery(const httpserver::QueryValues& q);
// The query of a URL text (fragment dropped); none when the text is no URL.
std::optional<std::string> RawQueryOf(std::string_view url_text);

}  // namespace engine::transport::xhttp
