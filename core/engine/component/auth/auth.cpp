#include "core/engine/component/auth/auth.h"

#include <openssl/crypto.h>

#include <unordered_map>

namespace engine::component::auth {
namespace {

// Equal lengths compared without an early exit, so the time spent does not tell how many
// leading bytes of a guess were right.
bool ConstantTimeEqual(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  return a.empty() || CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

class InMemoryAuthenticator final : public Authenticator {
 public:
  explicit InMemoryAuthenticator(const std::vector<AuthUser>& users) {
    for (const auto& u : users) {
      storage_[u.User] = u.Pass;
      usernames_.push_back(u.User);
    }
  }
  const std::vector<std::string>& Users() const override { return usernames_; }
  bool Verify(std::string_view user, std::string_view pass) const override {
    auto it = storage_.find(std::string(user));
    if (it == storage_.end()) return false;
    return ConstantTimeEqual(it->second, pass);
  }

 private:
  std::unordered_map<std::string, std::string> storage_;
  std::vector<std::string> usernames_;
};

class AlwaysValidAuthenticator final : public Authenticator {
 public:
  const std::vector<std::string>& Users() const override {
    static const std::vector<std::string> none;
    return none;
  }
  bool Verify(std::string_view, std::string_view) const override { return true; }
};

}  // namespace

AuthenticatorPtr NewAuthenticator(const std::vector<AuthUser>& users) {
  if (users.empty()) return nullptr;
  return std::make_shared<InMemoryAuthenticator>(users);
}

const AuthenticatorPtr AlwaysValid = std::make_shared<AlwaysValidAuthenticator>();

}  // namespace engine::component::auth
