// `callAuthAware`: the wrapper of every panel call made for a signed-in user. A 401 or 403
// (an ApiException) starts the session-expiry sequence without waiting for it and reaches
// the caller as the same exception; every other outcome passes unchanged.
#pragma once

#include <type_traits>
#include <utility>

#include <qcoro/qcorotask.h>

#include "client/pannel/auth_response_handler.h"
#include "client/pannel/panel_errors.h"

namespace zup::pannel {

template <class Request>
auto callAuthAware(Request request, AuthResponseHandler* handler = nullptr)
    -> QCoro::Task<typename decltype(request())::value_type> {
  using T = typename decltype(request())::value_type;
  AuthResponseHandler* h = handler != nullptr ? handler : &AuthResponseHandler::instance();
  try {
    if constexpr (std::is_void_v<T>) {
      co_await request();
      co_return;
    } else {
      T value = co_await request();
      co_return value;
    }
  } catch (const ApiException& e) {
    if (e.statusCode() == 401 || e.statusCode() == 403) {
      auto sequence = h->onAuthInvalidated();
      (void)sequence;
    }
    throw;
  }
}

}  // namespace zup::pannel
