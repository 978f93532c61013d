#pragma once
// The user table of the local proxy servers. A table never changes after it is built: a new
// user list makes a new table, so Verify needs no lock.

#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace engine::component::auth {

struct AuthUser {
  std::string User;
  std::string Pass;
};

class Authenticator {
 public:
  virtual ~Authenticator() = default;
  virtual const std::vector<std::string>& Users() const = 0;
  virtual bool Verify(std::string_view user, std::string_view pass) const = 0;
};
using AuthenticatorPtr = std::shared_ptr<const Authenticator>;

// Where a listener keeps its table; none means no authentication.
class AuthStore {
 public:
  virtual ~AuthStore() = default;
  virtual AuthenticatorPtr Authenticator() const = 0;
  virtual void SetAuthenticator(AuthenticatorPtr a) = 0;
};

// None for an empty list (the caller then runs without authentication). A later entry for
// a user replaces the earlier password; Users keeps every name in order.
AuthenticatorPtr NewAuthenticator(const std::vector<AuthUser>& users);

// Accepts everything and lists nobody.
extern const AuthenticatorPtr AlwaysValid;

}  // namespace engine::component::auth
