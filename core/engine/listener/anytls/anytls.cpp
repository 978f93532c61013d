/*
 * Accepts AnyTLS clients: a connection is matched to a user by password digest, then becomes a
 * session whose streams are passed on to the inbound handler. Install registers New as the
 * constructor of the kind. New calls Prepare, which fills in the user map, the padding slot and
 * the handler, and only then opens the addresses, so HandleConn finds those fields set. From there
 * a connection goes through ReadHeader into a server session, and a stream has to give its target
 * address before the handler receives it.
 */
#include "core/engine/listener/anytls/anytls.h"

#include <openssl/crypto.h>

#include "core/engine/common/pool/pool.h"
#include "core/engine/listener/kinds/servers.h"
#include "core/engine/log/log.h"
#include "core/engine/transport/anytls/client.h"
#include "core/engine/transport/anytls/session.h"
#include "core/engine/transport/socks5/socks5.h"

namespace engine::listener::anytls {

namespace tanytls = transport::anytls;
namespace socks5 = transport::socks5;

Listener::Listener(TunnelPtr tunnel, inbound::Additions additions, config::AnyTLSServer config)
    : frame::Server(std::move(tunnel), std::move(additions), std::string()), config_(std::move(config)) {}

awaitable<std::optional<std::string>> ReadHeader(ConnPtr conn, std::shared_ptr<const UserMap> users) {
  std::array<uint8_t, 34> head{};
  if (!co_await ReadFull(*conn, head)) co_return std::nullopt;
  std::array<uint8_t, 32> digest{};
  std::copy_n(head.begin(), 32, digest.begin());
  auto it = users->find(digest);
  if (it == users->end() || CRYPTO_memcmp(it->first.data(), digest.data(), 32) != 0) co_return std::nullopt;
  // Big-endian length: bytes 0x01 0x2C mean 300 bytes of padding. The sum below may reach 16384,
  // so 16350 is the longest padding accepted, and a longer claim is dropped before a buffer is
  // taken for it.
  const size_t padding = size_t(head[32]) << 8 | head[33];
  if (34 + padding > kMaxHeader) co_return std::nullopt;
  if (padding) {
    auto skip = common::pool::GetForOverwrite(int64_t(padding));
    skip.resize(padding);
    // The padding has to be consumed in full, since the session's first frame starts right after
    // it. The result is looked at only once the buffer is back in the pool, so a short read
    // returns it too.
    auto r = co_await ReadFull(*conn, skip.span());
    (void)common::pool::Put(std::move(skip));
    if (!r) co_return std::nullopt;
  }
  // The by-value users pointer keeps the map, and so this iterator, valid across the waits above.
  co_return it->second;
}

awaitable<void> Listener::HandleConn(ConnPtr conn, inbound::Additions additions) {
  // Keeps the listener alive while this coroutine is suspended, which can be for as long as the
  // session runs.
  auto self = std::static_pointer_cast<Listener>(shared_from_this());
  // The header is read with exact reads, however the TLS records split it, within the head
  // time-out; a client that does not send it in time is dropped without a word.
  inbound::HeadGuard guard(conn);
  auto user = co_await ReadHeader(conn, userMap_);
  if (!user) {
    (void)conn->Close();
    co_return;
  }
  // Stopped once the header is in, so that the head time-out does not cut off the session, which
  // may last much longer.
  guard.Stop();
  additions.push_back(inbound::WithInUser(*user));
  auto handler = handler_;
  auto session = tanytls::Session::NewServerSession(
      conn,
      [handler, additions](tanytls::StreamPtr st) -> awaitable<void> {
        auto target = co_await socks5::ReadAddr0(*st);
        if (!target) {
          (void)st->Close();
          co_return;
        }
        // Success is reported before the handler sees the target, so it tells the client that the
        // address was read, not that the target could be reached.
        if (!co_await st->HandshakeSuccess()) {
          (void)st->Close();
          co_return;
        }
        // The tunnel owns the stream from here on.
        co_await handler->HandleSocket(std::move(*target), st, additions);
      },
      padding_);
  co_await session->Run();
  (void)session->Close();
}

Result<std::shared_ptr<Listener>> Prepare(TunnelPtr tunnel, inbound::Additions additions, config::AnyTLSServer config) {
  additions = frame::DefaultAdditions(std::move(additions), "DEFAULT-ANYTLS");
  auto l = std::make_shared<Listener>(tunnel, additions, config);
  l->SetConfigText(config::RecordString(config));
  // When two users share a password the digest names one of them.
  auto users = std::make_shared<UserMap>();
  for (const auto& [name, password] : config.Users) (*users)[tanytls::PasswordSha256(password)] = name;
  l->userMap_ = std::move(users);
  l->padding_ = std::make_shared<tanytls::PaddingSlot>();
  const std::string scheme = config.PaddingScheme.empty() ? std::string(tanytls::DefaultPaddingScheme())
                                                          : config.PaddingScheme;
  // A scheme that does not parse fails here, before an address is opened.
  if (!tanytls::UpdatePaddingScheme(scheme, *l->padding_)) return NewError(std::string(kBadPaddingScheme));
  inboundhandler::ListenerConfig hc;
  hc.Tunnel = tunnel;
  hc.Type = constant::Type::ANYTLS;
  hc.Additions = additions;
  auto handler = inboundhandler::NewListenerHandler(std::move(hc));
  if (!handler) return handler.error();
  l->handler_ = std::move(*handler);
  return l;
}

Result<std::shared_ptr<config::MultiAddrListener>> New(const inbound::ListenConfig& lc, TunnelPtr tunnel,
                                                       inbound::Additions additions, config::AnyTLSServer config) {
  auto prepared = Prepare(std::move(tunnel), std::move(additions), std::move(config));
  if (!prepared) return prepared.error();
  auto l = *prepared;
  const bool insecure = l->Settings().AllowInsecure;
  // Passed to Open as a callback: it agrees to an unprotected listener only when allow-insecure is
  // set, and otherwise gives the kUnprotected error.
  auto check = [insecure]() -> Result<void> {
    if (insecure) return Ok();
    return NewError(std::string(kUnprotected));
  };
  const auto& rec = l->Settings();
  if (insecure && rec.Certificate.empty() && !rec.ShadowTLS.Enable && !rec.ResTLS.Enable && !rec.JLSConfig.Enable) {
    // Without TLS the password digest crosses the network in the clear and can be replayed.
    log::Warnln("AnyTLS inbound %s: allow-insecure without a certificate sends the password digest in clear",
                l->Settings().Listen);
  }
  frame::Settings settings;
  settings.Listen = l->Settings().Listen;
  settings.TLS = {l->Settings().Certificate, l->Settings().PrivateKey, l->Settings().ClientAuthType, l->Settings().ClientAuthCert,
                  l->Settings().EchKey};
  settings.ShadowTLS = l->Settings().ShadowTLS;
  settings.ResTLS = l->Settings().ResTLS;
  settings.JLS = l->Settings().JLSConfig;
  if (auto r = l->Open(lc, settings, check); !r) return r.error();
  return std::shared_ptr<config::MultiAddrListener>(l);
}

// Has to run before an entry of this type is parsed, since the parser finds the constructor by the
// kind's name.
void Install() {
  kinds::SetKindConstructor("anytls", [](const common::structure::Map& entry) -> Result<kinds::InboundListenerPtr> {
    auto option = kinds::DecodeOption<kinds::AnyTLSOption>(entry);
    if (!option) return option.error();
    return kinds::NewAnyTLS(std::move(*option), New);
  });
}

}  // namespace engine::listener::anytls
