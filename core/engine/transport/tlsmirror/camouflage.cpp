// The mirror as the TLS layer's camouflage client: the layer's per-dial record becomes the
// client's settings.

#include "core/engine/transport/tlsmirror/camouflage.h"

#include "core/engine/transport/vmess/tls.h"

namespace engine::transport::tlsmirror {

// Fetches the current layer table, swaps in a TLSMirrorDial lambda that copies the option fields
// into a ClientConfig and awaits Dial, then stores the table again.
void InstallCamouflageEntry() {
  auto layers = vmess::GetCamouflageLayers();
  layers.TLSMirrorDial = [](Context ctx, ConnPtr conn, vmess::TLSMirrorClientOption o) -> awaitable<Result<ConnPtr>> {
    // Settings is dereferenced on the next lines, so its absence is an error here, before conn has
    // been handed to anything.
    if (!o.Settings) co_return NewError("tlsmirror: no settings");
    ClientConfig c;
    c.config = o.Settings->Config;
    c.ServerName = o.ServerName;
    c.SkipCertVerify = o.SkipCertVerify;
    c.NameCertVerify = o.NameCertVerify;
    // An absent ALPN leaves the client's list at its default.
    if (o.ALPN) c.ALPN = *o.ALPN;
    c.Fingerprint = o.Fingerprint;
    c.Certificate = o.Certificate;
    c.PrivateKey = o.PrivateKey;
    c.ClientFingerprint = o.ClientFingerprint;
    c.ForwardAddressHint = o.ForwardAddressHint;
    c.ECH = o.ECH;
    c.Dialer = o.EnrollmentDialer;
    co_return co_await Dial(std::move(ctx), std::move(conn), std::move(c));
  };
  vmess::SetCamouflageLayers(std::move(layers));
}

}  // namespace engine::transport::tlsmirror
