/*
 * Turns a REALITY section of the configuration into checked server settings and puts them behind
 * stream listeners. Install registers a callback with the server frame; when called, it passes the
 * section through FromServer and Build, and wraps the resulting Builder in a Layer. The settings
 * are complete before the Builder gets them and are shared as const from then on, so every
 * handshake of its listeners reads the same object. The settings also carry the dial function that
 * sends a relay into the tunnel.
 */
#include "core/engine/listener/reality/reality.h"

#include <openssl/crypto.h>

#include <boost/stacktrace.hpp>

#include <exception>
#include <sstream>

#include "core/engine/common/encoding/base64/base64.h"
#include "core/engine/common/utils/strings.h"
#include "core/engine/listener/frame/frame.h"
#include "core/engine/listener/inner/inner.h"
#include "core/engine/log/log.h"
#include "core/engine/ntp/ntp.h"

namespace engine::listener::reality {

namespace treality = component::tls::reality;

Config FromServer(const config::RealityServer& s) {
  Config c;
  c.Dest = s.Dest;
  c.PrivateKey = s.PrivateKey;
  c.ShortID = s.ShortID;
  c.ServerNames = s.ServerNames;
  c.MaxTimeDifference = s.MaxTimeDiff;
  c.Proxy = s.Proxy;
  c.LimitFallbackUpload = s.LimitFallbackUpload;
  c.LimitFallbackDownload = s.LimitFallbackDownload;
  return c;
}

namespace {

// Hexadecimal into the first bytes of out; the codec's own errors, digits checked first.
Result<void> DecodeHex(std::string_view text, std::span<uint8_t> out) {
  for (char ch : text) {
    const auto u = static_cast<unsigned char>(ch);
    // The bounds of out are the caller's duty. With bad digits and an odd length together, as in
    // "zz0", the bad digit is what gets reported.
    if (common::utils::HexDigitValue(ch) < 0) {
      std::string t = Sprintf("invalid byte: U+%04X", unsigned(u));
      if (u >= 0x20 && u < 0x7f) t += std::string(" '") + ch + "'";
      return NewError(std::move(t));
    }
  }
  if (text.size() % 2 != 0) return NewError("odd length hex string");
  for (size_t i = 0; i + 1 < text.size(); i += 2) {
    out[i / 2] = uint8_t(common::utils::HexDigitValue(text[i]) << 4 | common::utils::HexDigitValue(text[i + 1]));
  }
  return Ok();
}

treality::LimitFallback Limit(const config::RealityLimitFallback& l) {
  return {l.AfterBytes, l.BytesPerSec, l.BurstBytesPerSec};
}

}  // namespace

Result<BuilderPtr> Build(const Config& c, TunnelPtr tunnel) {
  auto s = std::make_shared<treality::ServerConfig>();
  s->Network = "tcp";
  s->Dest = c.Dest;
  s->Now = [] { return ntp::Now(); };
  s->Log = [](std::string_view line) { log::Debugln("%s", line); };
  s->SessionTicketsDisabled = true;
  for (const auto& n : c.ServerNames) s->ServerNames.insert(n);

  auto key = common::encoding::base64::RawURLEncoding.DecodeString(c.PrivateKey);
  if (!key) return Wrap(key.error(), "decode private key");
  // std::copy writes as many bytes as it is given, so the length has to be settled before the copy
  // into the fixed-size key.
  if (key->size() != 32) return NewError("invalid private key");
  std::copy(key->begin(), key->end(), s->PrivateKey.begin());
  // A plain memset could be dropped by the optimizer, since the buffer is not read again.
  OPENSSL_cleanse(key->data(), key->size());

  // Microseconds times 1000 are nanoseconds: 60000000 becomes one minute, and 0 stays zero.
  s->MaxTimeDiff = std::chrono::duration_cast<Duration>(std::chrono::nanoseconds(c.MaxTimeDifference * 1000));

  for (size_t i = 0; i < c.ShortID.size(); i++) {
    const std::string& text = c.ShortID[i];
    treality::ShortID id{};
    // This keeps DecodeHex inside the 8 bytes of id. 18 characters give 9 and stop here; 17 give
    // 8, pass, and fail there as an odd length.
    if (text.size() / 2 > id.size()) return Errorf("invalid short_id[%d]: %s", int(i), text);
    if (auto d = DecodeHex(text, id); !d) return Wrap(d.error(), "decode short_id[%d] '%s'", int(i), text);
    // Unwritten bytes stay zero, so "ab" and "ab00" are the same ID and the set keeps one of them.
    s->ShortIds.insert(id);
  }

  std::string proxy = c.Proxy;
  // The closure outlives this call, so it holds its own copies of the tunnel and the proxy name.
  s->DialContext = [tunnel, proxy](Context ctx, std::string, std::string address) -> awaitable<Result<ConnPtr>> {
    co_return inner::HandleTcp(tunnel, std::move(address), proxy, common::net::RelaySource(ctx));
  };
  s->LimitFallbackUpload = Limit(c.LimitFallbackUpload);
  s->LimitFallbackDownload = Limit(c.LimitFallbackDownload);

  auto k = treality::NewSigningKey();
  if (!k) return k.error();
  s->Key = *k;
  return std::make_shared<const Builder>(std::move(s));
}

namespace internal {
std::string PanicLine(std::exception_ptr e) {
  std::string what = "unknown exception";
  try {
    // Rethrowing is how the type behind an exception_ptr is reached; anything not derived from
    // std::exception keeps the default text.
    std::rethrow_exception(e);
  } catch (const std::exception& ex) {
    what = ex.what();
  } catch (...) {
  }
  std::ostringstream trace;
  trace << boost::stacktrace::stacktrace();
  return Sprintf("reality server panic: %s\n%s", what, trace.str());
}
}  // namespace internal

common::net::ListenerPtr Builder::NewListener(common::net::ListenerPtr l) const {
  // The handshake captures the settings and not this, so the listener keeps working after the
  // Builder is gone.
  auto settings = settings_;
  auto handshake = [settings](Context ctx, ConnPtr conn) -> awaitable<Result<ConnPtr>> {
    auto c = co_await treality::Server(ctx, conn, settings);
    if (!c) co_return c.error();
    co_return std::make_shared<realityConnWrapper>(*c);
  };
  auto panic = [](std::exception_ptr e) { log::Errorln("%s", internal::PanicLine(e)); };
  // The relay of a refused client runs inside its handshake task (the listener closes the
  // accepted connection when the task ends), so the task's bound is the relay's and the
  // REALITY handshake keeps its own shorter one.
  common::net::HandshakeLimits limits;
  limits.timeout = std::chrono::hours(24);
  return common::net::NewHandleContextListener(Context(), std::move(l), handshake, panic, limits);
}

namespace {
// The frame's view of a builder.
class Layer final : public frame::Layer {
 public:
  explicit Layer(BuilderPtr b) : b_(std::move(b)) {}
  common::net::ListenerPtr NewListener(common::net::ListenerPtr inner) override { return b_->NewListener(std::move(inner)); }

 private:
  BuilderPtr b_;
};
}  // namespace

void Install() {
  frame::SetRealityLayer([](TunnelPtr tunnel, const config::RealityServer& s) -> Result<frame::LayerPtr> {
    auto b = Build(FromServer(s), std::move(tunnel));
    if (!b) return b.error();
    return frame::LayerPtr(std::make_shared<Layer>(*b));
  });
}

}  // namespace engine::listener::reality
