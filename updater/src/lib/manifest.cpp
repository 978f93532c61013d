/*
 * Turns manifest text into an InstallManifest, and holds checks on names and build numbers and the
 * escaping of text for messages. The whole text is parsed first, so a syntax error anywhere is
 * reported before a wrong field. A Decoder then fills the fields, from an object by name or from
 * an array by position, and both ways pass through Set, which picks the type check for the field.
 * The Decoder also holds the text, to turn byte offsets into lines and columns.
 */
#include "updater/src/lib/common.h"
#include "updater/src/lib/manifest.h"

#include <array>
#include <limits>

#include "updater/src/lib/json.h"

namespace zup::updater {
namespace {

using Kind = JsonValue::Kind;

// The fields in their fixed order, which is also the array form's order.
enum Field : int {
  // These values index kFieldNames, the seen flags and the items of the array form, so a new field
  // needs its name at the same place in kFieldNames.
  kSchema,
  kPackageZip,
  kPackageSha256,
  kSignature,
  kInstallDir,
  kExeName,
  kWaitProcesses,
  kToBuild,
  kFromBuild,
  kUpdatesDir,
  // Stays last, so that it equals the number of fields. The message in FromArray spells that
  // number out.
  kFieldCount,
};
constexpr std::array<std::string_view, kFieldCount> kFieldNames = {
    "schema", "package_zip", "package_sha256", "signature", "install_dir",
    "exe_name", "wait_processes", "to_build", "from_build", "updates_dir",
};

std::string Unexpected(const JsonValue& v) {
  switch (v.kind) {
    case Kind::kNull:
      return "null";
    case Kind::kBool:
      return v.boolean ? "boolean `true`" : "boolean `false`";
    case Kind::kNumber: {
      JsonNumber n = ClassifyNumber(v.text);
      // A whole number beyond 64 bits has neither a value nor a minus, so 18446744073709551616 is
      // shown as floating point.
      bool integer = n.whole && (n.value || n.negative);
      return (integer ? "integer `" : "floating point `") + v.text + "`";
    }
    case Kind::kString:
      return "string " + QuotedForm(v.text);
    case Kind::kArray:
      return "sequence";
    case Kind::kObject:
      return "map";
  }
  return "value";
}

class Decoder {
 public:
  explicit Decoder(std::string_view text) : text_(text) {}

  engine::Error At(std::string message, size_t consumed) const {
    return engine::NewError(message + " at " + JsonPosition(text_, consumed));
  }

  engine::Error InvalidType(const JsonValue& v, std::string_view expected) const {
    return At("invalid type: " + Unexpected(v) + ", expected " + std::string(expected), v.end);
  }

  engine::Result<uint64_t> Unsigned(const JsonValue& v, uint64_t max, std::string_view expected) const {
    if (v.kind != Kind::kNumber) return InvalidType(v, expected);
    JsonNumber n = ClassifyNumber(v.text);
    // A whole number beyond 64 bits reads as a floating-point number, as it would in any
    // reader that has no bigger integers.
    if (!n.whole || (!n.negative && !n.value)) return InvalidType(v, expected);
    // After the check above, a number that is not negative has a value, so *n.value can be read. A
    // schema of 4294967296 is an integer but one over the 32-bit limit, so it is an invalid value
    // and not an invalid type.
    if (n.negative || *n.value > max)
      return At("invalid value: integer `" + v.text + "`, expected " + std::string(expected), v.end);
    return *n.value;
  }

  engine::Result<std::string> Text(const JsonValue& v, std::string_view expected) const {
    if (v.kind != Kind::kString) return InvalidType(v, expected);
    return v.text;
  }

  engine::Result<void> Set(InstallManifest& m, int field, const JsonValue& v) const {
    auto text = [&](std::string& out, std::string_view expected) -> engine::Result<void> {
      auto r = Text(v, expected);
      if (!r) return r.error();
      out = std::move(*r);
      return {};
    };
    switch (field) {
      case kSchema: {
        auto r = Unsigned(v, std::numeric_limits<uint32_t>::max(), "u32");
        if (!r) return r.error();
        m.schema = static_cast<uint32_t>(*r);
        return {};
      }
      case kPackageZip:
        return text(m.package_zip, "path string");
      case kPackageSha256:
        return text(m.package_sha256, "a string");
      case kSignature:
        return text(m.signature, "a string");
      case kInstallDir:
        return text(m.install_dir, "path string");
      case kExeName:
        return text(m.exe_name, "a string");
      case kWaitProcesses: {
        if (v.kind != Kind::kArray) return InvalidType(v, "a sequence");
        // Gathered apart, so a wrong item leaves the manifest's list as it was.
        std::vector<std::string> names;
        for (const auto& item : v.items) {
          auto r = Text(item, "a string");
          if (!r) return r.error();
          names.push_back(std::move(*r));
        }
        m.wait_processes = std::move(names);
        return {};
      }
      case kToBuild:
      case kFromBuild: {
        auto r = Unsigned(v, std::numeric_limits<uint64_t>::max(), "u64");
        if (!r) return r.error();
        (field == kToBuild ? m.to_build : m.from_build) = *r;
        return {};
      }
      case kUpdatesDir:
        return text(m.updates_dir, "path string");
    }
    return {};
  }

