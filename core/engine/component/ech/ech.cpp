#include "core/engine/component/ech/ech.h"

#include <cctype>

#include <cstdio>

#include "core/engine/common/encoding/base64/base64.h"
#include "core/engine/constant/path/path.h"
#include "core/engine/log/log.h"

namespace engine::component::ech {
namespace {

using Key = stdtls::EncryptedClientHelloKey;
using Keys = std::vector<Key>;

// Both TLS configurations name these fields alike.
template <class C>
awaitable<Result<void>> Handle(ConfigPtr config, Context ctx, C& tlsConfig) {
  if (!config) co_return Ok();
  if (!config->GetEncryptedClientHelloConfigList)
    co_return Errorf("resolve ECH config error: %w", NewError("ech: no configuration list getter"));
  auto get = config->GetEncryptedClientHelloConfigList;
  std::string name = tlsConfig.server_name;
  auto list = co_await get(std::move(ctx), std::move(name));
  if (!list) co_return Errorf("resolve ECH config error: %w", list.error());
  if (list->empty()) co_return Errorf("resolve ECH config error: %w", NewError("ech: empty configuration list"));
  tlsConfig.encrypted_client_hello_config_list = std::move(*list);
  if (tlsConfig.min_version != 0 && tlsConfig.min_version < stdtls::VersionTLS13)
    tlsConfig.min_version = stdtls::VersionTLS13;
  if (tlsConfig.max_version != 0 && tlsConfig.max_version < stdtls::VersionTLS13)
    tlsConfig.max_version = stdtls::VersionTLS13;
  co_return Ok();
}

// A line up to its '\n' (not included, trailing blanks, tabs and '\r' cut) and what follows.
std::pair<std::string_view, std::string_view> GetLine(std::string_view data) {
  size_t i = data.find('\n');
  std::string_view line = i == std::string_view::npos ? data : data.substr(0, i);
  std::string_view rest = i == std::string_view::npos ? std::string_view() : data.substr(i + 1);
  while (!line.empty() && (line.back() == ' ' || line.back() == '\t' || line.back() == '\r')) line.remove_suffix(1);
  return {line, rest};
}

// Standard base64 with padding over the lines of a block; line breaks, blanks and tabs are
// ignored, and so are non-zero unused bits at the end, as PEM readers have always done.
std::optional<std::vector<uint8_t>> DecodeBase64(std::string_view in) {
  std::string clean;
  for (char c : in) {
    if (c == ' ' || c == '\t' || c == '\r' || c == '\n') continue;
    // Refused at the first byte outside the alphabet, before the body is copied: a text of
    // many start lines would otherwise copy the rest of the text once per line.
    if (!std::isalnum(static_cast<unsigned char>(c)) && c != '+' && c != '/' && c != '=') return std::nullopt;
    if (clean.empty()) clean.reserve(in.size());
    clean += c;
  }
  auto out = common::encoding::base64::StdEncoding.Lenient().DecodeString(clean);
  if (!out) return std::nullopt;
  return std::move(*out);
}

struct PemBlock {
  std::string type;
  std::vector<uint8_t> bytes;
  std::string_view rest;  // what follows the block's end line
};

// The first PEM block of a text: text before it is skipped,
// a header-less block whose lines do not decode is passed over, and the end line is consumed.
std::optional<PemBlock> DecodePem(std::string_view data) {
  static constexpr std::string_view kStart = "\n-----BEGIN ", kEnd = "\n-----END ", kDashes = "-----";
  std::string_view rest = data;
  // Where the first end line after `rest` starts: `rest` only moves forward, so a later search
  // would find the same one while it lies ahead (which keeps the scan linear).
  const char* next_end = nullptr;
  for (;;) {
    if (rest.starts_with(kStart.substr(1))) {
      rest.remove_prefix(kStart.size() - 1);
    } else if (size_t at = rest.find(kStart); at != std::string_view::npos) {
      rest.remove_prefix(at + kStart.size());
    } else {
      return std::nullopt;
    }
    auto [type_line, after_type] = GetLine(rest);
    rest = after_type;
    if (!type_line.ends_with(kDashes)) continue;
    type_line.remove_suffix(kDashes.size());
    // Headers ("Key: value" lines) are not used by this format; a block with them is refused
    // below by its type anyway, so they are only stepped over.
    bool headers = false;
    for (;;) {
      if (rest.empty()) return std::nullopt;
      auto [line, next] = GetLine(rest);
      if (line.find(':') == std::string_view::npos) break;
      headers = true;
      rest = next;
    }
    size_t end_index, trailer_index;
    if (!headers && rest.starts_with(kEnd.substr(1))) {
      end_index = 0;
      trailer_index = kEnd.size() - 1;
    } else {
      if (next_end == nullptr || next_end < rest.data()) {
        size_t at = rest.find(kEnd);
        if (at == std::string_view::npos) return std::nullopt;  // no later block can end
        next_end = rest.data() + at;
      }
      end_index = static_cast<size_t>(next_end - rest.data());
      trailer_index = end_index + kEnd.size();
    }
    std::string_view trailer = rest.substr(trailer_index);
    size_t trailer_len = type_line.size() + kDashes.size();
    if (trailer.size() < trailer_len) continue;
    std::string_view rest_of_end_line = trailer.substr(trailer_len);
    trailer = trailer.substr(0, trailer_len);
    if (!trailer.starts_with(type_line) || !trailer.ends_with(kDashes)) continue;
    if (!GetLine(rest_of_end_line).first.empty()) continue;
    auto bytes = DecodeBase64(rest.substr(0, end_index));
    if (!bytes) continue;
    PemBlock b{std::string(type_line), std::move(*bytes), {}};
    b.rest = GetLine(rest.substr(end_index + kEnd.size() - 1)).second;
    return b;
  }
}

// The whole file, refused past `limit` bytes.
Result<std::string> ReadFileLimited(const std::string& path, size_t limit) {
  std::FILE* f = std::fopen(path.c_str(), "rb");
  if (!f) return Errorf("open %s: %s", path, SysErrorText(std::error_code(errno, std::generic_category())));
  std::string out;
  char buf[8192];
  for (;;) {
    size_t n = std::fread(buf, 1, sizeof buf, f);
    out.append(buf, n);
    if (out.size() > limit) {
      std::fclose(f);
      return Errorf("read %s: file larger than %d bytes", path, limit);
    }
    if (n < sizeof buf) break;
  }
  bool failed = std::ferror(f);
  int err = errno;
  std::fclose(f);
  if (failed) return Errorf("read %s: %s", path, SysErrorText(std::error_code(err, std::generic_category())));
  return out;
}

Result<Keys> LoadKeysFile(const std::string& path) {
  auto data = ReadFileLimited(path, kMaxKeysFileSize);
  if (!data) return data.error();
  return ParseECHKeys(*data);
}

}  // namespace

awaitable<Result<void>> ClientHandle(ConfigPtr config, Context ctx, stdtls::Config& tlsConfig) {
  return Handle(std::move(config), std::move(ctx), tlsConfig);
}

awaitable<Result<void>> ClientHandleUTLS(ConfigPtr config, Context ctx, utls::Config& tlsConfig) {
  return Handle(std::move(config), std::move(ctx), tlsConfig);
}

Result<Keys> UnmarshalECHKeys(std::span<const uint8_t> raw) {
  if (raw.empty()) return NewError("empty ECH keys");
  auto prefixed = [&raw](std::vector<uint8_t>& out) {
    if (raw.size() < 2) return false;
    size_t n = size_t(raw[0]) << 8 | raw[1];
    if (raw.size() - 2 < n) return false;
    out.assign(raw.begin() + 2, raw.begin() + 2 + static_cast<ptrdiff_t>(n));
    raw = raw.subspan(2 + n);
    return true;
  };
  Keys keys;
  while (!raw.empty()) {
    Key k;
    if (!prefixed(k.PrivateKey)) return NewError("error parsing private key");
    if (!prefixed(k.Config)) return NewError("error parsing config");
    keys.push_back(std::move(k));
  }
  return keys;
}

Result<Keys> ParseECHKeys(std::string_view pem) {
  auto block = DecodePem(pem);
  if (!block || block->type != "ECH KEYS" || !block->rest.empty()) return NewError("invalid ECH keys pem");
  auto keys = UnmarshalECHKeys(block->bytes);
  if (!keys) return Errorf("parse ECH keys: %w", keys.error());
  return keys;
}

Result<Keys> KeySource::operator()(const stdtls::ClientHelloInfo&) const { return s_->Get(); }

bool KeySource::Watching() const { return s_->Watching(); }

uint64_t KeySource::WaitReload(uint64_t seen, std::chrono::milliseconds timeout) const {
  return s_->WaitReload(seen, timeout);
}

Result<void> LoadECHKey(std::string_view text, stdtls::Config& tlsConfig) {
  if (text.empty()) return Ok();
  auto inline_keys = ParseECHKeys(text);
  if (inline_keys) {
    tlsConfig.get_encrypted_client_hello_keys = KeySource(KeySource::State::Fixed(std::move(*inline_keys)));
    return Ok();
  }
  auto& home = constant::Path();
  std::string path = home.Resolve(text);
  Result<Keys> loaded = Error();
  if (!home.IsSafePath(path)) {
    loaded = home.ErrNotSafePath(path);
  } else {
    loaded = LoadKeysFile(path);
  }
  if (!loaded)
    return Errorf("parse ECH keys failed, maybe format error:%s, or path error: %s", inline_keys.error().Message(),
                  loaded.error().Message());
  // Without a watcher the keys simply stay as loaded.
  auto s = KeySource::State::Watch(
      std::move(*loaded), {path}, [path] { return LoadKeysFile(path); },
      [path](const Error& e) { log::Warnln("[TLS] reload ECH keys %s failed, keeping the previous ones: %s", path, e); });
  tlsConfig.get_encrypted_client_hello_keys = KeySource(std::move(s));
  return Ok();
}

}  // namespace engine::component::ech
