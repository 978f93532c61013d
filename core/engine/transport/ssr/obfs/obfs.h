#pragma once
// The ShadowsocksR obfuscation plug-ins: the lowest layer on the TCP connection to the
// server, below the stream cipher. plain passes bytes through; http_simple and http_post
// dress the first write as an HTTP request; random_head sends random bytes first and holds
// data back until the server answers; tls1.2_ticket_auth runs a TLS 1.2 resumption look-alike
// and frames everything after it as application-data records.
//
//   auto o = obfs::PickObfs("tls1.2_ticket_auth", {host, port, key, ivSize, param});
//   ConnPtr c = o->obfs->StreamConn(tcp);   // o->overhead is 5

#include <array>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "core/engine/common/errors/errors.h"
#include "core/engine/common/socket/conn.h"

namespace engine::transport::ssr::obfs {

struct Base {
  std::string Host;
  int Port = 0;
  std::vector<uint8_t> Key;
  int IVSize = 0;
  std::string Param;
};

class Obfs {
 public:
  virtual ~Obfs() = default;
  virtual ConnPtr StreamConn(ConnPtr c) = 0;
};
using ObfsPtr = std::shared_ptr<Obfs>;

struct Picked {
  ObfsPtr obfs;
  int overhead = 0;
};

// "Obfs %s not supported" for a name not registered (the case counts).
Result<Picked> PickObfs(std::string_view name, const Base& base);

// The head of a server's HTTP answer is gathered to its empty line, within this bound.
inline constexpr size_t kMaxResponseHead = 32768;
// The server's TLS answer is gathered record by record, within this bound.
inline constexpr size_t kMaxServerHello = 32768;

extern const Error ErrTLSTooShort;       // "tls1.2_ticket_auth too short data"
extern const Error ErrTLSHmac;           // "tls1.2_ticket_auth hmac verifying failed"
extern const Error ErrTLSMagic;          // "tls1.2_ticket_auth incorrect magic number"
extern const Error ErrResponseHeadLong;  // "http response head too long"
extern const Error ErrServerHelloLong;   // "tls1.2_ticket_auth server answer too long"

// The first 10 bytes of HMAC-SHA1 keyed with key || clientID, as tls1.2_ticket_auth signs.
std::array<uint8_t, 10> TicketMAC(std::span<const uint8_t> key, std::span<const uint8_t, 32> clientID,
                                  std::span<const uint8_t> msg);

// The client id a tls1.2_ticket_auth plug-in drew (tests).
std::span<const uint8_t, 32> ClientIDForTest(const Obfs& o);

}  // namespace engine::transport::ssr::obfs
