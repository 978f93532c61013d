/*
 * Builds identifiers, parses header, locale and label texts, picks the machine's local address and
 * decodes Base64 and percent escapes. The parsers report bad input as an empty optional instead of
 * throwing, so callers can fall back. The disposition lookup shows this: it splits the header into
 * parameters, tries to decode the extended file name, and turns to the plain one if that fails.
 * The local address is found in two steps, first gathering the usable interfaces from Qt and then
 * ranking them in a static function that tests can call with made-up lists.
 */
#include "client/common/utils.h"

#include <algorithm>
#include <cctype>
#include <map>
#include <random>

#include <QByteArray>
#include <QCryptographicHash>
#include <QHostAddress>
#include <QNetworkInterface>
#include <QString>

#include "client/common/clock.h"

namespace zup::common {
namespace {

// The engine is per thread and seeded once on that thread's first use, so callers need no lock.
std::mt19937_64& Random() {
  thread_local std::mt19937_64 engine{std::random_device{}()};
  return engine;
}

std::string Lower(std::string_view s) {
  std::string out(s);
  // The cast to unsigned char is needed because std::tolower is undefined for negative values,
  // which bytes above 0x7F have where char is signed.
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

bool IsBlank(char c) { return c == ' ' || c == '\t'; }

// Parameters of a header value "main; name=value; name2="quoted"", names lower-cased.
// Gives none for a value that cannot be parsed (an unterminated quote, stray text).
std::optional<std::map<std::string, std::optional<std::string>>> ParseHeaderParameters(std::string_view s) {
  std::map<std::string, std::optional<std::string>> params;
  std::size_t i = 0;
  auto skip_blanks = [&] {
    while (i < s.size() && IsBlank(s[i])) ++i;
  };
  // Reads up to a blank or semicolon and may return an empty string; it leaves i on the character
  // that stopped it.
  auto plain_value = [&] {
    std::size_t start = i;
    while (i < s.size() && !IsBlank(s[i]) && s[i] != ';') ++i;
    return std::string(s.substr(start, i - start));
  };
  skip_blanks();
  plain_value();  // the main value
  skip_blanks();
  if (i >= s.size()) return params;
  if (s[i] != ';') return std::nullopt;
  ++i;
  while (i < s.size()) {
    skip_blanks();
    if (i >= s.size()) break;
    // A name ends at a blank, '=' or ';'. Both "name=value" and "name = value" are accepted, as
    // blanks are skipped on either side of the sign.
    std::size_t start = i;
    while (i < s.size() && !IsBlank(s[i]) && s[i] != '=' && s[i] != ';') ++i;
    std::string name = Lower(s.substr(start, i - start));
    skip_blanks();
    if (i >= s.size()) {
      params[name] = std::nullopt;
      break;
    }
    if (s[i] == '=') {
      ++i;
      skip_blanks();
      std::string value;
      if (i < s.size() && s[i] == '"') {
        ++i;
        bool closed = false;
        while (i < s.size()) {
          char c = s[i];
          // A backslash makes the next character literal, so \" adds a quote to the value instead
          // of ending it. A backslash as the last character has nothing to escape and fails the
          // parse.
          if (c == '\\') {
            if (i + 1 == s.size()) return std::nullopt;
            ++i;
          } else if (c == '"') {
            ++i;
            closed = true;
            break;
          }
          value += s[i];
          ++i;
        }
        if (!closed) return std::nullopt;
      } else {
        value = plain_value();
      }
      // A repeated name overwrites the earlier value, so the last one wins.
      params[name] = value;
      skip_blanks();
    } else if (!name.empty()) {
      // A name without '=' is stored with no value. An empty name, as between the semicolons of
      // "a;;b=c", is skipped.
      params[name] = std::nullopt;
    }
    if (i >= s.size()) break;
    // After a parameter just a semicolon may follow; "a=b c" stops at the c and gives none.
    if (s[i] != ';') return std::nullopt;
    ++i;
  }
  return params;
}

int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// The lead byte gives the number of continuation bytes and the top bits of the code point; each
// continuation byte then adds six bits.
bool ValidUtf8(std::string_view s) {
  std::size_t i = 0;
  while (i < s.size()) {
    auto c = static_cast<unsigned char>(s[i]);
    int extra;
    std::uint32_t cp;
    if (c < 0x80) {
      extra = 0;
      cp = c;
    } else if ((c >> 5) == 0x6) {
      extra = 1;
      cp = c & 0x1f;
    } else if ((c >> 4) == 0xe) {
      extra = 2;
      cp = c & 0x0f;
    } else if ((c >> 3) == 0x1e) {
      extra = 3;
      cp = c & 0x07;
    } else {
      // Reached by a continuation byte without a lead byte, 0x80 to 0xBF, and by 0xF8 and above.
      return false;
    }
    // Rejects a sequence cut off by the end of the text before the loop below reads its bytes.
    if (i + extra >= s.size() && extra > 0) return false;
    for (int k = 1; k <= extra; ++k) {
      auto cc = static_cast<unsigned char>(s[i + k]);
      if ((cc >> 6) != 0x2) return false;
      // For E4 B8 AD, cp goes from 0x4 to 0x138 and then to 0x4E2D.
      cp = (cp << 6) | (cc & 0x3f);
    }
    // Overlong forms, surrogates and values past U+10FFFF are not UTF-8.
    if ((extra == 1 && cp < 0x80) || (extra == 2 && cp < 0x800) || (extra == 3 && cp < 0x10000) ||
        (cp >= 0xd800 && cp <= 0xdfff) || cp > 0x10ffff) {
      return false;
    }
    i += extra + 1;
  }
  return true;
}

// Adds one to a decimal digit string of any length.
std::string Increment(std::string digits) {
  // Leading zeros are dropped first, so "007" counts up to "8"; a string of zeros is kept as a
  // single "0" and becomes "1".
  std::size_t nz = digits.find_first_not_of('0');
  digits = nz == std::string::npos ? "0" : digits.substr(nz);
  for (std::size_t k = digits.size(); k-- > 0;) {
    if (digits[k] != '9') {
      ++digits[k];
      return digits;
    }
    digits[k] = '0';
  }
  // Reached when each digit was a 9 and has turned into 0: "99" is "00" here and returns "100".
  return "1" + digits;
}

}  // namespace

bool isIPv4Text(std::string_view address) {
  // Qt does the parsing; text that is not an address has no IPv4 protocol and gives false.
  QHostAddress a(QString::fromUtf8(address.data(), static_cast<qsizetype>(address.size())));
  return a.protocol() == QAbstractSocket::IPv4Protocol;
}

bool isWifi(const NetworkInterfaceInfo& info) {
  std::string name = Lower(info.name);
  return name.find("wlan") != std::string::npos || name.find("wi-fi") != std::string::npos || name == "en0" ||
         name == "eth0";
}

bool includesIPv4(const NetworkInterfaceInfo& info) {
  return std::any_of(info.addresses.begin(), info.addresses.end(), [](const auto& a) { return isIPv4Text(a); });
}

std::string Utils::id() const {
  std::string out = std::to_string(processClock().now().microsecondsSinceEpoch());
  std::uniform_int_distribution<int> letter(0, 25);
  for (int i = 0; i < 8; ++i) out += static_cast<char>('a' + letter(Random()));
  return out;
}

std::string Utils::uuidV4() const {
  unsigned char bytes[16];
  std::uniform_int_distribution<int> byte(0, 255);
  for (auto& b : bytes) b = static_cast<unsigned char>(byte(Random()));
  // Bits 4 to 7 of byte 6 hold the version: 0xAB becomes 0x4B.
  bytes[6] = static_cast<unsigned char>((bytes[6] & 0x0f) | 0x40);
  // The top two bits of byte 8 become 10, so its first hex digit is 8, 9, a or b: 0xFF becomes
  // 0xBF.
  bytes[8] = static_cast<unsigned char>((bytes[8] & 0x3f) | 0x80);
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(36);
  for (int i = 0; i < 16; ++i) {
    // Dashes before bytes 4, 6, 8 and 10 give the 8-4-4-4-12 grouping.
    if (i == 4 || i == 6 || i == 8 || i == 10) out += '-';
    out += kHex[bytes[i] >> 4];
    out += kHex[bytes[i] & 0xf];
  }
  return out;
}

std::optional<LocaleTag> Utils::getLocaleForString(const std::optional<std::string>& text) const {
  if (!text) return std::nullopt;
  std::vector<std::string> parts;
  std::size_t start = 0;
  // Splits at each underscore and keeps empty parts, so an empty text is one part and gives a tag
  // with an empty language code.
  while (true) {
    std::size_t pos = text->find('_', start);
    parts.push_back(text->substr(start, pos == std::string::npos ? std::string::npos : pos - start));
    if (pos == std::string::npos) break;
    start = pos + 1;
  }
  switch (parts.size()) {
    case 1:
      return LocaleTag({.languageCode = parts[0]});
    case 2:
      return LocaleTag({.languageCode = parts[0], .countryCode = parts[1]});
    case 3:
      return LocaleTag({.languageCode = parts[0], .scriptCode = parts[1], .countryCode = parts[2]});
    default:
      return std::nullopt;
  }
}

std::optional<std::string> Utils::getFileNameForDisposition(const std::optional<std::string>& header) const {
  if (!header) return std::nullopt;
  auto params = ParseHeaderParameters(*header);
  if (!params) return std::nullopt;
  auto extended = params->find("filename*");
  if (extended != params->end() && extended->second && !extended->second->empty()) {
    const std::string& v = *extended->second;
    std::size_t sep = v.find("''");
    if (sep != std::string::npos) {
      // A second pair of quotes ends the name: "UTF-8''a''b" gives "a".
      std::size_t next = v.find("''", sep + 2);
      std::string second = v.substr(sep + 2, next == std::string::npos ? std::string::npos : next - sep - 2);
      // A malformed escape falls through to the plain name rather than failing the download.
      if (auto decoded = percentDecode(second)) return decoded;
    }
  }
  auto plain = params->find("filename");
  if (plain != params->end() && plain->second && !plain->second->empty()) return *plain->second;
  return std::nullopt;
}

std::string Utils::getOverwriteLabel(std::string_view label) const {
  std::string out(label);
  if (!out.empty() && out.back() == ')') {
    std::size_t end = out.size() - 1;
    // Walks back over the digits before the closing bracket. For "A(9)" end is 3 and start stops
    // at 2, with '(' at 1, so "A" is joined with "(10)". "A()" has no digits and gets "(1)"
    // appended.
    std::size_t start = end;
    while (start > 0 && std::isdigit(static_cast<unsigned char>(out[start - 1]))) --start;
    if (start < end && start > 0 && out[start - 1] == '(') {
      return out.substr(0, start - 1) + "(" + Increment(out.substr(start, end - start)) + ")";
    }
  }
  return out + "(1)";
}

std::string Utils::chooseLocalIpAddress(std::vector<NetworkInterfaceInfo> interfaces) {
  // Pairs compare left to right, so a Wi-Fi-like interface without IPv4, key (0, 1), still comes
  // before a wired one with IPv4, key (1, 0). The stable sort keeps the given order among equal
  // keys.
  std::stable_sort(interfaces.begin(), interfaces.end(), [](const auto& a, const auto& b) {
    auto key = [](const NetworkInterfaceInfo& i) { return std::pair(isWifi(i) ? 0 : 1, includesIPv4(i) ? 0 : 1); };
    return key(a) < key(b);
  });
  for (auto& info : interfaces) {
    // An interface without addresses can still rank first by its name, so it has to be passed over
    // here.
    if (info.addresses.empty()) continue;
    std::stable_sort(info.addresses.begin(), info.addresses.end(),
                     [](const auto& a, const auto& b) { return isIPv4Text(a) && !isIPv4Text(b); });
    return info.addresses.front();
  }
  return "";
}

QCoro::Task<std::string> Utils::getLocalIpAddress() const {
  std::vector<NetworkInterfaceInfo> list;
  for (const QNetworkInterface& iface : QNetworkInterface::allInterfaces()) {
    if (iface.flags().testFlag(QNetworkInterface::IsLoopBack)) continue;
    NetworkInterfaceInfo info{iface.humanReadableName().toStdString(), {}};
    for (const QNetworkAddressEntry& entry : iface.addressEntries()) {
      QHostAddress ip = entry.ip();
      // Link-local addresses, 169.254.x.x and fe80::, hold on one network segment alone and are
      // left out with the loopback ones.
      if (ip.isLoopback() || ip.isLinkLocal()) continue;
      info.addresses.push_back(ip.toString().toStdString());
    }
    if (!info.addresses.empty()) list.push_back(std::move(info));
  }
  co_return chooseLocalIpAddress(std::move(list));
}

Utils& utils() {
  static Utils instance;
  return instance;
}

std::string toMd5(std::string_view text) {
  QByteArray digest = QCryptographicHash::hash(QByteArrayView(text.data(), static_cast<qsizetype>(text.size())),
                                               QCryptographicHash::Md5);
  return digest.toHex().toStdString();
}

bool isUrl(std::string_view text) {
  return text.starts_with("http://") || text.starts_with("https://") || text.starts_with("ftp://");
}

bool isSvg(std::string_view text) { return text.ends_with(".svg"); }

std::optional<std::string> getBase64(std::string_view text) {
  constexpr std::string_view kMarker = "base64,";
  std::size_t pos = text.find(kMarker);
  if (pos == std::string_view::npos) return std::nullopt;
  std::string_view rest = text.substr(pos + kMarker.size());
  // Without a line break find_first_of gives npos, and substr then keeps the whole rest.
  rest = rest.substr(0, rest.find_first_of("\r\n"));
  if (rest.empty()) return std::nullopt;
  QByteArray input(rest.data(), static_cast<qsizetype>(rest.size()));
  // The alphabets differ in two characters, "+/" against "-_". The abort flag makes the first
  // attempt fail on the other pair instead of skipping it, which lets the second attempt run. Text
  // that mixes both pairs gives none.
  for (auto alphabet : {QByteArray::Base64Encoding, QByteArray::Base64UrlEncoding}) {
    auto result = QByteArray::fromBase64Encoding(input, alphabet | QByteArray::AbortOnBase64DecodingErrors);
    if (result) return result.decoded.toStdString();
  }
  return std::nullopt;
}

std::vector<std::string> splitByMultipleSeparators(std::string_view text) {
  std::vector<std::string> out;
  std::size_t i = 0;
  while (i < text.size()) {
    while (i < text.size() && (text[i] == ',' || text[i] == ' ' || text[i] == ';')) ++i;
    std::size_t start = i;
    while (i < text.size() && text[i] != ',' && text[i] != ' ' && text[i] != ';') ++i;
    // Separators at the end of the text leave i equal to start, and no empty part is added.
    if (i > start) out.emplace_back(text.substr(start, i - start));
  }
  return out;
}

std::optional<std::string> percentDecode(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] != '%') {
      out += text[i];
      continue;
    }
    // Both hex digits must exist: in "a%4" the escape is at 1 and the size is 3, so it is
    // rejected.
    if (i + 2 >= text.size()) return std::nullopt;
    int hi = HexValue(text[i + 1]);
    int lo = HexValue(text[i + 2]);
    if (hi < 0 || lo < 0) return std::nullopt;
    out += static_cast<char>(hi * 16 + lo);
    i += 2;
  }
  // Checked on the whole result, since one character may be spread over several escapes.
  if (!ValidUtf8(out)) return std::nullopt;
  return out;
}

// The build number comes from the argument; info.buildNumber is not read.
std::string uaWithBuild(const PackageInfo& info, std::string_view buildNumber) {
  std::string out = "Zup/v";
  out += info.version;
  out += '+';
  out += buildNumber;
  out += " Platform/windows";
  return out;
}

}  // namespace zup::common
