// The client end: a genuine TLS handshake with the real server behind the mirror server, a
// record mirror between that TLS client and the network, the traffic generator on the
// carrier, and the hidden connection handed back.

#include <cstring>

#include "core/engine/common/net/deadline/pipe.h"
#include "core/engine/component/ca/ca.h"
#include "core/engine/component/tls/fingerprint.h"
#include "core/engine/transport/tlsmirror/internal.h"

namespace engine::transport::tlsmirror {

namespace tlsb = component::tls;
namespace stdtls = component::tls::stdtls;

// Dial joins a TLS client and the mirror with an in-memory pipe, so the carrier's records pass
// newClientMirror's callbacks on their way to and from the network. After the handshake,
// generatorTask plays the script on the hidden connection's context, and three events (ready,
// recall, exited) tie it to Dial and to Close. Dial returns once a script with a ready step has
// reached it and any configured enrolment has been confirmed. After the mirror exists, failures
// are cleaned up by closing the hidden connection, which closes the mirror too.
const Error ErrCarrierHandshake = NewError("tlsmirror: carrier handshake failed");

namespace {

// The carrier TLS client over the local pipe end.
awaitable<Result<ConnPtr>> carrierHandshake(Context ctx, ConnPtr local, std::shared_ptr<stdtls::Config> cfg,
                                            const ClientConfig& cc) {
  // A fingerprint that is not found falls through to the standard client below. ECH errors are
  // returned as they are, while errors from creating the client or its handshake are wrapped in
  // ErrCarrierHandshake.
  auto [id, found] = tlsb::GetFingerprint(cc.ClientFingerprint);
  if (found) {
    auto ucfg = tlsb::UConfig(*cfg);
    if (auto e = co_await component::ech::ClientHandleUTLS(cc.ECH, ctx, *ucfg); !e) co_return e.error();
    auto uc = tlsb::UClient(local, ucfg, id);
    if (!uc) co_return Errorf("%w: %w", ErrCarrierHandshake, uc.error());
    if (auto h = co_await (*uc)->Handshake(ctx); !h) co_return Errorf("%w: %w", ErrCarrierHandshake, h.error());
    co_return ConnPtr(*uc);
  }
  if (auto e = co_await component::ech::ClientHandle(cc.ECH, ctx, *cfg); !e) co_return e.error();
  auto c = stdtls::Client(local, cfg);
  if (!c) co_return Errorf("%w: %w", ErrCarrierHandshake, c.error());
  if (auto h = co_await (*c)->Handshake(ctx); !h) co_return Errorf("%w: %w", ErrCarrierHandshake, h.error());
  co_return ConnPtr(*c);
}

// The generator on its own task; exited fires when it returns.
awaitable<void> generatorTask(Context gctx, ConnPtr carrier, std::optional<TrafficGenerator> gen, std::string alpn,
                              std::shared_ptr<dl::Event> ready, std::shared_ptr<dl::Event> recall,
                              std::shared_ptr<dl::Event> exited) {
  // The guard makes a repeated ready signal harmless, as when a script loops back over its ready
  // step.
  std::function<void()> readyAction = [ready] {
    if (!ready->Fired()) ready->Fire();
  };
  co_await runTrafficGenerator(gctx, carrier, std::move(gen), alpn, readyAction, recall);
  exited->Fire();
}

}  // namespace

Result<HiddenConnPtr> newClientMirror(ConnPtr clientLeg, ConnPtr network, const PrimaryKey& pk, const Config& cfg) {
  auto mirror = mirrorConn::New(Context::Background(), clientLeg, network, nullptr, nullptr, nullptr, nullptr, cfg);
  auto hidden = HiddenConn::newHiddenConn(Context::Background(), mirror, pk, false, cfg);
  if (!hidden) {
    mirror->Close();
    return hidden.error();
  }
  // The hidden connection owns the mirror, so strong pointers in the mirror's callbacks would form
  // a cycle and the destructor that closes a dropped carrier would not run. Once the object is
  // gone, the callbacks answer false.
  std::weak_ptr<HiddenConn> w = *hidden;
  mirror->onS2CMessage = [w](record* r) -> awaitable<Result<bool>> {
    auto c = w.lock();
    if (!c) co_return false;
    co_return co_await c->handleInboundRecord(r);
  };
  mirror->onC2SMessageTx = [w](record* r) -> awaitable<Result<bool>> {
    auto c = w.lock();
    if (!c) co_return false;
    co_return co_await c->handleOutboundRecordTx(r);
  };
  // Started after both callbacks are set, so the first records already pass through them.
  mirror->start();
  return *hidden;
}

// Ownership of conn depends on how far this gets: a bad key or a missing server name leaves it
// open for the caller, while the enrolment identifier and loopback failures close it.
awaitable<Result<ConnPtr>> Dial(Context ctx, ConnPtr conn, ClientConfig cfg) {
  auto key = DecodePrimaryKey(cfg.config.PrimaryKey);
  if (!key) co_return key.error();
  PrimaryKey pk;
  std::memcpy(pk.data(), key->data(), 32);
  if (cfg.config.ConnectionEnrolment) {
    auto id = deriveSecondaryKey(pk, kServerIdentifierSuffix);
    if (!id) {
      (void)conn->Close();
      co_return id.error();
    }
    if (loopbackMarked(ctx, std::string_view(reinterpret_cast<const char*>(id->data()), id->size()))) {
      (void)conn->Close();
      co_return NewError("tlsmirror: loopback protection refused dialing to self");
    }
  }
  // The forward address stands in for an empty server name; with both empty, the dial goes on just
  // when certificate checks are off.
  std::string serverName = cfg.ServerName.empty() ? cfg.ForwardAddressHint : cfg.ServerName;
  if (serverName.empty() && !cfg.SkipCertVerify)
    co_return NewError("tlsmirror: server-name is required when certificate verification is enabled");

  auto [local, remote] = common::net::deadline::Pipe();
  auto hidden = newClientMirror(remote, conn, pk, cfg.config);
  if (!hidden) co_return hidden.error();
  HiddenConnPtr h = *hidden;

  auto base = std::make_shared<stdtls::Config>();
  base->server_name = serverName;
  base->insecure_skip_verify = cfg.SkipCertVerify;
  base->next_protos = cfg.ALPN;
  auto tcfg = component::ca::GetTLSConfig({base, cfg.Fingerprint, cfg.NameCertVerify, false, cfg.Certificate, cfg.PrivateKey});
  if (!tcfg) {
    (void)h->Close();
    co_return tcfg.error();
  }
  auto carrier = co_await carrierHandshake(ctx, local, *tcfg, cfg);
  if (!carrier) {
    (void)h->Close();
    co_return carrier.error();
  }
  const std::string alpn = tlsb::GetTLSConnectionState(**carrier).negotiated_protocol;

  // Shared pointers, because the generator task can outlive this coroutine's frame.
  auto ready = std::make_shared<dl::Event>();
  auto recall = std::make_shared<dl::Event>();
  auto exited = std::make_shared<dl::Event>();
  // Close and the destructor both call this, hence the guard. It captures the event and not h,
  // which would keep the hidden connection alive through its own member.
  h->recallTrafficGenerator = [recall] {
    if (!recall->Fired()) recall->Fire();
  };
  Spawn(h->ctx, generatorTask(h->ctx, *carrier, cfg.config.EmbeddedTrafficGenerator, alpn, ready, recall, exited));

  bool waitReady = false;
  if (cfg.config.EmbeddedTrafficGenerator)
    for (const auto& s : cfg.config.EmbeddedTrafficGenerator->Steps) waitReady = waitReady || s.ConnectionReady;
  if (waitReady) {
    dl::Event dialDone;
    auto reg = ctx.AfterFunc([&dialDone] { dialDone.Fire(); });
    for (;;) {
      // The order decides ties: cancellation and closing come before ready, and ready before
      // exited, so a generator that signalled ready and then finished still counts as success.
      if (dialDone.Fired()) {
        (void)h->Close();
        co_return ctx.Err() ? ctx.Err() : ErrCanceled;
      }
      if (h->done.Fired()) co_return h->ctx.Err() ? h->ctx.Err() : ErrCanceled;
      if (ready->Fired()) break;
      if (exited->Fired()) {
        (void)h->Close();
        co_return NewError("tlsmirror: carrier traffic generator exited before ready");
      }
      if (co_await dl::WaitAny(&dialDone, &h->done, ready.get(), exited.get()) < 0) {
        (void)h->Close();
        co_return ErrCanceled;
      }
    }
    reg.Stop();
  }
  if (cfg.config.ConnectionEnrolment && !enrollmentBypassed(ctx)) {
    if (auto v = co_await h->verifyConnectionEnrollment(ctx, cfg); !v) {
      (void)h->Close();
      co_return v.error();
    }
  }
  co_return ConnPtr(h);
}

}  // namespace engine::transport::tlsmirror
