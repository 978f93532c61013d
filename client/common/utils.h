// Small shared helpers of the client: identifiers, header and label parsing, the local
// address, text checks and the client's user agent.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <qcoro/qcorotask.h>

#include "client/common/record.h"

namespace zup::common {

// A locale as language, optional script and optional country code.
class LocaleTag {
#define ZUP_FIELDS(F)                          \
  F(std::string, languageCode)                 \
  F(std::optional<std::string>, scriptCode)    \
  F(std::optional<std::string>, countryCode)
  ZUP_VALUE_RECORD(LocaleTag, ZUP_FIELDS)
#undef ZUP_FIELDS
};

// One network interface of the machine with the texts of its addresses.
struct NetworkInterfaceInfo {
  std::string name;
  // Address texts; IPv4 ones in dotted form.
  std::vector<std::string> addresses;
};

// Wi-Fi-like: the lower-cased name contains "wlan" or "wi-fi", or is "en0" or "eth0".
bool isWifi(const NetworkInterfaceInfo& info);
// At least one address is IPv4.
bool includesIPv4(const NetworkInterfaceInfo& info);
bool isIPv4Text(std::string_view address);

// The key combination bound to closing the window.
struct KeyActivator {
  char key;
  bool control;
  friend bool operator==(const KeyActivator&, const KeyActivator&) = default;
};

// The process-wide helper object; it keeps no state.
class Utils {
 public:
  // Microseconds since the Unix epoch in decimal followed by 8 random letters a to z.
  std::string id() const;
  // A random version-4 UUID in its 36-character lower-case text form.
  std::string uuidV4() const;
  // "zh" -> zh; "zh_CN" -> zh, CN; "zh_Hans_CN" -> zh, Hans, CN; otherwise none.
  std::optional<LocaleTag> getLocaleForString(const std::optional<std::string>& text) const;
  // The file name of a "content-disposition" header value: "filename*" (after its "''",
  // percent-decoded), else "filename", else none.
  std::optional<std::string> getFileNameForDisposition(const std::optional<std::string>& header) const;
  // The label of a copy: a trailing "(n)" counts up, otherwise "(1)" is appended.
  std::string getOverwriteLabel(std::string_view label) const;
  // The machine's local address for the dashboard; "" when no interface has one.
  QCoro::Task<std::string> getLocalIpAddress() const;
  // The choice behind getLocalIpAddress: Wi-Fi-like interfaces first, then those with an
  // IPv4 address; of the first interface with addresses, its first IPv4 address (or its
  // first address).
  static std::string chooseLocalIpAddress(std::vector<NetworkInterfaceInfo> interfaces);
  KeyActivator controlSingleActivator() const { return {'W', true}; }
};

Utils& utils();

// Text helpers.
std::string toMd5(std::string_view text);
// Begins with "http://", "https://" or "ftp://" (case-sensitive).
bool isUrl(std::string_view text);
bool isSvg(std::string_view text);
// The bytes of a data URL: what follows the first "base64," up to the end of the line,
// Base64-decoded; none when absent, empty or not valid Base64.
std::optional<std::string> getBase64(std::string_view text);
// The parts between runs of commas, blanks and semicolons; empty parts dropped.
std::vector<std::string> splitByMultipleSeparators(std::string_view text);
// Decodes %XX escapes as UTF-8 bytes; none for a malformed escape or invalid UTF-8.
std::optional<std::string> percentDecode(std::string_view text);

// The application's package information.
struct PackageInfo {
  std::string appName{};
  std::string packageName{};
  std::string version{};
  std::string buildNumber{};
};

// "Zup/v" + version + "+" + build number + " Platform/windows".
std::string uaWithBuild(const PackageInfo& info, std::string_view buildNumber);

}  // namespace zup::common
