/*
 * Computes plausible current browser versions from the clock and turns them into request header
 * values. Each version formula counts days since a fixed date, subtracts a random lag skewed
 * towards small values, and divides by a release interval. Presets evaluates the formulas once and
 * keeps the resulting texts for the process. The TryDefaultHeadersWith overloads read the
 * User-Agent keyword and pass the texts to applyMasqueradedHeaders, which fills the header set.
 */
#include "core/engine/transport/xhttp/browser.h"

#include <chrono>
#include <cmath>
#include <ctime>
#include <mutex>

#include "core/engine/common/utils/fastrand.h"
#include "core/engine/transport/xhttp/config.h"

namespace engine::transport::xhttp {

namespace {

constexpr int64_t kDay = 86400;

// Days since 1970-01-01 of a civil date (proleptic Gregorian).
int64_t DaysFromCivil(int64_t y, unsigned m, unsigned d) {
  // The year is counted from March, so January and February belong to the year before and the leap
  // day falls at the end. For 2026-01-13, y becomes 2025, era 5, yoe 25, doy 318 and doe 9449,
  // which gives 730485 + 9449 - 719468 = 20466.
  y -= m <= 2;
  const int64_t era = (y >= 0 ? y : y - 399) / 400;
  const unsigned yoe = static_cast<unsigned>(y - era * 400);
  const unsigned doy = (153 * (m > 2 ? m - 3 : m + 9) + 2) / 5 + d - 1;
  const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146097 + static_cast<int64_t>(doe) - 719468;
}

int64_t Days(int64_t unix_seconds) { return unix_seconds / kDay; }

// For u in [0, 1) the result runs from 0 to span - 1, and a higher power pulls it towards 0. With
// u = 0.5, power 2 and span 105 it is floor(26.25) = 26.
int64_t Lag(double u, double power, int64_t span) {
  return static_cast<int64_t>(std::floor(std::pow(u, power) * static_cast<double>(span)));
}

// The shift leaves 53 random bits and the divisor is 2^53, so each value fits a double exactly and
// the result never reaches 1.
double Uniform() { return static_cast<double>(common::utils::FastRandUint64() >> 11) / 9007199254740992.0; }

int64_t Now() {
  return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
}

int LocalYear(int64_t unix_seconds) {
  std::time_t t = static_cast<std::time_t>(unix_seconds);
  std::tm tm{};
  localtime_r(&t, &tm);
  return tm.tm_year + 1900;
}

constexpr std::string_view kNoiseChars[] = {" ", "(", ":", "-", ".", "/", ")", ";", "=", "?", "_"};
constexpr std::string_view kNoiseVersions[] = {"8", "99", "24"};
// Each row gives the destination slot of items 0, 1 and 2, not the item to put in each slot.
constexpr int kOrderings[6][3] = {{0, 1, 2}, {0, 2, 1}, {1, 0, 2}, {1, 2, 0}, {2, 0, 1}, {2, 1, 0}};
// One entry for each 15-day step after the yearly anchor; 25 steps cover 375 days, more than a
// full year.
constexpr int kSafariMinor[25] = {0, 0, 0, 1, 1, 1, 2, 2, 2, 2, 3, 3, 3, 4, 4, 4, 5, 5, 5, 5, 5, 6, 6, 6, 6};

std::string Item(std::string_view brand, std::string_view version) {
  return "\"" + std::string(brand) + "\";v=\"" + std::string(version) + "\"";
}

}  // namespace

int64_t ChromeVersionAt(int64_t now, double u) {
  // With u = 0, day 20501 (35 days after the base date) gives 144 and day 20536 gives 145. The lag
  // holds a draw back by up to 104 days, nearly three versions.
  return (Days(now) - DaysFromCivil(2026, 1, 13) - Lag(u, 2, 105) - 35) / 35 + 144;
}

int64_t FirefoxVersionAt(int64_t now, double u) {
  return (Days(now) - DaysFromCivil(2024, 7, 29) - Lag(u, 2, 50) - 25) / 30 + 128;
}

std::string CurlVersionAt(int64_t now, double u) {
  // With u = 0, 573 days after the base date give (573 - 60) / 57 = 9, so "8.9.0".
  return "8." + std::to_string((Days(now) - DaysFromCivil(2023, 3, 20) - Lag(u, 2, 165) - 60) / 57) + ".0";
}

std::string SafariVersionAt(int64_t now, int year, double u) {
  const int64_t k = Lag(u, 3, 75);
  int64_t y = year;
  int64_t anchor = (DaysFromCivil(y, 9, 23) + k) * kDay;
  // Before this year's anchor the release line of the previous autumn still applies. At 2026-01-01
  // UTC with u = 0, the anchor moves back to 2025-09-23, 100 days earlier; step 100 / 15 = 6
  // selects minor 2, so the result is "26.2".
  if (now < anchor) {
    y--;
    anchor = (DaysFromCivil(y, 9, 23) + k) * kDay;
  }
  int64_t i = (now - anchor) / 1296000;
  // The clamps keep the table index valid even if the caller's year does not match now.
  if (i < 0) i = 0;
  if (i > 24) i = 24;
  return std::to_string(y - 1999) + "." + std::to_string(kSafariMinor[i]);
}

int64_t ChromeVersion() { return ChromeVersionAt(Now(), Uniform()); }
int64_t FirefoxVersion() { return FirefoxVersionAt(Now(), Uniform()); }
std::string CurlVersion() { return CurlVersionAt(Now(), Uniform()); }
std::string SafariVersion() {
  // The clock is read once so that the year and the moment belong together.
  int64_t now = Now();
  return SafariVersionAt(now, LocalYear(now), Uniform());
}

std::vector<std::string> getUngreasedChUa(int64_t v, std::string_view browser) {
  // The version alone determines the noise brand, so equal versions give equal items. For 144, the
  // indexes 1 and 2 give "Not(A:Brand" and 144 % 3 = 0 gives its version "8".
  const uint64_t uv = static_cast<uint64_t>(v);
  std::string noise = "Not" + std::string(kNoiseChars[uv % 11]) + "A" + std::string(kNoiseChars[(uv + 1) % 11]) + "Brand";
  std::string brand = browser == "edge" ? "Microsoft Edge" : "Google Chrome";
  std::string ver = std::to_string(v);
  return {Item(noise, kNoiseVersions[uv % 3]), Item("Chromium", ver), Item(brand, ver)};
}

std::string getGreasedChUa(int64_t v, std::string_view browser) {
  auto items = getUngreasedChUa(v, browser);
  const int* order = kOrderings[static_cast<uint64_t>(v) % 6];
  std::string pos[3];
  // For 145, row 1 is {0, 2, 1}: the noise item stays first, Chromium goes last and the browser's
  // own brand lands in the middle.
  for (int i = 0; i < 3; i++) pos[order[i]] = items[i];
  return pos[0] + ", " + pos[1] + ", " + pos[2];
}

BrowserPresets ComputeBrowserPresets(int64_t now, int year, double u_curl, double u_firefox, double u_safari,
                                     double u_chrome) {
  BrowserPresets p;
  p.CurlUA = "curl/" + CurlVersionAt(now, u_curl);
  p.Firefox = FirefoxVersionAt(now, u_firefox);
  const std::string f = std::to_string(p.Firefox);
  p.FirefoxUA = "Mozilla/5.0 (Windows NT 10.0; Win64; x64; rv:" + f + ".0) Gecko/20100101 Firefox/" + f + ".0";
  p.SafariUA = "Mozilla/5.0 (Macintosh; Intel Mac OS X 10_15_7) AppleWebKit/605.1.15 (KHTML, like Gecko) Version/" +
               SafariVersionAt(now, year, u_safari) + " Safari/605.1.15";
  // A single draw feeds both the chrome and the edge texts, so the User-Agent and the brand list
  // name the same version.
  p.Chrome = ChromeVersionAt(now, u_chrome);
  const std::string c = std::to_string(p.Chrome);
  p.ChromeUA = "Mozilla/5.0 (Windows NT 10.0; Win64; x64) AppleWebKit/537.36 (KHTML, like Gecko) Chrome/" + c +
               ".0.0.0 Safari/537.36";
  p.ChromeChUa = getGreasedChUa(p.Chrome, "chrome");
  p.EdgeUA = p.ChromeUA + "Edg/" + c + ".0.0.0";
  p.EdgeChUa = getGreasedChUa(p.Chrome, "edge");
  return p;
}

const BrowserPresets& Presets() {
  static std::once_flag once;
  static BrowserPresets presets;
  // Concurrent first callers wait here until the texts are complete. Later calls return the same
  // object, so the versions do not move while the process runs.
  std::call_once(once, [] {
    int64_t now = Now();
    double a = Uniform(), b = Uniform(), c = Uniform(), d = Uniform();
    presets = ComputeBrowserPresets(now, LocalYear(now), a, b, c, d);
  });
  return presets;
}

void applyMasqueradedHeaders(Header& h, const BrowserPresets& p, std::string_view browser, std::string_view kind) {
  const bool chromium = browser == "chrome" || browser == "edge";
  if (chromium) {
    const bool edge = browser == "edge";
    h.Set("User-Agent", edge ? p.EdgeUA : p.ChromeUA);
    h.SetExact("Sec-CH-UA", edge ? p.EdgeChUa : p.ChromeChUa);
    h.SetExact("Sec-CH-UA-Mobile", "?0");
    // This must agree with the Windows platform named in the User-Agent texts.
    h.SetExact("Sec-CH-UA-Platform", "\"Windows\"");
    h.SetExact("DNT", "1");
    h.Set("Accept-Language", "en-US,en;q=0.9");
  } else if (browser == "firefox") {
    h.Set("User-Agent", p.FirefoxUA);
    h.SetExact("DNT", "1");
    h.Set("Accept-Language", "en-US,en;q=0.5");
  } else if (browser == "safari") {
    h.Set("User-Agent", p.SafariUA);
    h.Set("Accept-Language", "en-US,en;q=0.9");
  } else if (browser == "curl") {
    h.Set("User-Agent", p.CurlUA);
  } else if (browser == kLibraryDefaultKeyword) {
    h.Del("User-Agent");
  }
  if (kind != "fetch") return;
  h.Set("Sec-Fetch-Mode", "cors");
  h.Set("Sec-Fetch-Dest", "empty");
  h.Set("Sec-Fetch-Site", "same-origin");
  if (!h.Has("Priority")) {
    if (browser == "firefox") {
      h.Set("Priority", "u=4");
    } else if (chromium) {
      h.Set("Priority", "u=1, i");
    } else if (browser == "safari") {
      h.Set("Priority", "u=3, i");
    }
  }
  if (!h.Has("Cache-Control")) h.Set("Cache-Control", "no-cache");
  if (!h.Has("Pragma")) h.Set("Pragma", "no-cache");
  if (!h.Has("Accept")) h.Set("Accept", "*/*");
}

void TryDefaultHeadersWith(Header& h, const BrowserPresets& p, std::string_view kind) {
  if (!h.Has("User-Agent")) {
    applyMasqueradedHeaders(h, p, "chrome", kind);
    return;
  }
  // The value gets a string of its own because applyMasqueradedHeaders still compares the keyword
  // after it has replaced the field. The match is exact and case-sensitive, so "Chrome" counts as
  // a custom value.
  const std::string ua = h.Get("User-Agent");
  if (ua == "chrome" || ua == "edge" || ua == "firefox" || ua == "safari" || ua == "curl" || ua == kLibraryDefaultKeyword) {
    applyMasqueradedHeaders(h, p, ua, kind);
  }
}

void TryDefaultHeadersWith(Header& h, std::string_view kind) { TryDefaultHeadersWith(h, Presets(), kind); }

}  // namespace engine::transport::xhttp
