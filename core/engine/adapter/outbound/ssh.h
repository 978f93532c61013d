#pragma once
// The ssh outbound: one SSH connection per adapter (libssh2, driven over a Conn on the engine
// loop) and one "direct-tcpip" channel on it per proxied connection.

#include <optional>
#include <vector>

#include "core/engine/adapter/outbound/base.h"
#include "core/engine/common/runtime/sync.h"

namespace engine::adapter::outbound {

struct SshOption {
  BasicOption basic;
  std::string Name;
  std::string Server;
  uint16_t Port = 0;
  std::string UserName;
  std::string Password;
  std::string PrivateKey;  // the key text, or a file path under the home directory
  std::string PrivateKeyPassphrase;
  std::vector<std::string> HostKey;  // authorized-keys lines of the accepted server keys
  std::vector<std::string> HostKeyAlgorithms;
};

// A stalled server would otherwise hold the adapter's connect lock, and with it every dial,
// for as long as the server keeps the TCP connection open.
inline constexpr Duration kSshHandshakeTimeout = std::chrono::seconds(20);

namespace ssh {
class Client;
// What every SSH connection of an adapter is made with.
struct ClientConfig {
  std::string user;
  std::string privateKey;  // key text; empty: no public-key method
  std::string passphrase;
  std::string password;    // empty: no password method
  std::vector<std::vector<uint8_t>> pins;  // wire forms of the accepted host keys; empty: any
  std::string hostKeyAlgorithms;           // comma-joined; empty: the library's defaults
  std::string clientVersion;
  Duration handshakeTimeout = kSshHandshakeTimeout;
};
// The wire form of a public key in authorized-keys line form.
Result<std::vector<uint8_t>> ParseAuthorizedKey(std::string_view line);
// "SSH-2.0-OpenSSH_" and one of 7.0-7.9 or 8.0-8.8, each major version with probability 1/2.
std::string RandomClientVersion();
}  // namespace ssh

class Ssh final : public BaseAdapter {
 public:
  Ssh(Base base, SshOption option, ssh::ClientConfig config);
  ~Ssh() override;
  awaitable<Result<constant::ConnPtr>> DialContext(Context ctx, MetadataPtr metadata) override;
  Result<void> Close() override;
  constant::ProxyInfo ProxyInfo() const override;
  const ssh::ClientConfig& Config() const { return config_; }
  // Whether a shared SSH connection is held now.
  bool Connected() const { return client_ != nullptr; }
  // Tests shorten the handshake time-out.
  void SetHandshakeTimeout(Duration d) { config_.handshakeTimeout = d; }

 private:
  awaitable<Result<std::shared_ptr<ssh::Client>>> connect(Context ctx);
  static awaitable<void> Watch(std::weak_ptr<Ssh> self, std::shared_ptr<ssh::Client> client);

  SshOption option_;
  ssh::ClientConfig config_;
  std::shared_ptr<ssh::Client> client_;
  AsyncMutex cMutex_;
  bool warned_ = false;
};

// Fails on a private key that cannot be read or parsed (wrong passphrase included), a key
// path outside the home directory and the safe paths, and a host key that does not parse.
Result<std::shared_ptr<Ssh>> NewSsh(SshOption option);

}  // namespace engine::adapter::outbound
