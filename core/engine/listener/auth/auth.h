#pragma once
// The authenticator stores the local proxy listeners consult: the process-wide default store,
// filled from the configuration's `authentication` list on every apply, and the store that
// never authenticates (clients the skip-auth list names).

#include <memory>

#include "core/engine/component/auth/auth.h"

namespace engine::listener::auth {

using component::auth::AuthenticatorPtr;
using component::auth::AuthStore;

// Holds one authenticator, replaced atomically while connections read it.
std::shared_ptr<AuthStore> NewAuthStore(AuthenticatorPtr a);

const std::shared_ptr<AuthStore>& DefaultAuthStore();
const std::shared_ptr<AuthStore>& NilAuthStore();

}  // namespace engine::listener::auth
