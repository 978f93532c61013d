/*
 * Makes padding values of a requested length, puts them into requests and responses, and finds and
 * checks them on arrival. ApplyRequestPadding and ApplyResponsePadding choose between fixed
 * settings and the configured ones, and the placement methods below them get the value from
 * GeneratePadding. ExtractXPaddingFromRequest must look where the request side writes, and
 * IsPaddingValid must measure as the generator does: Huffman-coded bytes for "tokenish", plain
 * characters otherwise. A change to one side therefore needs the matching change on the other.
 */
#include "core/engine/transport/xhttp/padding.h"

#include <openssl/rand.h>

#include <cmath>

#include "core/engine/transport/xhttp/config.h"

namespace engine::transport::xhttp {

namespace {

// Code lengths in bits of HPACK's static Huffman code, byte values 0 to 255 and then the
// end-of-string symbol.
constexpr uint8_t kHuffmanBits[257] = {
    13, 23, 28, 28, 28, 28, 28, 28, 28, 24, 30, 28, 28, 30, 28, 28,
    28, 28, 28, 28, 28, 28, 30, 28, 28, 28, 28, 28, 28, 28, 28, 28,
    6, 10, 10, 12, 13, 6, 8, 11, 10, 10, 8, 11, 8, 6, 6, 6,
    5, 5, 5, 6, 6, 6, 6, 6, 6, 6, 7, 8, 15, 6, 12, 10,
    13, 6, 7, 7, 7, 7, 7, 7, 7, 7, 7, 7, 7, 7, 7, 7,
    7, 7, 7, 7, 7, 7, 7, 7, 8, 7, 8, 13, 19, 13, 14, 6,
    15, 5, 6, 5, 6, 5, 6, 6, 6, 5, 7, 7, 6, 6, 6, 5,
    6, 7, 6, 5, 5, 6, 7, 7, 7, 7, 7, 15, 11, 14, 13, 28,
    20, 22, 20, 20, 22, 22, 22, 23, 22, 23, 23, 23, 23, 23, 24, 23,
    24, 24, 22, 23, 24, 23, 23, 23, 23, 21, 22, 23, 22, 23, 23, 24,
    22, 21, 20, 22, 22, 23, 23, 21, 23, 22, 22, 24, 21, 22, 23, 23,
    21, 21, 22, 21, 23, 22, 23, 23, 20, 22, 22, 22, 23, 22, 22, 23,
    26, 26, 20, 19, 22, 23, 22, 25, 26, 26, 26, 27, 27, 26, 24, 25,
    19, 21, 26, 27, 27, 26, 27, 24, 21, 21, 26, 26, 28, 27, 27, 27,
    20, 24, 20, 21, 22, 21, 21, 23, 22, 22, 25, 25, 24, 24, 26, 23,
    26, 27, 26, 26, 27, 27, 27, 27, 27, 28, 27, 27, 27, 27, 27, 26,
    30,};

constexpr std::string_view kBase62 = "0123456789ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz";

}  // namespace

// A symbol outside the 257 entries gives 0 instead of reading past the table.
int HuffmanCodeBits(int symbol) { return symbol >= 0 && symbol <= 256 ? kHuffmanBits[symbol] : 0; }

size_t HuffmanCodedLength(std::string_view s) {
  uint64_t bits = 0;
  // The unsigned loop variable keeps bytes from 0x80 up as indexes 128 to 255; a signed char could
  // index below the table.
  for (unsigned char c : s) bits += kHuffmanBits[c];
  // Rounds up to whole bytes: "000" is 15 bits and counts as 2 bytes.
  return static_cast<size_t>((bits + 7) / 8);
}

// One random byte picks each character, so the alphabet must hold at most 256. A failing random
// source gives nullopt, never a shorter string.
std::optional<std::string> randStringFromCharset(int64_t count, std::string_view alphabet) {
  if (count < 1 || alphabet.empty()) return std::nullopt;
  const size_t a = alphabet.size();
  // Bytes at or above the largest multiple of the alphabet length would favour its head.
  const size_t cutoff = 256 - (256 % a);
  std::string out;
  out.reserve(static_cast<size_t>(count));
  uint8_t buf[256];
  while (out.size() < static_cast<size_t>(count)) {
    if (RAND_bytes(buf, sizeof buf) != 1) return std::nullopt;
    for (uint8_t b : buf) {
      // With 62 characters the cutoff is 248, so bytes 248 to 255 are skipped and each character
      // is hit by exactly four byte values. Skipped bytes are why the outer loop may need to
      // refill the buffer.
      if (b >= cutoff) continue;
      out.push_back(alphabet[b % a]);
      if (out.size() == static_cast<size_t>(count)) break;
    }
  }
  return out;
}

std::string GenerateTokenishPaddingBase62(int64_t n) {
  // Base62 characters average about 6.4 bits, or 0.8 byte, in the code table, so n = 100 starts
  // with 125 characters and the loop below only corrects the random deviation.
  int64_t start = static_cast<int64_t>(std::ceil(static_cast<double>(n) / 0.8));
  if (start < 1) start = 1;
  auto text = randStringFromCharset(start, kBase62);
  if (!text) return {};
  std::string s = std::move(*text);
  // Each character codes to 5, 6 or 7 bits; "X" and "Z" code to 8, so one of them adds one
  // byte exactly.
  bool next_x = true;
  for (int pass = 0; pass < 150; pass++) {
    int64_t d = static_cast<int64_t>(HuffmanCodedLength(s)) - n;
    // The tolerance of 2 bytes is the one IsPaddingValid grants. A pass changes the coded length
    // by at most one byte, so it cannot jump over this window.
    if (d >= -2 && d <= 2) break;
    if (d < 0) {
      s.push_back(next_x ? 'X' : 'Z');
      next_x = !next_x;
    } else {
      // The last character is never removed, so an empty result means only that the random source
      // failed.
      if (s.size() <= 1) break;
      s.pop_back();
    }
  }
  return s;
}

std::string GeneratePadding(std::string_view method, int64_t n) {
  if (n <= 0) return {};
  if (method == "tokenish") {
    std::string s = GenerateTokenishPaddingBase62(n);
    if (!s.empty()) return s;
  }
  // Also the fallback when the tokenish text comes back empty. "X" codes to 8 bits, so n of them
  // measure n bytes by the Huffman count too and still pass the tokenish check.
  return std::string(static_cast<size_t>(n), 'X');
}

void Config::ApplyXPaddingToHeader(Header* h, int64_t n, std::string_view placement, std::string_view key,
                                   std::string_view header, std::string_view url, std::string_view method) const {
  if (!h) return;
  if (placement != "header" && placement != "queryInHeader") return;
  std::string value = GeneratePadding(method, n);
  if (placement == "header") {
    h->Set(header, std::move(value));
    return;
  }
  if (!RawQueryOf(url)) return;
  // The URL's query is replaced as it is, without escaping.
  std::string_view base = url.substr(0, url.find('#'));
  std::string fragment = url.find('#') == std::string_view::npos ? std::string() : std::string(url.substr(url.find('#')));
  base = base.substr(0, base.find('?'));
  h->Set(header, std::string(base) + "?" + std::string(key) + "=" + value + fragment);
}

void Config::ApplyXPaddingToRequest(OutgoingRequest& req, int64_t n, std::string_view placement, std::string_view key,
                                    std::string_view header, std::string_view url, std::string_view method) const {
  if (placement == "header" || placement == "queryInHeader") {
    ApplyXPaddingToHeader(&req.header, n, placement, key, header, url, method);
    return;
  }
  std::string value = GeneratePadding(method, n);
  if (key.empty() || value.empty()) return;
  if (placement == "query") {
    auto q = httpserver::ParseQuery(req.url.raw_query);
    // Replaces whatever values the key had; the other parameters stay.
    q[std::string(key)] = {value};
    req.url.raw_query = EncodeQuery(q);
  } else if (placement == "cookie") {
    std::string pair = std::string(key) + "=" + value;
    std::string old = req.header.Get("Cookie");
    // Joins the pair to the existing text, so "a=1" becomes "a=1; k=XX" and the earlier cookies
    // are still sent.
    req.header.Set("Cookie", old.empty() ? pair : old + "; " + pair);
  }
}

// A response has no query of its own, so the "query" placement adds nothing here.
void Config::ApplyXPaddingToResponse(Header& response, int64_t n, std::string_view placement, std::string_view key,
                                     std::string_view header, std::string_view url, std::string_view method) const {
  if (placement == "header" || placement == "queryInHeader") {
    ApplyXPaddingToHeader(&response, n, placement, key, header, url, method);
    return;
  }
  std::string value = GeneratePadding(method, n);
  if (placement == "cookie" && !key.empty() && !value.empty()) {
    // Add keeps Set-Cookie fields that are already there, where Set would replace them.
    response.Add("Set-Cookie", std::string(key) + "=" + value + "; Path=/");
  }
}

void Config::ApplyRequestPadding(OutgoingRequest& req, int64_t n, const std::string& url_text) const {
  if (!XPaddingObfsMode) {
    // ExtractXPaddingFromRequest reads this same Referer parameter when its obfs_mode is false, so
    // the two names must change together. The empty method selects the run of "X".
    ApplyXPaddingToRequest(req, n, "queryInHeader", "x_padding", "Referer", url_text, "");
  } else {
    ApplyXPaddingToRequest(req, n, XPaddingPlacement, XPaddingKey, XPaddingHeader, url_text, XPaddingMethod);
  }
}

void Config::ApplyResponsePadding(Header& response, int64_t n) const {
  if (!XPaddingObfsMode) {
    ApplyXPaddingToResponse(response, n, "header", "", "X-Padding", "", "");
  } else {
    ApplyXPaddingToResponse(response, n, XPaddingPlacement, XPaddingKey, XPaddingHeader, "", XPaddingMethod);
  }
}

std::string Config::ExtractXPaddingFromRequest(const httpserver::Request& req, bool obfs_mode) const {
  if (!obfs_mode) {
    std::string referer = req.Header("Referer");
    // The request's own query counts only when there is no Referer. A Referer with a query but no
    // x_padding gives an empty result, without a second look elsewhere.
    if (referer.empty()) return httpserver::QueryGet(req.Query(), "x_padding");
    if (auto q = RawQueryOf(referer)) return httpserver::QueryGet(httpserver::ParseQuery(*q), "x_padding");
  }
  // The configured places are tried in a fixed order, cookie, header, then query, whatever the
  // placement setting says.
  const std::string& key = XPaddingKey;
  if (!key.empty()) {
    for (const auto& [name, value] : ReadCookies(req.header)) {
      if (name == key) {
        if (!value.empty()) return value;
        // Only the first cookie of that name counts; if it is empty, the search goes on to the
        // header.
        break;
      }
    }
  }
  if (!XPaddingHeader.empty()) {
    std::string field = req.Header(XPaddingHeader);
    if (!field.empty()) {
      // For "header" the whole field is the padding; otherwise the field is read as a URL with the
      // padding under key in its query.
      if (XPaddingPlacement == "header") return field;
      if (auto q = RawQueryOf(field)) return httpserver::QueryGet(httpserver::ParseQuery(*q), key);
    }
  }
  std::string from_query = httpserver::QueryGet(req.Query(), key);
  if (!from_query.empty()) return from_query;
  return {};
}

bool Config::IsPaddingValid(std::string_view padding, int64_t min, int64_t max, std::string_view method) const {
  if (padding.empty()) return false;
  // A max below 1 means the caller sets no range, so the configured one replaces both bounds, min
  // included.
  if (max < 1) {
    if (auto r = GetNormalizedXPaddingBytes()) {
      min = r->Min;
      max = r->Max;
    }
  }
  if (method == "tokenish") {
    int64_t h = static_cast<int64_t>(HuffmanCodedLength(padding));
    // Widened by the generator's tolerance: a range of 100 to 1000 accepts coded lengths from 98
    // to 1002.
    return std::max<int64_t>(min - 2, 0) <= h && h <= max + 2;
  }
  int64_t len = static_cast<int64_t>(padding.size());
  return min <= len && len <= max;
}

}  // namespace engine::transport::xhttp