  engine::Result<InstallManifest> FromObject(const JsonValue& obj) const {
    InstallManifest m;
    std::array<bool, kFieldCount> seen{};
    for (const auto& member : obj.members) {
      int field = -1;
      for (int i = 0; i < kFieldCount; i++)
        if (member.key == kFieldNames[i]) field = i;
      // Unknown members are passed over, even repeated ones, so a manifest with additional fields
      // still loads.
      if (field < 0) continue;
      // Reported at the second key, before its value is checked.
      if (seen[field]) return At("duplicate field `" + member.key + "`", member.key_end);
      seen[field] = true;
      if (auto r = Set(m, field, member.value); !r) return r.error();
    }
    for (int i = 0; i < kFieldCount; i++) {
      // Only from_build may be absent, and it then keeps its initial value; a null there is still
      // refused as a wrong type. Of several missing fields, the first in enum order is named.
      if (!seen[i] && i != kFromBuild)
        return At("missing field `" + std::string(kFieldNames[i]) + "`", obj.end);
    }
    return m;
  }

  engine::Result<InstallManifest> FromArray(const JsonValue& arr) const {
    InstallManifest m;
    // Position alone tells the fields apart here, so from_build cannot be left out of this form.
    if (arr.items.size() < kFieldCount) {
      return At("invalid length " + std::to_string(arr.items.size()) +
                    ", expected struct InstallManifest with 10 elements",
                arr.end);
    }
    for (int i = 0; i < kFieldCount; i++)
      if (auto r = Set(m, i, arr.items[i]); !r) return r.error();
    // The known items are decoded first, so a wrong type among them is reported ahead of the
    // surplus item. The + 1 counts that item's first byte as consumed.
    if (arr.items.size() > kFieldCount) return At("trailing characters", arr.items[kFieldCount].begin + 1);
    return m;
  }

 private:
  std::string_view text_;
};

}  // namespace

engine::Result<InstallManifest> ParseInstallManifest(std::string_view text) {
  auto doc = ParseJson(text);
  if (!doc) return doc.error();
  Decoder d(text);
  if (doc->kind == Kind::kObject) return d.FromObject(*doc);
  if (doc->kind == Kind::kArray) return d.FromArray(*doc);
  return d.InvalidType(*doc, "struct InstallManifest");
}

bool is_safe_exe_name(std::string_view name) {
  if (name.empty() || name == ".") return false;
  if (name.find_first_of("/\\") != std::string_view::npos) return false;
  // Two dots in a row are refused anywhere, so "client..exe" fails as well.
  if (name.find("..") != std::string_view::npos) return false;
  // A drive prefix ("C:client.exe") would make the name relative to another drive's folder.
  if (name.size() >= 2 && name[1] == ':' &&
      ((name[0] >= 'A' && name[0] <= 'Z') || (name[0] >= 'a' && name[0] <= 'z')))
    return false;
  // A NUL would end the name early in calls that take a C string.
  return name.find('\0') == std::string_view::npos;
}

std::string strip_app_suffix(std::string_view name) {
  // Removes one suffix at most and minds case: "x.app.app" gives "x.app".
  if (name.ends_with(".app")) name.remove_suffix(4);
  return std::string(name);
}

std::optional<uint64_t> ParseBuildNumber(std::string_view text) {
  while (!text.empty() && IsAsciiSpace(text.front())) text.remove_prefix(1);
  while (!text.empty() && IsAsciiSpace(text.back())) text.remove_suffix(1);
  // One plus sign is accepted, as in "+7". A second one, a space after it, or a minus fails the
  // digit test below.
  if (text.starts_with('+')) text.remove_prefix(1);
  if (text.empty()) return std::nullopt;
  uint64_t v = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    uint64_t d = static_cast<uint64_t>(c - '0');
    // Tested before the multiplication, so a number over 64 bits gives none and does not wrap to a
    // small one.
    if (v > (std::numeric_limits<uint64_t>::max() - d) / 10) return std::nullopt;
    v = v * 10 + d;
  }
  return v;
}

std::string EscapeControls(std::string_view text) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(text.size());
  for (char ch : text) {
    unsigned char c = static_cast<unsigned char>(ch);
    switch (c) {
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      case '\0': out += "\\0"; break;
      default:
        if (c < 0x20 || c == 0x7f) {
          out += "\\u{";
          if (c >= 0x10) out += kHex[c >> 4];
          out += kHex[c & 0xF];
          out += '}';
        } else {
          out += ch;
        }
    }
  }
  return out;
}

std::string QuotedForm(std::string_view text) {
  std::string out = "\"";
  size_t start = 0;
  // Runs one step past the end so that the last piece is written too. The pieces between quotes
  // and backslashes are escaped separately, or the backslashes that EscapeControls adds would be
  // doubled. For a"b it writes a, then \", then b.
  for (size_t i = 0; i <= text.size(); i++) {
    if (i < text.size() && text[i] != '\\' && text[i] != '"') continue;
    out += EscapeControls(text.substr(start, i - start));
    if (i < text.size()) {
      out += '\\';
      out += text[i];
    }
    start = i + 1;
  }
  out += '"';
  return out;
}

}  // namespace zup::updater
