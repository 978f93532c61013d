#pragma once
// Address-validation tokens (RFC 9000 8.1.3): what servers gave in NEW_TOKEN frames, kept for
// later connections to the same server, so that their first Initial carries one and the server
// need not send a Retry. Servers in least-recently-used order up to a limit, and per server the
// newest tokens up to another; each token is handed out once. Shared by connections on any
// thread.

#include <cstdint>
#include <list>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace engine::component::quic {

class TokenStore {
 public:
  TokenStore(size_t max_servers, size_t max_tokens_per_server);
  TokenStore(const TokenStore&) = delete;
  TokenStore& operator=(const TokenStore&) = delete;

  // Keeps a token for the server; the server becomes the most recently used. Beyond the
  // limits the server used longest ago, or the server's oldest token, goes.
  void Put(const std::string& server, std::vector<uint8_t> token);
  // The server's newest token, taken out of the store; none when it has none.
  std::optional<std::vector<uint8_t>> Pop(const std::string& server);

  size_t MaxServers() const { return max_servers_; }
  size_t MaxTokensPerServer() const { return max_tokens_; }
  // The servers held, most recently used first, and how many tokens one has (for tests).
  std::vector<std::string> Servers() const;
  size_t Count(const std::string& server) const;

 private:
  struct Entry {
    std::string server;
    std::list<std::vector<uint8_t>> tokens;  // newest first
  };
  const size_t max_servers_, max_tokens_;
  mutable std::mutex mu_;
  std::list<Entry> servers_;  // most recently used first
};

// A fresh store with those limits.
std::shared_ptr<TokenStore> NewLRUTokenStore(size_t max_servers, size_t max_tokens_per_server);

}  // namespace engine::component::quic
