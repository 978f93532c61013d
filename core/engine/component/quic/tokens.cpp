/*
 * Keeps address-validation tokens in a two-level cache: a list of servers by recent use, each with
 * its own tokens, newest first. Put and Pop move the server they touch to the front, and one mutex
 * guards the list. An entry stays only while it holds a token, which Pop relies on.
 */
#include "core/engine/component/quic/tokens.h"

#include <algorithm>

namespace engine::component::quic {

// A limit of 0 becomes 1, or Put would evict the entry it has just pushed and then use the front
// of an empty list.
TokenStore::TokenStore(size_t max_servers, size_t max_tokens_per_server)
    : max_servers_(std::max<size_t>(1, max_servers)), max_tokens_(std::max<size_t>(1, max_tokens_per_server)) {}

void TokenStore::Put(const std::string& server, std::vector<uint8_t> token) {
  if (token.empty()) return;
  std::lock_guard lock(mu_);
  auto it = std::find_if(servers_.begin(), servers_.end(), [&](const Entry& e) { return e.server == server; });
  if (it == servers_.end()) {
    servers_.push_front(Entry{server, {}});
    if (servers_.size() > max_servers_) servers_.pop_back();
  } else {
    // Splicing relinks the node without copying its tokens; after either branch the server is at
    // the front.
    servers_.splice(servers_.begin(), servers_, it);
  }
  auto& tokens = servers_.front().tokens;
  tokens.push_front(std::move(token));
  if (tokens.size() > max_tokens_) tokens.pop_back();
}

std::optional<std::vector<uint8_t>> TokenStore::Pop(const std::string& server) {
  std::lock_guard lock(mu_);
  auto it = std::find_if(servers_.begin(), servers_.end(), [&](const Entry& e) { return e.server == server; });
  if (it == servers_.end()) return std::nullopt;
  // There is a front token, since Put adds one to each entry and Pop erases an entry it empties.
  std::vector<uint8_t> t = std::move(it->tokens.front());
  it->tokens.pop_front();
  if (it->tokens.empty()) {
    servers_.erase(it);
  } else {
    servers_.splice(servers_.begin(), servers_, it);
  }
  return t;
}

std::vector<std::string> TokenStore::Servers() const {
  std::lock_guard lock(mu_);
  std::vector<std::string> out;
  for (const auto& e : servers_) out.push_back(e.server);
  return out;
}

size_t TokenStore::Count(const std::string& server) const {
  std::lock_guard lock(mu_);
  for (const auto& e : servers_) {
    if (e.server == server) return e.tokens.size();
  }
  return 0;
}

std::shared_ptr<TokenStore> NewLRUTokenStore(size_t max_servers, size_t max_tokens_per_server) {
  return std::make_shared<TokenStore>(max_servers, max_tokens_per_server);
}

}  // namespace engine::component::quic
