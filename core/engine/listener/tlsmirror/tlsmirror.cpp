/*
 * Ties a server's mirror settings to callbacks kept in one mutex-guarded table for the whole
 * process. The wrapped listener opens the destination through the tunnel for an accepted
 * connection, hands both ends to the installed callback and passes on the hidden stream it
 * returns. The wrapped tunnel picks out enrolment control connections and serves them in a spawned
 * coroutine. The table is read for each connection, so entries installed after a listener was
 * built still take effect.
 */
#include "core/engine/listener/tlsmirror/tlsmirror.h"

#include <mutex>

#include "core/engine/constant/metadata.h"
#include "core/engine/listener/inner/inner.h"
#include "core/engine/log/log.h"

namespace engine::listener::tlsmirror {

namespace {

struct Table {
  std::mutex mu;
  ServerEntries entries;
};
Table& Entries() {
  static Table t;
  return t;
}

bool SameFold(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); i++) {
    if (std::tolower(static_cast<unsigned char>(a[i])) != std::tolower(static_cast<unsigned char>(b[i]))) return false;
  }
  return true;
}

}  // namespace

void SetServerEntries(ServerEntries entries) {
  auto& t = Entries();
  std::lock_guard lock(t.mu);
  t.entries = std::move(entries);
}

// Returns a copy, so the callbacks run without the lock and a concurrent SetServerEntries cannot
// replace one during its call.
ServerEntries GetServerEntries() {
  auto& t = Entries();
  std::lock_guard lock(t.mu);
  return t.entries;
}

BuilderPtr Build(const Config& c, TunnelPtr tunnel) { return std::make_shared<const Builder>(c, std::move(tunnel)); }

TunnelPtr Builder::WrapTunnel(TunnelPtr tunnel) const {
  if (!config_.Enrolment) return tunnel;
  ServerEntries e = GetServerEntries();
  if (!e.DecodePrimaryKey || !e.ServerIdentifierHost) return tunnel;
  auto key = e.DecodePrimaryKey(config_.PrimaryKey);
  if (!key) return tunnel;
  auto host = e.ServerIdentifierHost(*key);
  if (!host) return tunnel;
  return std::make_shared<enrollmentTunnel>(std::move(tunnel), config_.PrimaryKey, std::move(*host));
}

common::net::ListenerPtr Builder::NewListener(common::net::ListenerPtr l) const {
  // The handler shares this copy of the config and holds no pointer to the Builder, so the
  // listener may outlive it.
  auto c = std::make_shared<const Config>(config_);
  TunnelPtr tunnel = tunnel_;
  return frame::NewLayerListener(
      std::move(l),
      [c, tunnel](Context ctx, ConnPtr conn) -> awaitable<Result<ConnPtr>> {
        auto serve = GetServerEntries().ServeConnReady;
        if (!serve) co_return NewError("tlsmirror server is not available in this build");
        auto dest = inner::HandleTcp(tunnel, c->Dest, c->Proxy, common::net::RelaySource(ctx));
        if (!dest) co_return dest.error();
        ServeInput in{c->PrimaryKey,
                      c->ExplicitNonceCipherSuites,
                      c->DeferWriteTime.BaseNanoseconds,
                      c->DeferWriteTime.UniformRandomMultiplierNanoseconds,
                      c->Padding.Enabled,
                      c->Enrolment,
                      c->SequenceWatermarkingEnabled};
        auto hidden = co_await serve(std::move(ctx), std::move(conn), *dest, std::move(in));
        // conn has already been moved into serve, so only the destination opened above is left to
        // close here.
        if (!hidden) {
          (void)(*dest)->Close();
          co_return hidden.error();
        }
        co_return *hidden;
      },
      "tlsmirror", frame::RelayingLimits());
}

void enrollmentTunnel::HandleTCPConn(std::shared_ptr<engine::Conn> conn, constant::MetadataPtr metadata) {
  if (metadata && metadata->NetWork == constant::NetWork::TCP && metadata->DstPort == 80 &&
      SameFold(metadata->Host, controlHost_)) {
    auto serve = GetServerEntries().ServeEnrollmentControlConnection;
    // The lambda captures nothing: parameters are moved into the coroutine frame, while captures
    // would die with the temporary lambda at the first suspension.
    Spawn([](ConnPtr conn, std::string key, decltype(serve) serve) -> awaitable<void> {
      Result<void> r = NewError("tlsmirror server is not available in this build");
      if (serve) r = co_await serve(Context(), conn, std::move(key));
      if (!r) {
        log::Warnln("tlsmirror enrollment control connection failed: %s", r.error().Message());
        (void)conn->Close();
      }
    }(std::move(conn), primaryKey_, std::move(serve)));
    return;
  }
  inner_->HandleTCPConn(std::move(conn), std::move(metadata));
}

}  // namespace engine::listener::tlsmirror
