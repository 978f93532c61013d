#pragma once
// Encrypted Client Hello for the engine's TLS configurations.
//
// Client side: a Config gives the ECH configuration list for each dial; ClientHandle (standard
// configuration) and ClientHandleUTLS (the engine's own TLS client) put it into the TLS
// configuration before its handshake and raise the versions to TLS 1.3, which ECH needs.
//
//   ech::ConfigPtr ech = ...;                  // null: ECH is not used
//   auto r = co_await ech::ClientHandleUTLS(ech, ctx, *ucfg);
//
// Server side: LoadECHKey loads the keys of an "ECH KEYS" PEM text, inline or from a file in
// the home directory, into a server configuration's get_encrypted_client_hello_keys. A file is
// watched and reloaded while the configuration (the callback it holds) lives.

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/engine/common/errors/errors.h"
#include "core/engine/common/runtime/context.h"
#include "core/engine/component/ca/watcher.h"
#include "core/engine/component/tls/stdtls/conn.h"
#include "core/engine/component/tls/utls/utls.h"

namespace engine::component::ech {

namespace stdtls = tls::stdtls;
namespace utls = tls::utls;

struct Config {
  // (context, server name) -> the ECH configuration list; called again at every dial.
  std::function<awaitable<Result<std::vector<uint8_t>>>(Context, std::string serverName)>
      GetEncryptedClientHelloConfigList;
};
// A null ConfigPtr means ECH is not used.
using ConfigPtr = std::shared_ptr<const Config>;

// A getter error fails with "resolve ECH config error: %w". An empty list fails the same way:
// handing the TLS client nothing would send the real server name in the clear.
awaitable<Result<void>> ClientHandle(ConfigPtr config, Context ctx, stdtls::Config& tlsConfig);
awaitable<Result<void>> ClientHandleUTLS(ConfigPtr config, Context ctx, utls::Config& tlsConfig);

// Records of (2-byte length, private key, 2-byte length, ECHConfig) back to back.
Result<std::vector<stdtls::EncryptedClientHelloKey>> UnmarshalECHKeys(std::span<const uint8_t> raw);
// Exactly one "ECH KEYS" PEM block and nothing after it, holding UnmarshalECHKeys records.
Result<std::vector<stdtls::EncryptedClientHelloKey>> ParseECHKeys(std::string_view pem);

// Empty text: nothing. Otherwise inline PEM, else a path resolved against the home directory
// and checked with the safe-path rule; installs tlsConfig.get_encrypted_client_hello_keys.
Result<void> LoadECHKey(std::string_view text, stdtls::Config& tlsConfig);

// The callback LoadECHKey installs. Copies share one key set; a watched file is reloaded until
// the last copy is gone, and a reload that fails keeps the keys held before.
class KeySource {
 public:
  using State = ca::WatchedValue<std::vector<stdtls::EncryptedClientHelloKey>>;
  explicit KeySource(std::shared_ptr<State> s) : s_(std::move(s)) {}
  Result<std::vector<stdtls::EncryptedClientHelloKey>> operator()(const stdtls::ClientHelloInfo&) const;
  bool Watching() const;
  // Reloads finished so far (kept or replaced); waits up to timeout for one past `seen`.
  uint64_t WaitReload(uint64_t seen, std::chrono::milliseconds timeout) const;
  // Expires once the key set and its watcher are gone.
  std::weak_ptr<const void> Lifetime() const { return s_; }

 private:
  std::shared_ptr<State> s_;
};

// The largest ECH keys file read.
inline constexpr size_t kMaxKeysFileSize = 1 << 20;

}  // namespace engine::component::ech
