#pragma once
// Browser presets for request headers: User-Agent texts whose versions follow the browsers'
// release pace (computed once per process), Chromium's client-hint brand list with its noise
// brand, and the fields a browser sends with a script-issued request.
//
// The keyword is the whole User-Agent value of the configured headers: "chrome" (also what a
// set without User-Agent gets), "edge", "firefox", "safari", "curl", and "library", which
// removes the field so the HTTP client sends its own identification (the engine's HTTP
// clients then send none). Any other value is sent as it is and switches masquerading off.

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace engine::transport::xhttp {

class Header;

inline constexpr std::string_view kLibraryDefaultKeyword = "library";

// The version formulas at a moment (seconds since 1970 UTC) and a draw u from [0, 1). year is
// the moment's year in the local calendar.
int64_t ChromeVersionAt(int64_t unix_seconds, double u);
int64_t FirefoxVersionAt(int64_t unix_seconds, double u);
std::string CurlVersionAt(int64_t unix_seconds, double u);
std::string SafariVersionAt(int64_t unix_seconds, int year, double u);

// The same now, each with a draw of its own from the fast random source.
int64_t ChromeVersion();
int64_t FirefoxVersion();
std::string SafariVersion();
std::string CurlVersion();

// The brand items (structured-field strings with a "v" parameter) in their base order, and the
// "Sec-CH-UA" value in the order the version picks.
std::vector<std::string> getUngreasedChUa(int64_t version, std::string_view browser);
std::string getGreasedChUa(int64_t version, std::string_view browser);

// The texts of one process, computed once on first use.
struct BrowserPresets {
  std::string CurlUA;
  int64_t Firefox = 0;
  std::string FirefoxUA;
  std::string SafariUA;
  int64_t Chrome = 0;
  std::string ChromeUA;
  std::string ChromeChUa;
  std::string EdgeUA;
  std::string EdgeChUa;
};
BrowserPresets ComputeBrowserPresets(int64_t unix_seconds, int year, double u_curl, double u_firefox, double u_safari,
                                     double u_chrome);
const BrowserPresets& Presets();

void applyMasqueradedHeaders(Header& h, const BrowserPresets& p, std::string_view browser, std::string_view kind);
void TryDefaultHeadersWith(Header& h, std::string_view kind);
void TryDefaultHeadersWith(Header& h, const BrowserPresets& p, std::string_view kind);

}  // namespace engine::transport::xhttp
