/*
 * Answers a SOCKS4 or SOCKS4a client on the server side of a connection. Eight fixed bytes are
 * read first, then a user id ended by a 0 byte, then, for the SOCKS4a address form, a domain name
 * ended the same way. The verifier runs only after these reads, and a single eight-byte reply
 * carries its verdict.
 */
#include "core/engine/transport/socks4/socks4.h"

namespace engine::transport::socks4 {
namespace {

// Reads bytes up to a 0 byte, one at a time so nothing past it is consumed; at most 256.
awaitable<Result<std::string>> ReadUntilNull(Conn& r) {
  static const Error kTooLong = NewError("readUntilNull: data too long");
  std::string out;
  uint8_t b[1];
  for (;;) {
    auto x = co_await ReadFull(r, b);
    if (!x) co_return x.error();
    if (b[0] == 0) co_return out;
    // Tested after the terminator, so 256 bytes and then a 0 pass, while a 257th non-zero byte
    // fails.
    if (out.size() == 256) co_return kTooLong;
    out.push_back(static_cast<char>(b[0]));
  }
}

}  // namespace

awaitable<ServerHandshakeResult> ServerHandshake(Conn& rw, Verifier verify) {
  ServerHandshakeResult res;
  uint8_t req[8];
  if (auto r = co_await ReadFull(rw, req); !r) {
    res.err = r.error();
    co_return res;
  }
  if (req[0] != 4) {
    res.err = NewError("version code mismatched");
    co_return res;
  }
  res.command = req[1];
  if (req[1] != kCmdConnect) {
    res.err = NewError("command not supported");
    co_return res;
  }
  auto user = co_await ReadUntilNull(rw);
  if (!user) {
    res.err = user.error();
    co_return res;
  }
  res.user = *user;
  // High byte first: 1, 187 gives 1 * 256 + 187 = 443.
  uint16_t port = static_cast<uint16_t>(req[2] << 8 | req[3]);
  IP ip = IP::V4(req[4], req[5], req[6], req[7]);
  std::string host = ip.String();
  // 0.0.0.x with x not 0 marks SOCKS4a: a domain name follows the user id.
  if (req[4] == 0 && req[5] == 0 && req[6] == 0 && req[7] != 0) {
    auto domain = co_await ReadUntilNull(rw);
    if (!domain) {
      res.err = domain.error();
      co_return res;
    }
    if (!domain->empty()) host = *domain;
  }
  res.addr = JoinHostPort(host, port);
  uint8_t code = 90;
  if (verify && !verify(res.user, "")) {
    code = 93;
    res.err = NewError("request rejected because the client program and identd report different user-ids");
  }
  const uint8_t reply[8] = {0, code, req[2], req[3], req[4], req[5], req[6], req[7]};
  auto w = co_await rw.Write(reply);
  // A rejection stays the reported error even if writing the reply fails too.
  if (!w && !res.err) res.err = w.error();
  co_return res;
}

}  // namespace engine::transport::socks4
