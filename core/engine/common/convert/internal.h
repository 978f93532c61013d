#pragma once
// Pieces shared by the link readers: the Base64 forms subscriptions use, the link parts as
// the readers see them, the name counter, and the JSON reading of VMess bodies.

#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "core/engine/common/errors/errors.h"
#include "core/engine/common/structure/value.h"

namespace engine::common::convert::internal {

using structure::List;
using structure::Map;
using structure::Value;

// The standard alphabet without padding, else with it; the second error when both fail.
// CR and LF are skipped anywhere; the last quantum's unused bits need not be zero.
Result<std::string> tryDecodeBase64(std::string_view text);
// One Base64 form (CR and LF skipped, unused bits not checked).
Result<std::string> DecodeForm(bool url, bool padded, std::string_view text);
// "+" to "-" and "/" to "_".
std::string urlSafe(std::string_view text);
// The URL-safe alphabet without padding; the empty text when it does not decode.
std::string DecodeUrlSafeField(std::string_view text);
// The bytes of the whole quanta that decode before the first fault (what a decoder that
// stops at a fault has written by then); raw: without padding, else with it.
std::string DecodePrefix(std::string_view text, bool url, bool padded);

// How many times each base name was taken after its first use, for one conversion.
using NameCounter = std::unordered_map<std::string, int>;
std::string uniqueName(NameCounter& names, const std::string& name);

// (link with only the first port, port list or empty).
std::pair<std::string, std::string> splitHysteria2Ports(std::string_view link);

// Percent-decoding; with plus_as_blank "+" reads as a blank. Nothing for a bad escape.
std::optional<std::string> Unescape(std::string_view s, bool plus_as_blank);

// Query pairs in order, keys and values decoded ("+" as a blank). Pairs with ";" or a bad
// escape are dropped, as are empty pieces.
using Query = std::vector<std::pair<std::string, std::string>>;
Query ParseQuery(std::string_view raw, bool* all_ok = nullptr);
std::string QueryGet(const Query& q, std::string_view key);
std::vector<std::string> QueryAll(const Query& q, std::string_view key);
// Keys in sorted order, each value escaped.
std::string EncodeQuery(const Query& q);

// A share link taken apart. Bytes that real links carry unescaped (blanks, non-ASCII,
// brackets and the like in path, query and fragment) are accepted; control bytes, bad escapes
// and a port that is not digits are not.
struct Link {
  std::string scheme;
  std::string host_port;      // the authority after the user information, decoded
  std::string raw_host_port;  // the same as it stands in the line
  bool has_user = false;
  bool has_password = false;
  std::string user, password;  // decoded
  std::string raw_userinfo;    // user[:password] as escaped in the line
  std::string path;            // decoded
  std::string raw_path;
  std::string raw_query;
  Query query;
  std::string fragment;  // decoded

  // The host without port and brackets, and the port digits (empty when none).
  std::string Hostname() const;
  std::string Port() const;
  std::string Get(std::string_view key) const { return QueryGet(query, key); }
};
std::optional<Link> ParseLink(std::string_view line);

// "1", "t", "T", "TRUE", "true", "True" are true; the false words and every other text false.
bool QueryBool(std::string_view v);
// The twelve words, true or false.
bool IsBoolWord(std::string_view v);
List SplitComma(std::string_view v);
std::string Lower(std::string_view s);

// One JSON value, numbers as reals; with whole false, bytes after it are ignored, else only
// blanks may follow.
std::optional<Value> ReadJSON(std::string_view text, bool whole);

// The XHTTP options of a link's JSON "extra" object, added to its xhttp-opts.
void parseXHTTPExtra(const Map& extra, Map& opts);
Map parseXmux(const Map& xmux);

// The readers of vless and vmess lines; each appends at most one mapping.
void ReadVless(std::string_view line, NameCounter& names, std::vector<Map>& out);
void ReadVmess(std::string_view line, NameCounter& names, std::vector<Map>& out);

}  // namespace engine::common::convert::internal
