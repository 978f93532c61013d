/*
 * Releases a transport through whichever closing interfaces its dynamic type offers, and copies a
 * request's addresses into a target. An address the request lacks, or one that does not parse,
 * leaves the target's field unchanged.
 */
#include "core/engine/common/httputils/httputils.h"

namespace engine::common::httputils {

void CloseTransport(RoundTripper* rt) {
  if (!rt) return;
  if (auto* c = dynamic_cast<IdleConnectionsCloser*>(rt)) c->CloseIdleConnections();
  if (auto* c = dynamic_cast<H2ConnectionsCloser*>(rt)) c->CloseH2Connections();
  if (auto* c = dynamic_cast<TransportCloser*>(rt)) c->Close();
}

void SetAddrFromRequest(NetAddr& target, const IncomingRequest& request) {
  if (!request.RemoteAddr.empty()) {
    auto hp = SplitHostPort(request.RemoteAddr);
    if (hp) {
      auto ip = IP::Parse(hp->first);
      char* end = nullptr;
      long port = std::strtol(hp->second.c_str(), &end, 10);
      // strtol must have consumed the whole text, and empty text is refused because it would pass
      // as port 0.
      if (ip && end && *end == '\0' && !hp->second.empty() && port >= 0 && port <= 65535)
        target.remoteAddr = engine::NetAddr("tcp", AddrPort(ip->Unmap(), static_cast<uint16_t>(port)));
    }
  }
  if (request.LocalAddr.IsIP()) target.localAddr = request.LocalAddr;
}

}  // namespace engine::common::httputils
