#include "core/engine/listener/auth/auth.h"

#include <atomic>

namespace engine::listener::auth {
namespace {

class authStore final : public AuthStore {
 public:
  explicit authStore(AuthenticatorPtr a) : a_(std::move(a)) {}
  AuthenticatorPtr Authenticator() const override { return a_.load(); }
  void SetAuthenticator(AuthenticatorPtr a) override { a_.store(std::move(a)); }

 private:
  std::atomic<AuthenticatorPtr> a_;
};

class nilAuthStore final : public AuthStore {
 public:
  AuthenticatorPtr Authenticator() const override { return nullptr; }
  void SetAuthenticator(AuthenticatorPtr) override {}
};

}  // namespace

std::shared_ptr<AuthStore> NewAuthStore(AuthenticatorPtr a) { return std::make_shared<authStore>(std::move(a)); }

const std::shared_ptr<AuthStore>& DefaultAuthStore() {
  static const std::shared_ptr<AuthStore> s = std::make_shared<authStore>(nullptr);
  return s;
}

const std::shared_ptr<AuthStore>& NilAuthStore() {
  static const std::shared_ptr<AuthStore> s = std::make_shared<nilAuthStore>();
  return s;
}

}  // namespace engine::listener::auth
